// The receive builder: a batch of packets goes through the library's
// receiving road with the GIL released, and the answers become dicts (the
// fact object, members in the library's key order) without a JSON round trip.

// Python.h first, as it asks.
#include "python/bridge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"
#include "codec/utf8.hpp"
#include "service/fact_object.hpp"
#include "service/packet_receive.hpp"
#include "service/scratch.hpp"
#include "service/source_document.hpp"

namespace bc::python {
namespace {

namespace service = bc::service;

// Key objects that every fact object repeats, made once per interpreter.
enum FixedKey {
  kMetaKey, kGeohash, kId, kMsg, kS, kTRaw, kUrl,
  kBaseCmd, kCmd, kCrc16Ok, kSecure, kSourceAid, kTid, kTimestampRaw, kFixedKeyCount
};
constexpr const char* kFixedKeyNames[kFixedKeyCount] = {
    "__packet_meta__", "geohash", "id", "msg", "s", "t_raw", "url",
    "base_cmd", "cmd", "crc16_ok", "secure", "source_aid", "tid", "timestamp_raw"};
constexpr const char* kReadingSuffix[] = {"_id", "_s", "_u", "_v"};
constexpr size_t kCachedReadings = 256;

struct Keys {
  PyObject* fixed[kFixedKeyCount] = {};
  PyObject* reading[kCachedReadings][4] = {};
};
Keys* g_keys = nullptr;

// Short texts repeat from fact to fact (states, units, sensor and source ids):
// a direct-mapped cache gives them back as shared str objects.
struct TextCache {
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kMaxLen = 24;
  struct Slot {
    PyObject* obj = nullptr;
    uint64_t words[3] = {};  // the text's bytes, zero-padded
    size_t len = 0;
  };
  Slot slots[kSlots];
};
TextCache* g_texts = nullptr;

// p must be followed by at least kMaxLen readable bytes (the builder pads
// its texts), so that the key is three whole loads rather than a byte copy.
PyObject* cached_text(const char* p, size_t n) {
  if (n > TextCache::kMaxLen) return g_api.Unicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "replace");
  if (g_texts == nullptr) g_texts = new TextCache();
  uint64_t w[3];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w, p, sizeof w);
    for (size_t i = 0; i < 3; ++i) {
      const size_t have = n > 8 * i ? n - 8 * i : 0;
      if (have < 8) w[i] &= have == 0 ? 0 : (uint64_t{1} << (8 * have)) - 1;
    }
  } else {
    w[0] = w[1] = w[2] = 0;
    std::memcpy(w, p, n);
  }
  const uint64_t h = ((w[0] * 0x9E3779B97F4A7C15u) ^ (w[1] * 0xC2B2AE3D27D4EB4Fu) ^ (w[2] + n)) * 0x165667B19E3779F9u;
  TextCache::Slot& slot = g_texts->slots[h >> 53];
  if (slot.obj != nullptr && slot.len == n && slot.words[0] == w[0] && slot.words[1] == w[1] &&
      slot.words[2] == w[2]) {
    return incref(slot.obj);
  }
  PyObject* o = g_api.Unicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "replace");
  if (o == nullptr) return nullptr;
  decref(slot.obj);
  slot.obj = incref(o);
  slot.len = n;
  std::memcpy(slot.words, w, sizeof w);
  return o;
}

PyObject* new_dict(size_t members) {
  return g_api.Dict_NewPresized != nullptr ? g_api.Dict_NewPresized(static_cast<Py_ssize_t>(members))
                                           : g_api.Dict_New();
}

// A new reference to a fixed key.
PyObject* fixed_key(FixedKey k) {
  if (g_keys == nullptr) g_keys = new Keys();
  PyObject*& slot = g_keys->fixed[k];
  if (slot == nullptr) slot = g_api.Unicode_InternFromString(kFixedKeyNames[k]);
  return slot == nullptr ? nullptr : incref(slot);
}

// A new reference to the key of member `suffix` of reading n (from 1).
PyObject* reading_key(size_t n, int suffix) {
  if (g_keys == nullptr) g_keys = new Keys();
  if (n < kCachedReadings && g_keys->reading[n][suffix] != nullptr) return incref(g_keys->reading[n][suffix]);
  const std::string text = "s" + std::to_string(n) + kReadingSuffix[suffix];
  PyObject* key = g_api.Unicode_InternFromString(text.c_str());
  if (key != nullptr && n < kCachedReadings) g_keys->reading[n][suffix] = incref(key);
  return key;
}

