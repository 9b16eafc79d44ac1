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

enum Refusal : int { kMalformed = 1, kDamaged = 2 };

}  // namespace

int unwrap_envelope(std::string_view m, Unwrapped& u) {
  u.legacy = !m.empty() && m[0] == 0;
  if (u.legacy) {
    if (m.size() < kLegacy + kPacketMin) return kMalformed;
    u.epoch = be(m, 0, 8);
    u.seq = be(m, 8, 4);
    u.tprev = be(m, 12, 4);
    u.packet = m.substr(kLegacy);
  } else {
    if (m.size() < kSealed + kPacketMin) return kMalformed;
    if (static_cast<unsigned char>(m[0]) != kVersion) return kDamaged;
    u.packet = m.substr(kSealed);
    if (crc32_update(crc32_update(0, m.substr(0, kHead)), u.packet) != be(m, kHead, 4)) return kDamaged;
    u.epoch = be(m, 1, 8);
    u.seq = be(m, 9, 4);
    u.tprev = be(m, 13, 4);
  }
  const size_t n = static_cast<unsigned char>(u.packet[1]);
  if (u.packet.size() < 4 * n + 12) return kMalformed;
  u.aid = n != 0 ? be(u.packet, 4 * n - 2, 4) : 0;
  u.cmd = static_cast<unsigned char>(u.packet[0]);
  u.tid = static_cast<unsigned char>(u.packet[4 * n + 2]);
  return 0;
}

namespace {

// (epoch, seq, tprev, packet, cmd, aid, tid, legacy), or a refusal code.
PyObject* take_apart(std::string_view m) {
  Unwrapped u{};
  if (const int refused = unwrap_envelope(m, u); refused != 0) return g_api.Long_FromLongLong(refused);
  const uint64_t epoch = u.epoch, seq = u.seq, tprev = u.tprev, aid = u.aid;
  const std::string_view packet = u.packet;
  const bool legacy = u.legacy;
  const long long cmd = u.cmd, tid = u.tid;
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
  return shielded("_unwrap_many", [&]() -> PyObject* {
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
  });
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
