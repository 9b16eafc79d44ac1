// The JSON line reader of the sender: facts written one JSON object a line
// become binary facts (as Fact.to_bytes writes them) without a Python object
// per field. It takes only lines it reads exactly as the package's Python
// reader would; anything else (bad JSON, a wrong type, a duplicate field, a
// number it cannot convert the same way, deep nesting) it leaves to that
// reader, which says what is wrong.

// Python.h first, as it asks.
#include "python/bridge.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/json.hpp"

namespace bc::python {
namespace {

namespace json = bc::codec::json;

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// Integers a double holds exactly; the Python reader takes these as they
// are and converts larger ones its own way.
constexpr int64_t kExact = int64_t{1} << 53;
// Nesting the Python reader takes without running out of recursion, with
// a wide margin.
constexpr int kDeepest = 64;
// Longer number tokens are left to Python (its integers have a digit limit).
constexpr size_t kLongestNumber = 400;

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put_f64(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  put_u32(out, static_cast<uint32_t>(bits >> 32));
  put_u32(out, static_cast<uint32_t>(bits));
}

bool put_text(std::string& out, std::string_view s) {
  if (s.size() >= kAbsent) return false;
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
  return true;
}

bool is_integer_token(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// A number as float(v) gives it for the Python reader's value, for those
// tokens where that is certain: integers within 2^53 and finite decimals.
bool number_value(json::Reader& r, double& d) {
  std::string_view t;
  if (!r.number(t) || t.size() > kLongestNumber) return false;
  if (is_integer_token(t)) {
    if (t.size() > 17) return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v > kExact || v < -kExact) return false;
    d = static_cast<double>(v);  // "-0" is the integer 0, so +0.0
    return true;
  }
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(d);
}

// Validates any one value, as skip() does, but only to a depth the Python
// reader takes too, and without number tokens it would refuse.
bool skip_value(json::Reader& r, std::string& scratch, int depth) {
  const unsigned char c = r.peek();
  if (c == '[' || c == '{') {
    if (depth >= kDeepest) return false;
    r.consume(c);
    bool first = true;
    for (;;) {
      std::string_view key;
      const json::Step s = c == '[' ? r.array_next(first) : r.object_next(first, key, scratch);
      if (s == json::Step::End) return true;
      if (s == json::Step::Error || !skip_value(r, scratch, depth + 1)) return false;
    }
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::string_view t;
    return r.number(t) && t.size() <= kLongestNumber;
  }
  return r.skip();
}

enum Key : unsigned { kAid, kSourceId, kState, kTimestamp, kReadings, kExtraText, kExtraLink, kExtraBlob, kOther };

Key key_of(std::string_view k) {
  static constexpr std::string_view kNames[] = {"aid",      "source_id",  "state",      "timestamp",
                                                "readings", "extra_text", "extra_link", "extra_blob"};
  for (unsigned i = 0; i < kOther; ++i) {
    if (k == kNames[i]) return static_cast<Key>(i);
  }
  return kOther;
}

// One line's parts, kept between lines so their buffers are reused.
struct LineParts {
  std::string source_id, state, readings;  // readings: the count and the written readings
  std::string extras[3];
  bool extra_null[3] = {};
  std::string scratch;
  double timestamp = 0;
  uint64_t aid = 0;
};

// The readings array, written as the binary fact has them after its
// timestamp; only the usual [text, text, number, text] form.
bool read_readings(json::Reader& r, LineParts& lp) {
  std::string& out = lp.readings;
  out.assign(4, '\0');
  if (!r.consume('[')) return false;
  uint64_t count = 0;
  bool first = true;
  for (;;) {
    const json::Step s = r.array_next(first);
    if (s == json::Step::End) break;
    if (s == json::Step::Error || !r.consume('[')) return false;
    std::string_view text;
    double value = 0;
    bool inner = true;
    for (int field = 0; field < 4; ++field) {
      if (r.array_next(inner) != json::Step::Item) return false;
      if (field == 2) {
        if (!number_value(r, value)) return false;
        put_f64(out, value);
      } else if (!r.string(text, lp.scratch) || !put_text(out, text)) {
        return false;
      }
    }
    if (r.array_next(inner) != json::Step::End) return false;
    if (++count >= kAbsent) return false;
  }
  for (int b = 0; b < 4; ++b) out[static_cast<size_t>(b)] = static_cast<char>(count >> (24 - 8 * b));
  return true;
}

// The aid and binary fact of one line into `fact`; false leaves the line to
// the Python reader.
bool read_line(std::string_view line, int64_t default_aid, LineParts& lp, std::string& fact) {
  json::Reader r(line);
  if (!r.consume('{')) return false;
  unsigned seen = 0;
  bool first = true;
  std::string_view key, text;
  lp.readings.assign(4, '\0');  // no readings: none
  for (;;) {
    const json::Step s = r.object_next(first, key, lp.scratch);
    if (s == json::Step::End) break;
    if (s == json::Step::Error) return false;
    const Key k = key_of(key);
    if (k == kOther) {
      if (!skip_value(r, lp.scratch, 1)) return false;
      continue;
    }
    if ((seen & (1u << k)) != 0) return false;  // the Python reader keeps the last; rare enough to leave it there
    seen |= 1u << k;
    switch (k) {
      case kAid: {
        std::string_view t;
        if (!r.number(t) || !is_integer_token(t) || t.size() > 11 || t.front() == '-') return false;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), lp.aid);
        if (ec != std::errc() || end != t.data() + t.size() || lp.aid > UINT32_MAX) return false;
        break;
      }
      case kSourceId:
      case kState:
        if (!r.string(text, lp.scratch)) return false;
        (k == kSourceId ? lp.source_id : lp.state).assign(text);
        break;
      case kTimestamp:
        if (!number_value(r, lp.timestamp)) return false;
        break;
      case kReadings:
        if (!read_readings(r, lp)) return false;
        break;
      default: {
        const unsigned e = k - kExtraText;
        lp.extra_null[e] = r.null();
        if (!lp.extra_null[e]) {
          if (!r.string(text, lp.scratch)) return false;
          lp.extras[e].assign(text);
        }
        break;
      }
    }
  }
  if (!r.at_end()) return false;
  constexpr unsigned kNeeded = 1u << kSourceId | 1u << kState | 1u << kTimestamp;
  if ((seen & kNeeded) != kNeeded) return false;
  if ((seen & (1u << kAid)) == 0) {
    if (default_aid < 0) return false;
    lp.aid = static_cast<uint64_t>(default_aid);
  }
  fact.clear();
  if (!put_text(fact, lp.source_id) || !put_text(fact, lp.state)) return false;
  put_f64(fact, lp.timestamp);
  fact.append(lp.readings);
  for (unsigned k = kExtraText; k <= kExtraBlob; ++k) {
    if ((seen & (1u << k)) == 0 || lp.extra_null[k - kExtraText]) {
      put_u32(fact, kAbsent);
    } else if (!put_text(fact, lp.extras[k - kExtraText])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// _read_facts(lines, default_aid) -> list[tuple[int, bytes] | None]: per
// line (bytes) its source aid and binary fact, or None for a line to read
// the long way. default_aid is the aid of lines without one, or None.
PyObject* read_facts_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_read_facts", [&]() -> PyObject* {
    if (!check_args(nargs, 2, "_read_facts")) return nullptr;
    PyObject* lines = args[0];
    if (!PyList_Check(lines)) {
      fail(*g_api.exc_type_error, "lines must be a list");
      return nullptr;
    }
    int64_t default_aid = -1;
    if (args[1] != g_api.none) {
      uint64_t aid;
      if (!get_u64(args[1], "default_aid", UINT32_MAX, aid)) return nullptr;
      default_aid = static_cast<int64_t>(aid);
    }
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    Ref out(g_api.List_New(n));
    if (!out) return nullptr;
    thread_local LineParts lp;
    thread_local std::string fact;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* line = PyList_GET_ITEM(lines, i);
      if (!PyBytes_Check(line)) {
        fail(*g_api.exc_type_error, "lines[" + std::to_string(i) + "] must be bytes, not " + Py_TYPE(line)->tp_name);
        return nullptr;
      }
      const std::string_view text(PyBytes_AS_STRING(line), static_cast<size_t>(PyBytes_GET_SIZE(line)));
      PyObject* item;
      if (read_line(text, default_aid, lp, fact)) {
        Ref aid(g_api.Long_FromUnsignedLongLong(lp.aid));
        Ref data(aid ? g_api.Bytes_FromStringAndSize(fact.data(), static_cast<Py_ssize_t>(fact.size())) : nullptr);
        if (!data) return nullptr;
        item = g_api.Tuple_New(2);
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(item, 0, aid.release());
        PyTuple_SET_ITEM(item, 1, data.release());
      } else {
        item = incref(g_api.none);
      }
      PyList_SET_ITEM(out.get(), i, item);
    }
    // Buffers grown by one huge line are given back.
    size_t held = fact.capacity() + lp.scratch.capacity() + lp.readings.capacity() + lp.source_id.capacity() +
                  lp.state.capacity();
    for (const std::string& e : lp.extras) held += e.capacity();
    if (held > (size_t{4} << 20)) lp = LineParts(), fact = std::string();
    return out.release();
  });
}

}  // namespace bc::python