// Sets d[key] = value, taking both references; false with an error set.
bool put(PyObject* d, PyObject* key, PyObject* value) {
  const bool ok = key != nullptr && value != nullptr && g_api.Dict_SetItem(d, key, value) == 0;
  decref(key);
  decref(value);
  return ok;
}

struct Span {
  size_t at = 0, len = 0;
};

struct ReadingRecord {
  Span id, state, unit;
  int64_t value_e4;
};

// One packet's outcome, copied out of the library's scratch so that the dicts
// can be built once the GIL is back.
struct Received {
  service::PacketOutcome outcome = service::PacketOutcome::TooShort;
  bool too_large = false;
  int save_errno = 0;  // SaveFailed: why the change could not be stored
  service::PacketMeta meta{};
  std::optional<Span> id, s, geohash, url, msg;
  std::optional<uint64_t> t_raw;
  size_t first = 0, count = 0;
};

// What a batch of packets keeps between the library's work and the dicts;
// reused by the thread's next batch, and given back when it grew large.
struct ReceiveArea {
  std::string packets;
  std::vector<size_t> ends;
  std::vector<Received> got;
  std::string text;
  std::vector<ReadingRecord> readings;
  std::vector<size_t> order;

  void clear() {
    packets.clear();
    ends.clear();
    got.clear();
    text.clear();
    readings.clear();
  }

  void trim() {
    constexpr size_t kKeep = size_t{1} << 20;
    if (packets.capacity() > kKeep || text.capacity() > kKeep ||
        readings.capacity() * sizeof(ReadingRecord) > kKeep || got.capacity() * sizeof(Received) > kKeep) {
      *this = ReceiveArea();
    }
  }
};

thread_local ReceiveArea t_receive;

class ReceivedBuilder {
 public:
  ReceivedBuilder(ReceiveArea& area, double divisor)
      : divisor_(divisor), text_(area.text), readings_(area.readings), order_(area.order) {}

  void add(const service::FactObject& f, Received& r) {
    auto keep = [&](std::string_view v) {
      Span sp{text_.size(), v.size()};
      text_.append(v);
      return sp;
    };
    if (f.id) r.id = keep(*f.id);
    if (f.s) r.s = keep(*f.s);
    if (f.extra_text) r.geohash = keep(*f.extra_text);
    if (f.extra_link) r.url = keep(*f.extra_link);
    if (f.extra_blob) r.msg = keep(*f.extra_blob);
    r.t_raw = f.t_raw;
    r.first = readings_.size();
    r.count = f.readings.size();
    for (const service::FactReading& x : f.readings) {
      readings_.push_back(ReadingRecord{keep(x.id), keep(x.state), keep(x.unit), x.value_e4});
    }
  }

  // The packet meta object; timestamp, when given, is its timestamp_raw.
  // Room after the last text for the text cache's whole-word loads.
  void finish() { text_.append(TextCache::kMaxLen, '\0'); }

  PyObject* meta_dict(const service::PacketMeta& m, PyObject* timestamp = nullptr) const {
    Ref d(new_dict(7));
    if (!d) return nullptr;
    PyObject* o = d.get();
    const bool ok = put(o, fixed_key(kBaseCmd), g_api.Long_FromLongLong(m.base_cmd)) &&
                    put(o, fixed_key(kCmd), g_api.Long_FromLongLong(m.cmd)) &&
                    put(o, fixed_key(kCrc16Ok), incref(m.crc16_ok ? g_api.true_ : g_api.false_)) &&
                    put(o, fixed_key(kSecure), incref(m.secure ? g_api.true_ : g_api.false_)) &&
                    put(o, fixed_key(kSourceAid), g_api.Long_FromLongLong(m.source_aid)) &&
                    put(o, fixed_key(kTid), g_api.Long_FromLongLong(m.tid)) &&
                    put(o, fixed_key(kTimestampRaw),
                        timestamp != nullptr ? incref(timestamp) : g_api.Long_FromUnsignedLongLong(m.timestamp_raw));
    return ok ? d.release() : nullptr;
  }

