// The envelope reader: a broker batch's envelopes taken apart in one call,
// the CRC checked, the packet's command, source and template read, so that
// the partition core's per-envelope work starts from numbers, not bytes.

// Python.h first, as it asks.
#include "python/bridge.hpp"
#include "python/envelope.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bc::python {
namespace {

uint32_t crc32_update(uint32_t crc, std::string_view data) {
  return envelope_crc32(crc, data.data(), data.size());
}

uint64_t be(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

constexpr unsigned char kVersion = 0xA5;
constexpr size_t kHead = 17;          // version, epoch, seq, tprev
constexpr size_t kSealed = kHead + 4;  // and the CRC
constexpr size_t kLegacy = 16;         // epoch, seq, tprev; no version, no CRC
constexpr size_t kPacketMin = 12;

enum Refusal : long long { kMalformed = 1, kDamaged = 2 };

// (epoch, seq, tprev, packet, cmd, aid, tid, legacy), or a refusal code.
PyObject* take_apart(std::string_view m) {
  const bool legacy = !m.empty() && m[0] == 0;
  uint64_t epoch, seq, tprev;
  std::string_view packet;
  if (legacy) {
    if (m.size() < kLegacy + kPacketMin) return g_api.Long_FromLongLong(kMalformed);
    epoch = be(m, 0, 8);
    seq = be(m, 8, 4);
    tprev = be(m, 12, 4);
    packet = m.substr(kLegacy);
  } else {
    if (m.size() < kSealed + kPacketMin) return g_api.Long_FromLongLong(kMalformed);
    if (static_cast<unsigned char>(m[0]) != kVersion) return g_api.Long_FromLongLong(kDamaged);
    packet = m.substr(kSealed);
    if (crc32_update(crc32_update(0, m.substr(0, kHead)), packet) != be(m, kHead, 4)) {
      return g_api.Long_FromLongLong(kDamaged);
    }
    epoch = be(m, 1, 8);
    seq = be(m, 9, 4);
    tprev = be(m, 13, 4);
  }
  const size_t n = static_cast<unsigned char>(packet[1]);
  if (packet.size() < 4 * n + 12) return g_api.Long_FromLongLong(kMalformed);
  const uint64_t aid = n != 0 ? be(packet, 4 * n - 2, 4) : 0;
  const long long cmd = static_cast<unsigned char>(packet[0]);
  const long long tid = static_cast<unsigned char>(packet[4 * n + 2]);
  Ref t(g_api.Tuple_New(8));
  if (!t) return nullptr;
  PyObject* items[8] = {g_api.Long_FromUnsignedLongLong(epoch),
                        g_api.Long_FromUnsignedLongLong(seq),
                        g_api.Long_FromUnsignedLongLong(tprev),
                        g_api.Bytes_FromStringAndSize(packet.data(), static_cast<Py_ssize_t>(packet.size())),
                        g_api.Long_FromLongLong(cmd),
                        g_api.Long_FromUnsignedLongLong(aid),
                        g_api.Long_FromLongLong(tid),
                        incref(legacy ? g_api.true_ : g_api.false_)};
  bool ok = true;
  for (int i = 0; i < 8; ++i) {
    if (items[i] == nullptr) ok = false;
    PyTuple_SET_ITEM(t.get(), i, items[i] != nullptr ? items[i] : incref(g_api.none));
  }
  return ok ? t.release() : nullptr;
}

}  // namespace

// _unwrap_many(messages) -> list: per message (bytes, or None for an entry
// without one) its envelope taken apart as (epoch, seq, tprev, packet, cmd,
// aid, tid, legacy), or 1 for a message too short for an envelope and a
// packet (or a packet too short for its header), 2 for a damaged envelope
// (a CRC that does not match, a version not known).
PyObject* unwrap_many_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 1, "_unwrap_many")) return nullptr;
    PyObject* messages = args[0];
    if (!PyList_Check(messages)) {
      fail(*g_api.exc_type_error, "messages must be a list");
      return nullptr;
    }
    const Py_ssize_t count = PyList_GET_SIZE(messages);
    Ref out(g_api.List_New(count));
    if (!out) return nullptr;
    std::string copy;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* m = PyList_GET_ITEM(messages, i);
      PyObject* entry;
      if (m == g_api.none) {
        entry = g_api.Long_FromLongLong(kMalformed);
      } else {
        std::string_view view;
        Ref hold(incref(m));
        if (PyUnicode_Check(m) || !bytes_view(m, view, copy)) {
          if (g_api.Err_Occurred() != nullptr) g_api.Err_Clear();
          fail(*g_api.exc_type_error, "messages[" + std::to_string(i) + "] must be bytes or None");
          return nullptr;
        }
        entry = take_apart(view);
      }
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), i, entry);
    }
    return out.release();
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    return internal_fault("_unwrap_many");
  }
}

// _crc32(data, start=0) -> int: zlib.crc32's answer, for tests.
PyObject* crc32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 2, "_crc32")) return nullptr;
    uint64_t start;
    if (!get_u64(args[1], "start", UINT32_MAX, start)) return nullptr;
    std::string_view view;
    std::string copy;
    if (PyUnicode_Check(args[0]) || !bytes_view(args[0], view, copy)) {
      if (g_api.Err_Occurred() == nullptr) fail(*g_api.exc_type_error, "data must be bytes");
      return nullptr;
    }
    return g_api.Long_FromUnsignedLongLong(crc32_update(static_cast<uint32_t>(start), view));
  } catch (...) {
    return internal_fault("_crc32");
  }
}

}  // namespace bc::python