  // The fact object, members in ascending byte order of their keys as the
  // library writes them (s10_id before s1_id).
  PyObject* fact_dict(const Received& r) {
    Ref d(new_dict(8 + 4 * r.count));
    if (!d) return nullptr;
    PyObject* o = d.get();
    // The header's timestamp and the text's are normally one number: one object.
    Ref timestamp(g_api.Long_FromUnsignedLongLong(r.meta.timestamp_raw));
    if (!timestamp || !put(o, fixed_key(kMetaKey), meta_dict(r.meta, timestamp.get()))) return nullptr;
    if (r.geohash && !put(o, fixed_key(kGeohash), str(*r.geohash))) return nullptr;
    if (r.id && !put(o, fixed_key(kId), str(*r.id))) return nullptr;
    if (r.msg && !put(o, fixed_key(kMsg), str(*r.msg))) return nullptr;
    if (r.s && !put(o, fixed_key(kS), str(*r.s))) return nullptr;
    for (size_t i : reading_order(r.count)) {
      const ReadingRecord& x = readings_[r.first + i];
      if (!put(o, reading_key(i + 1, 0), str(x.id)) || !put(o, reading_key(i + 1, 1), str(x.state)) ||
          !put(o, reading_key(i + 1, 2), str(x.unit)) ||
          !put(o, reading_key(i + 1, 3), g_api.Float_FromDouble(static_cast<double>(x.value_e4) / divisor_))) {
        return nullptr;
      }
    }
    if (r.t_raw && !put(o, fixed_key(kTRaw), *r.t_raw == r.meta.timestamp_raw
                                                 ? incref(timestamp.get())
                                                 : g_api.Long_FromUnsignedLongLong(*r.t_raw))) {
      return nullptr;
    }
    if (r.url && !put(o, fixed_key(kUrl), str(*r.url))) return nullptr;
    return d.release();
  }

  // The fact object as compact JSON text, the very text json.dumps gives
  // for fact_dict's dict (ensure_ascii off): false, writing nothing, when a
  // text is not valid UTF-8 (the dict replaces what does not decode; the
  // caller then builds the dict).
  bool fact_json(const Received& r, std::string& out) {
    if (!utf8(r.id) || !utf8(r.s) || !utf8(r.geohash) || !utf8(r.url) || !utf8(r.msg)) return false;
    for (size_t i = 0; i < r.count; ++i) {
      const ReadingRecord& x = readings_[r.first + i];
      if (!utf8(x.id) || !utf8(x.state) || !utf8(x.unit)) return false;
    }
    const service::PacketMeta& m = r.meta;
    out.append("{\"__packet_meta__\":{\"base_cmd\":");
    integer(out, m.base_cmd);
    out.append(",\"cmd\":");
    integer(out, m.cmd);
    out.append(m.crc16_ok ? ",\"crc16_ok\":true" : ",\"crc16_ok\":false");
    out.append(m.secure ? ",\"secure\":true" : ",\"secure\":false");
    out.append(",\"source_aid\":");
    integer(out, m.source_aid);
    out.append(",\"tid\":");
    integer(out, m.tid);
    out.append(",\"timestamp_raw\":");
    integer(out, m.timestamp_raw);
    out.push_back('}');
    member(out, "geohash", r.geohash);
    member(out, "id", r.id);
    member(out, "msg", r.msg);
    member(out, "s", r.s);
    for (size_t i : reading_order(r.count)) {
      const ReadingRecord& x = readings_[r.first + i];
      const std::string n = std::to_string(i + 1);
      member(out, ("s" + n + "_id").c_str(), x.id);
      member(out, ("s" + n + "_s").c_str(), x.state);
      member(out, ("s" + n + "_u").c_str(), x.unit);
      out.append(",\"s").append(n).append("_v\":");
      python_float(out, static_cast<double>(x.value_e4) / divisor_);
    }
    if (r.t_raw) {
      out.append(",\"t_raw\":");
      integer(out, *r.t_raw);
    }
    member(out, "url", r.url);
    out.push_back('}');
    return true;
  }

  // Readings in the library's key order: "s10_…" sorts before "s2_…".
  const std::vector<size_t>& reading_order(size_t count) {
    order_.resize(count);
    for (size_t i = 0; i < count; ++i) order_[i] = i;
    if (count >= 10) {
      std::sort(order_.begin(), order_.end(),
                [](size_t a, size_t b) { return std::to_string(a + 1) + "_" < std::to_string(b + 1) + "_"; });
    }
    return order_;
  }

 private:
  PyObject* str(Span sp) const { return cached_text(text_.data() + sp.at, sp.len); }

  bool utf8(Span sp) const { return codec::utf8_valid(std::string_view(text_).substr(sp.at, sp.len)); }
  bool utf8(const std::optional<Span>& sp) const { return !sp || utf8(*sp); }

  void member(std::string& out, const char* key, Span sp) const {
    out.append(",\"").append(key).append("\":\"");
    codec::json::escape_append(out, std::string_view(text_).substr(sp.at, sp.len));
    out.push_back('"');
  }
  void member(std::string& out, const char* key, const std::optional<Span>& sp) const {
    if (sp) member(out, key, *sp);
  }

  template <class T>
  static void integer(std::string& out, T v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  }

  // A double as Python's repr writes it: the shortest digits that read back
  // to it, in positional form for exponents -5 .. 15 (with ".0" for a whole
  // number), in exponent form ("1e-05", "1.5e+16") otherwise.
  static void python_float(std::string& out, double v) {
    char buf[40];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* p = buf;
    if (*p == '-') out.push_back(*p++);
    std::string_view sci(p, static_cast<size_t>(end - p));
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int decpt = exp + 1;
    if (decpt > -4 && decpt <= 16) {
      if (decpt <= 0) {
        out.append("0.").append(static_cast<size_t>(-decpt), '0').append(digits);
      } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out.append(digits).append(static_cast<size_t>(decpt) - digits.size(), '0').append(".0");
      } else {
        out.append(digits, 0, static_cast<size_t>(decpt)).push_back('.');
        out.append(digits, static_cast<size_t>(decpt));
      }
      return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exp < 0 ? "e-" : "e+");
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    integer(out, a);
  }

  double divisor_;
  std::string& text_;
  std::vector<ReadingRecord>& readings_;
  std::vector<size_t>& order_;
};

// An error entry: (the library's error text, meta dict or None).
// (text, meta), or (text, meta, errno) for a change the registry could not store.
PyObject* error_entry(const char* text, PyObject* meta, int err = 0) {
  Ref t(g_api.Tuple_New(err != 0 ? 3 : 2));
  PyObject* c = t ? g_api.Unicode_FromString(text) : nullptr;
  PyObject* e = c != nullptr && err != 0 ? g_api.Long_FromLongLong(err) : nullptr;
  if (c == nullptr || (err != 0 && e == nullptr)) {
    decref(c);
    decref(meta);
    return nullptr;
  }
  PyTuple_SET_ITEM(t.get(), 0, c);
  PyTuple_SET_ITEM(t.get(), 1, meta != nullptr ? meta : incref(g_api.none));
  if (err != 0) PyTuple_SET_ITEM(t.get(), 2, e);
  return t.release();
}

}  // namespace

namespace {

// _receive_many(ctx_id, root, packets, max_text_bytes, divisor) -> (list, errors).
// Each entry is the fact object of its packet, or an error entry (a tuple of
// the library's error text and the packet meta) for a packet that failed; a
// text fact longer than max_text_bytes gives "answer_too_large".

// Decodes the packets laid out in the area (packets, ends) into area.got and
// the builder, with the GIL released.
void decode_area(uint64_t ctx, const std::string& root, size_t cap, ReceiveArea& area, ReceivedBuilder& builder) {
  without_gil([&] {
    service::Scratch& scratch = service::thread_scratch();
    const std::optional<std::string_view> registry =
        root.empty() ? std::nullopt : std::optional<std::string_view>(root);
    size_t start = 0;
    for (size_t i = 0; i < area.ends.size(); ++i) {
      size_t text_bytes = 0;
      Received& r = area.got[i];
      r.outcome = service::packet_receive(ctx, registry,
                                          std::string_view(area.packets).substr(start, area.ends[i] - start),
                                          scratch, r.meta, text_bytes);
      start = area.ends[i];
      if (r.outcome == service::PacketOutcome::SaveFailed && !scratch.save_failures.empty())
        r.save_errno = scratch.save_failures.back().err;
      if (r.outcome != service::PacketOutcome::Ok) continue;
      if (text_bytes > cap) {
        r.too_large = true;
        continue;
      }
      builder.add(scratch.fact, r);
    }
    builder.finish();
    scratch.trim();
  });
}

PyObject* receive_batch(PyObject* const* args, Py_ssize_t nargs, bool as_json) {
  {
    if (!check_args(nargs, 5, as_json ? "_receive_json" : "_receive_many")) return nullptr;
    uint64_t ctx, cap;
    if (!get_u64(args[0], "ctx_id", UINT64_MAX, ctx) || !get_u64(args[3], "max_answer_bytes", INT32_MAX, cap)) {
      return nullptr;
    }
    std::string_view root_view;
    std::string root;
    if (!bytes_view(args[1], root_view, root)) return nullptr;
    root.assign(root_view);
    PyObject* packets = args[2];
    if (!PyList_Check(packets)) {
      fail(*g_api.exc_type_error, "packets must be a list");
      return nullptr;
    }
    double divisor;
    if (!get_divisor(args[4], divisor)) return nullptr;

    // Every packet is copied, so that nothing Python owns is read without the GIL.
    ReceiveArea& area = t_receive;
    area.clear();
    std::string& arena = area.packets;
    std::vector<size_t>& ends = area.ends;
    std::string copy;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packets); ++i) {
      PyObject* p = PyList_GET_ITEM(packets, i);
      std::string_view view;
      Ref hold(incref(p));
      if (PyUnicode_Check(p) || !bytes_view(p, view, copy)) {
        if (g_api.Err_Occurred() != nullptr) g_api.Err_Clear();
        fail(*g_api.exc_type_error, "packets[" + std::to_string(i) + "] must be bytes, not " + Py_TYPE(p)->tp_name);
        return nullptr;
      }
      arena.append(view);
      ends.push_back(arena.size());
    }

    std::vector<Received>& got = area.got;
    got.resize(ends.size());
    ReceivedBuilder builder(area, divisor);
    decode_area(ctx, root, cap, area, builder);

    Ref list(g_api.List_New(static_cast<Py_ssize_t>(got.size())));
    if (!list) return nullptr;
    long long errors = 0;
    std::string json;
    for (size_t i = 0; i < got.size(); ++i) {
      const Received& r = got[i];
      PyObject* entry;
      if (r.outcome == service::PacketOutcome::Ok && !r.too_large) {
        if (as_json) {
          json.clear();
          entry = builder.fact_json(r, json)
                      ? g_api.Unicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()))
                      : builder.fact_dict(r);
        } else {
          entry = builder.fact_dict(r);
        }
      } else {
        ++errors;
        const bool has_meta =
            r.outcome != service::PacketOutcome::TooShort && r.outcome != service::PacketOutcome::Incomplete;
        PyObject* meta = has_meta ? builder.meta_dict(r.meta) : nullptr;
        if (has_meta && meta == nullptr) return nullptr;
        if (r.outcome == service::PacketOutcome::SaveFailed) {
          entry = error_entry("registry_save_failed", meta, r.save_errno);
        } else {
          entry = error_entry(r.too_large ? "answer_too_large" : service::packet_outcome_text(r.outcome), meta);
        }
      }
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
    }
    Ref result(g_api.Tuple_New(2));
    PyObject* n_errors = result ? g_api.Long_FromLongLong(errors) : nullptr;
    if (n_errors == nullptr) return nullptr;
    PyTuple_SET_ITEM(result.get(), 0, list.release());
    PyTuple_SET_ITEM(result.get(), 1, n_errors);
    area.trim();
    return result.release();
  }
}

}  // namespace

bool get_divisor(PyObject* o, double& divisor) {
  // Values travel as integers scaled by the divisor: one it cannot divide
  // by would give text that is not JSON (inf, nan) or another scale.
  if (is_float(o)) {
    divisor = PyFloat_AS_DOUBLE(o);
  } else if (is_int(o)) {
    divisor = g_api.Long_AsDouble(o);
    if (divisor == -1.0 && g_api.Err_Occurred() != nullptr) return false;
  } else {
    return fail(*g_api.exc_type_error, std::string("divisor must be a number, not ") + Py_TYPE(o)->tp_name);
  }
  if (!(divisor > 0) || !std::isfinite(divisor)) {
    return fail(*g_api.exc_value_error, "divisor must be a finite number above 0");
  }
  return true;
}

bool decode_json(uint64_t ctx, const std::string& root, double divisor, size_t cap,
                 const std::vector<std::string_view>& packets, std::vector<Decoded>& how, std::string& texts,
                 std::vector<size_t>& text_ends, std::vector<PyObject*>& dicts) {
  ReceiveArea& area = t_receive;
  area.clear();
  for (std::string_view p : packets) {
    area.packets.append(p);
    area.ends.push_back(area.packets.size());
  }
  std::vector<Received>& got = area.got;
  got.resize(area.ends.size());
  ReceivedBuilder builder(area, divisor);
  decode_area(ctx, root, cap, area, builder);
  how.assign(got.size(), Decoded::kFailed);
  dicts.assign(got.size(), nullptr);
  text_ends.assign(got.size(), texts.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Received& r = got[i];
    if (r.outcome == service::PacketOutcome::Ok && !r.too_large) {
      if (builder.fact_json(r, texts)) {
        how[i] = Decoded::kJson;
      } else {
        dicts[i] = builder.fact_dict(r);
        if (dicts[i] == nullptr) {
          for (PyObject* d : dicts) decref(d);
          return false;
        }
        how[i] = Decoded::kDict;
      }
    }
    text_ends[i] = texts.size();
  }
  area.trim();
  return true;
}

PyObject* receive_many_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_receive_many", [&]() -> PyObject* {
    return receive_batch(args, nargs, false);
  });
}

// _receive_json(...): as _receive_many, with each fact object given as its
// compact JSON text (a str) instead of a dict; a fact with a text that is
// not valid UTF-8 comes as the dict.
PyObject* receive_json_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_receive_json", [&]() -> PyObject* {
    return receive_batch(args, nargs, true);
  });
}

// _export_source(ctx_id, aid) -> bytes or None: the source's registry
// document, None when the context holds no template of it.
PyObject* export_source_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_export_source", [&]() -> PyObject* {
    if (!check_args(nargs, 2, "_export_source")) return nullptr;
    uint64_t ctx, aid;
    if (!get_u64(args[0], "ctx_id", UINT64_MAX, ctx) || !get_u64(args[1], "aid", UINT32_MAX, aid)) return nullptr;
    std::string doc;
    bool found = false;
    without_gil([&] { found = service::source_export(ctx, static_cast<uint32_t>(aid), doc); });
    if (!found) return incref(g_api.none);
    return g_api.Bytes_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
  });
}

// _import_source(ctx_id, aid, document) -> None; ValueError, with the
// context unchanged, for a document that does not read.
PyObject* import_source_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_import_source", [&]() -> PyObject* {
    if (!check_args(nargs, 3, "_import_source")) return nullptr;
    uint64_t ctx, aid;
    if (!get_u64(args[0], "ctx_id", UINT64_MAX, ctx) || !get_u64(args[1], "aid", UINT32_MAX, aid)) return nullptr;
    if (PyUnicode_Check(args[2])) {
      fail(*g_api.exc_type_error, "document must be bytes, not str");
      return nullptr;
    }
    std::string_view view;
    std::string copy;
    if (!bytes_view(args[2], view, copy)) return nullptr;
    // Copied so that nothing Python owns is read without the GIL.
    const std::string doc(view);
    bool ok = false;
    without_gil([&] { ok = service::source_import(ctx, static_cast<uint32_t>(aid), doc); });
    if (!ok) {
      fail(*g_api.exc_value_error,
           "source " + std::to_string(aid) + ": the state record does not read as a registry document");
      return nullptr;
    }
    return incref(g_api.none);
  });
}

void receive_forget_interpreter() noexcept {
  delete g_keys;
  g_keys = nullptr;
  delete g_texts;
  g_texts = nullptr;
}

}  // namespace bc::python
