// The send marshaller: Fact and Reading objects of the package become binary
// facts, written straight from their slots, and a whole batch goes to the
// library in one call with the GIL released.

// Python.h first, as it asks.
#include "python/bridge.hpp"
#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecrest_tkcore.h"
#include "codec/utf8.hpp"
#include "python/envelope.hpp"
#include "service/scratch.hpp"

namespace bc::python {
namespace {

namespace codec = bc::codec;
namespace service = bc::service;

// ---- Fact and Reading, as the package defines them -----------------------------

// Where a dataclass field with __slots__ lives in its objects, so that exact
// instances are read without an attribute lookup; -1 falls back to getattr.
struct Field {
  const char* name;
  PyObject* interned = nullptr;
  Py_ssize_t offset = -1;
};

struct Shape {
  PyTypeObject* type = nullptr;
  std::vector<Field> fields;
};

enum FactField { kSourceId, kState, kTimestamp, kReadings, kExtraText, kExtraLink, kExtraBlob };
enum ReadingField { kSensorId, kSensorState, kValue, kUnit };

Shape g_fact{nullptr, {{"source_id"}, {"state"}, {"timestamp"}, {"readings"}, {"extra_text"}, {"extra_link"},
                       {"extra_blob"}}};
Shape g_reading{nullptr, {{"sensor_id"}, {"state"}, {"value"}, {"unit"}}};

// v = o, an int up to limit; the name for an error is made only for one
// (a batch names each item, and most items are good).
template <class Name>
bool get_u64_named(PyObject* o, Name&& name, uint64_t limit, uint64_t& v) {
  if (is_int(o)) {
    v = g_api.Long_AsUnsignedLongLong(o);
    if (v != static_cast<unsigned long long>(-1) || g_api.Err_Occurred() == nullptr) {
      if (v <= limit) return true;
    } else {
      g_api.Err_Clear();
    }
  }
  const std::string n = name();
  return get_u64(o, n.c_str(), limit, v);
}

bool shape_bind(Shape& shape, PyObject* type) {
  if (!PyType_Check(type)) return fail(*g_api.exc_type_error, "_bind expects the Fact and Reading classes");
  for (Field& f : shape.fields) {
    if (f.interned == nullptr && (f.interned = g_api.Unicode_InternFromString(f.name)) == nullptr) return false;
    f.offset = -1;
    Ref desc(g_api.Object_GetAttr(type, f.interned));
    if (!desc) {
      g_api.Err_Clear();
      continue;
    }
    if (std::strcmp(Py_TYPE(desc.get())->tp_name, "member_descriptor") != 0) continue;
    const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(desc.get())->d_member;
    if (m != nullptr && m->type == T_OBJECT_EX) f.offset = m->offset;
  }
  decref(reinterpret_cast<PyObject*>(shape.type));
  shape.type = reinterpret_cast<PyTypeObject*>(incref(type));
  return true;
}

// A new reference to field i of o, or null with an exception set.
PyObject* field_of(PyObject* o, const Shape& shape, size_t i) {
  const Field& f = shape.fields[i];
  if (Py_TYPE(o) == shape.type && f.offset >= 0) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + f.offset);
    if (v != nullptr) return incref(v);
  }
  return g_api.Object_GetAttr(o, f.interned);
}

bool is_instance(PyObject* o, const Shape& shape) {
  return shape.type != nullptr &&
         (Py_TYPE(o) == shape.type || g_api.Type_IsSubtype(Py_TYPE(o), shape.type) != 0);
}

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

void put_f64(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  put_u64(out, bits);
}

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// How a binary fact is checked while it is written.
struct FactRules {
  Py_ssize_t item = -1;  // the item's index in a batch, -1 for one fact
  double scale = 0;    // 10^precision; 0 takes any number as it is
  size_t longest_alias = 0;
};

// Writes one binary fact of fact into out and adds an upper bound of its
// text fact's length to text_bound. False with TypeError or ValueError set.
class FactWriter {
 public:
  FactWriter(std::string& out, const FactRules& rules) : out_(out), rules_(rules) {}

  bool write(PyObject* fact, size_t& text_bound) {
    const size_t a = rules_.longest_alias;
    size_t bound = 16;  // the timestamp token and the head's separators
    size_t n = 0;
    if (!text(fact, g_fact, kSourceId, "source_id", n)) return false;
    bound += n;
    if (!text(fact, g_fact, kState, "state", n)) return false;
    bound += std::max(n, a);
    double ts;
    if (!number(fact, g_fact, kTimestamp, "timestamp", false, ts)) return false;
    put_f64(out_, ts);
    Ref readings(field_of(fact, g_fact, kReadings));
    if (!readings) return false;
    if (!PyTuple_Check(readings.get()) && !PyList_Check(readings.get())) {
      return fail(*g_api.exc_type_error, where() + "readings must be a tuple of Reading");
    }
    const Py_ssize_t count = Py_SIZE(readings.get());
    if (static_cast<size_t>(count) >= kAbsent) return fail(*g_api.exc_value_error, where() + "too many readings");
    put_u32(out_, static_cast<uint32_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      // A list could shrink under a getattr of a subclass; look again each time.
      if (i >= Py_SIZE(readings.get())) return fail(*g_api.exc_value_error, where() + "readings changed size");
      Ref r(incref(PyTuple_Check(readings.get()) ? PyTuple_GET_ITEM(readings.get(), i)
                                                  : PyList_GET_ITEM(readings.get(), i)));
      reading_ = i;
      if (!is_instance(r.get(), g_reading)) {
        reading_ = -1;
        return fail(*g_api.exc_type_error, where() + "readings[" + std::to_string(i) + "] is " +
                                               Py_TYPE(r.get())->tp_name + ", not Reading");
      }
      if (!text(r.get(), g_reading, kSensorId, "sensor_id", n)) return false;
      bound += n + 4;
      if (!text(r.get(), g_reading, kSensorState, "state", n)) return false;
      bound += std::max(n, a);
      double v;
      if (!number(r.get(), g_reading, kValue, "value", true, v)) return false;
      put_f64(out_, v);
      bound += 13;  // a sign and the 11 base62 digits of a 64-bit number, ':'
      // Every '/'-separated piece: its bytes, a multiplier, ',' and an alias
      // or a cut rest of at most 68 bytes after an SI prefix.
      size_t pieces = 0;
      if (!text(r.get(), g_reading, kUnit, "unit", n, &pieces)) return false;
      bound += n + pieces * (16 + std::max<size_t>(70, a)) + 1;
    }
    reading_ = -1;
    const FactField extras[] = {kExtraText, kExtraLink, kExtraBlob};
    const char* names[] = {"extra_text", "extra_link", "extra_blob"};
    for (int i = 0; i < 3; ++i) {
      Ref v(field_of(fact, g_fact, extras[i]));
      if (!v) return false;
      if (v.get() == g_api.none) {
        put_u32(out_, kAbsent);
        continue;
      }
      if (!text_value(v.get(), names[i], n)) return false;
      bound += 4 * (n / 3 + 1) + 2;  // Base64 of link and blob, and a separator
    }
    text_bound += bound;
    return true;
  }

  // A binary fact as Fact.to_bytes gives it, checked as write() checks the
  // fields of a Fact (valid UTF-8 texts, the numbers the precision can
  // carry) and copied; the text bound is reckoned as write() reckons it.
  bool write_binary(const uint8_t* p, size_t len, size_t& text_bound) {
    const size_t a = rules_.longest_alias;
    size_t at = 0;
    auto u32 = [&](uint32_t& v) {
      if (len - at < 4) return false;
      v = (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
      at += 4;
      return true;
    };
    auto f64 = [&](double& d) {
      uint32_t hi, lo;
      if (!u32(hi) || !u32(lo)) return false;
      const uint64_t bits = uint64_t{hi} << 32 | lo;
      std::memcpy(&d, &bits, sizeof d);
      return true;
    };
    // A text's length and bytes; `optional` takes the absent mark.
    auto text = [&](const char* name, size_t& n, bool optional, bool& absent) {
      uint32_t m;
      if (!u32(m)) return fail(*g_api.exc_value_error, where() + name + " is cut short");
      absent = optional && m == kAbsent;
      if (absent) return true;
      if (m > len - at) return fail(*g_api.exc_value_error, where() + name + " is cut short");
      if (!codec::utf8_valid(p + at, m)) {
        return fail(*g_api.exc_value_error, where() + name + " is not valid UTF-8 text");
      }
      n = m;
      at += m;
      return true;
    };
    size_t bound = 16;
    size_t n = 0;
    bool absent = false;
    if (!text("source_id", n, false, absent)) return false;
    bound += n;
    if (!text("state", n, false, absent)) return false;
    bound += std::max(n, a);
    double ts;
    if (!f64(ts)) return fail(*g_api.exc_value_error, where() + "timestamp is cut short");
    if (!check_number(ts, "timestamp", false)) return false;
    uint32_t count;
    if (!u32(count) || count == kAbsent || count > (len - at) / 20) {  // three lengths and a double each
      return fail(*g_api.exc_value_error, where() + "reading count does not fit the fact");
    }
    for (uint32_t i = 0; i < count; ++i) {
      reading_ = i;
      if (!text("sensor_id", n, false, absent)) return false;
      bound += n + 4;
      if (!text("state", n, false, absent)) return false;
      bound += std::max(n, a);
      double v;
      if (!f64(v)) return fail(*g_api.exc_value_error, where() + "value is cut short");
      if (!check_number(v, "value", true)) return false;
      bound += 13;
      const size_t unit_at = at + 4;
      if (!text("unit", n, false, absent)) return false;
      const size_t pieces = static_cast<size_t>(std::count(p + unit_at, p + unit_at + n, '/')) + 1;
      bound += n + pieces * (16 + std::max<size_t>(70, a)) + 1;
    }
    reading_ = -1;
    for (const char* name : {"extra_text", "extra_link", "extra_blob"}) {
      if (!text(name, n, true, absent)) return false;
      if (!absent) bound += 4 * (n / 3 + 1) + 2;
    }
    if (at != len) return fail(*g_api.exc_value_error, where() + "bytes after the fact");
    out_.append(reinterpret_cast<const char*>(p), len);
    text_bound += bound;
    return true;
  }

 private:
  // Where a message points: "items[3]: readings[2]." or less; built only
  // for a message.
  std::string where() const {
    std::string w = rules_.item >= 0 ? "items[" + std::to_string(rules_.item) + "]: " : std::string();
    if (reading_ >= 0) w += "readings[" + std::to_string(reading_) + "].";
    return w;
  }

  // `pieces`, when given, receives the count of '/'-separated pieces: read
  // here, while the field's value is held (a computed one lives no longer).
  bool text(PyObject* o, const Shape& shape, size_t i, const char* name, size_t& n, size_t* pieces = nullptr) {
    Ref v(field_of(o, shape, i));
    if (!v) return false;
    return text_value(v.get(), name, n, pieces);
  }

  bool text_value(PyObject* v, const char* name, size_t& n, size_t* pieces = nullptr) {
    if (!PyUnicode_Check(v)) {
      return fail(*g_api.exc_type_error, where() + name + " must be str, not " + Py_TYPE(v)->tp_name);
    }
    Py_ssize_t len = 0;
    const char* p = g_api.Unicode_AsUTF8AndSize(v, &len);
    if (p == nullptr) {
      g_api.Err_Clear();
      return fail(*g_api.exc_value_error, where() + name + " is not valid UTF-8 text");
    }
    n = static_cast<size_t>(len);
    if (n >= kAbsent) return fail(*g_api.exc_value_error, where() + name + " is too long");
    put_u32(out_, static_cast<uint32_t>(n));
    out_.append(p, n);
    if (pieces != nullptr) *pieces = static_cast<size_t>(std::count(p, p + n, '/')) + 1;
    return true;
  }

  bool number(PyObject* o, const Shape& shape, size_t i, const char* name, bool is_value, double& d) {
    Ref v(field_of(o, shape, i));
    if (!v) return false;
    if (is_float(v.get())) {
      d = PyFloat_AS_DOUBLE(v.get());
    } else if (is_int(v.get())) {
      d = g_api.Long_AsDouble(v.get());
      if (d == -1.0 && g_api.Err_Occurred() != nullptr) {
        g_api.Err_Clear();
        if (rules_.scale > 0) return fail(*g_api.exc_value_error, where() + name + " is too large to travel");
        d = Py_SIZE(v.get()) < 0 ? -HUGE_VAL : HUGE_VAL;
      }
    } else {
      return fail(*g_api.exc_type_error, where() + name + " must be a number, not " + Py_TYPE(v.get())->tp_name);
    }
    return check_number(d, name, is_value);
  }

  bool check_number(double d, const char* name, bool is_value) {
    if (rules_.scale > 0) {
      // What the receiving side could not give back: NaN and infinities
      // travel as 0, and a scaled value beyond 64 bits saturates.
      if (!std::isfinite(d)) return fail(*g_api.exc_value_error, where() + name + " is not finite and cannot travel");
      if (is_value && std::fabs(d * rules_.scale) >= 9.2e18) {
        return fail(*g_api.exc_value_error, where() + name + " is too large to travel at this precision");
      }
    }
    return true;
  }

  std::string& out_;
  const FactRules& rules_;
  Py_ssize_t reading_ = -1;
};

// A buffer the library writes into; grows to the largest need and is given
// back when that was large, like the library's own scratch.
struct OutArea {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  uint8_t* ensure(size_t n) {
    if (n > size) {
      data.reset(new uint8_t[n]);
      size = n;
    }
    return data.get();
  }
  void trim() {
    if (size > (size_t{4} << 20)) {
      data.reset();
      size = 0;
    }
  }
};

thread_local OutArea t_out;

}  // namespace

// _bind(Fact, Reading): the classes whose objects the functions below read.
PyObject* bind_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 2, "_bind") || !shape_bind(g_fact, args[0]) || !shape_bind(g_reading, args[1])) {
      return nullptr;
    }
    return incref(g_api.none);
  } catch (...) {
    return internal_fault("_bind");
  }
}

// _fact_bytes(fact) -> bytes: the binary fact, any number as it is.
PyObject* fact_bytes_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_fact_bytes", [&]() -> PyObject* {
    if (!check_args(nargs, 1, "_fact_bytes")) return nullptr;
    if (!is_instance(args[0], g_fact)) {
      fail(*g_api.exc_type_error, std::string("fact must be Fact, not ") + Py_TYPE(args[0])->tp_name);
      return nullptr;
    }
    std::string out;
    FactRules rules;
    size_t bound = 0;
    if (!FactWriter(out, rules).write(args[0], bound)) return nullptr;
    return g_api.Bytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

// _compress(handle, fact, scale, longest_alias) -> str | None (None: the
// library could not convert it).
PyObject* compress_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_compress", [&]() -> PyObject* {
    if (!check_args(nargs, 4, "_compress")) return nullptr;
    uint64_t handle, alias;
    if (!get_u64(args[0], "handle", UINT64_MAX, handle) || !get_u64(args[3], "longest_alias", 1u << 30, alias)) {
      return nullptr;
    }
    if (!is_instance(args[1], g_fact)) {
      fail(*g_api.exc_type_error, std::string("fact must be Fact, not ") + Py_TYPE(args[1])->tp_name);
      return nullptr;
    }
    FactRules rules;
    rules.scale = is_float(args[2]) ? PyFloat_AS_DOUBLE(args[2]) : 0;
    rules.longest_alias = alias;
    std::string data;
    size_t bound = 0;
    if (!FactWriter(data, rules).write(args[1], bound)) return nullptr;
    int32_t n = 0;
    uint8_t* out = t_out.ensure(bound);
    without_gil([&] {
      n = bc_compress_fact_v1(handle, reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, bound);
    });
    PyObject* r = n > 0 ? g_api.Unicode_DecodeUTF8(reinterpret_cast<const char*>(out), n, "strict")
                        : incref(g_api.none);
    t_out.trim();
    return r;
  });
}

// _send_batch(handle, ctx_id, root, items, force_full, scale, longest_alias)
// -> list[bytes | int] | int. items is a list of (aid, Fact or the bytes of
// a binary fact, as Fact.to_bytes gives them); every item is
// read and checked before the library sees any, so a bad one changes nothing.
// An int in the list is the errno of a registry save that failed for that
// item's source (nothing was sent for it); an int result is the library's
// non-positive answer.
PyObject* send_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_send_batch", [&]() -> PyObject* {
    if (!check_args(nargs, 7, "_send_batch")) return nullptr;
    uint64_t handle, ctx, alias;
    if (!get_u64(args[0], "handle", UINT64_MAX, handle) || !get_u64(args[1], "ctx_id", UINT64_MAX, ctx) ||
        !get_u64(args[6], "longest_alias", 1u << 30, alias)) {
      return nullptr;
    }
    std::string_view root;
    std::string root_copy;
    if (!bytes_view(args[2], root, root_copy)) return nullptr;
    PyObject* items = args[3];
    if (!PyList_Check(items)) {
      fail(*g_api.exc_type_error, "items must be a list");
      return nullptr;
    }
    const char strategy = args[4] == g_api.true_ ? 1 : 0;
    FactRules rules;
    rules.scale = is_float(args[5]) ? PyFloat_AS_DOUBLE(args[5]) : 0;
    rules.longest_alias = alias;

    std::string request;
    request.reserve(64 + root.size() + 256 * static_cast<size_t>(PyList_GET_SIZE(items)));
    put_u64(request, handle);
    put_u64(request, ctx);
    put_u32(request, 0);  // the count, once known
    put_u32(request, static_cast<uint32_t>(root.size()));
    request.append(root);
    size_t bound = 4;
    size_t count = 0;
    std::vector<uint32_t> item_aids;
    FactWriter writer(request, rules);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      Ref item(incref(PyList_GET_ITEM(items, i)));
      rules.item = i;
      const auto where = [i] { return "items[" + std::to_string(i) + "]: "; };
      PyObject* o = item.get();
      const bool pair = (PyTuple_Check(o) || PyList_Check(o)) && Py_SIZE(o) == 2;
      if (!pair) {
        fail(*g_api.exc_type_error, where() + "an item is a pair (aid, fact)");
        return nullptr;
      }
      PyObject* aid_obj = PyTuple_Check(o) ? PyTuple_GET_ITEM(o, 0) : PyList_GET_ITEM(o, 0);
      Ref fact(incref(PyTuple_Check(o) ? PyTuple_GET_ITEM(o, 1) : PyList_GET_ITEM(o, 1)));
      uint64_t aid;
      if (!get_u64_named(aid_obj, [&] { return where() + "aid"; }, UINT32_MAX, aid)) return nullptr;
      const bool binary = PyBytes_Check(fact.get());
      if (!binary && !is_instance(fact.get(), g_fact)) {
        fail(*g_api.exc_type_error,
             where() + "fact must be Fact or bytes, not " + Py_TYPE(fact.get())->tp_name);
        return nullptr;
      }
      put_u32(request, static_cast<uint32_t>(aid));
      item_aids.push_back(static_cast<uint32_t>(aid));
      request.push_back(strategy);
      const size_t length_at = request.size();
      put_u32(request, 0);
      size_t text_bound = 0;
      if (binary ? !writer.write_binary(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(fact.get())),
                                        static_cast<size_t>(PyBytes_GET_SIZE(fact.get())), text_bound)
                 : !writer.write(fact.get(), text_bound)) {
        return nullptr;
      }
      const size_t fact_len = request.size() - length_at - 4;
      if (fact_len >= kAbsent) {
        fail(*g_api.exc_value_error, where() + "the fact is too long");
        return nullptr;
      }
      for (int b = 0; b < 4; ++b) {
        request[length_at + static_cast<size_t>(b)] = static_cast<char>(fact_len >> (24 - 8 * b));
      }
      // An entry's length, the packet's 16 bytes of framing, "<aid>;" and the
      // text; a diff body is at most a 16-byte mask and a length byte per value.
      bound += 4 + 16 + 11 + 16 + 2 * text_bound;
      ++count;
    }
    if (count >= kAbsent) {
      fail(*g_api.exc_value_error, "too many facts for one batch");
      return nullptr;
    }
    if (count == 0) return g_api.List_New(0);
    for (int b = 0; b < 4; ++b) request[16 + static_cast<size_t>(b)] = static_cast<char>(count >> (24 - 8 * b));

    int32_t n = 0;
    uint8_t* out = t_out.ensure(bound);
    without_gil([&] {
      n = bc_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(request.data()), request.size(), out, bound);
    });
    if (n <= 0) {
      t_out.trim();
      return g_api.Long_FromLongLong(n);
    }
    Ref list(g_api.List_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    const size_t len = static_cast<size_t>(n);
    // Sources whose changes could not be stored: their items say why.
    const std::vector<service::SaveFailure>& unsaved = service::thread_scratch().save_failures;
    size_t at = 4;
    for (size_t i = 0; i < count; ++i) {
      size_t plen = 0;
      if (at + 4 <= len) {
        plen = (size_t{out[at]} << 24) | (size_t{out[at + 1]} << 16) | (size_t{out[at + 2]} << 8) | out[at + 3];
        at += 4;
        if (plen > len - at) plen = len - at;
      }
      const uint32_t aid = item_aids[i];
      // In ascending aid order, as the batch saved them.
      const auto failed = std::lower_bound(unsaved.begin(), unsaved.end(), aid,
                                           [](const service::SaveFailure& f, uint32_t a) { return f.aid < a; });
      PyObject* b = failed != unsaved.end() && failed->aid == aid
                        ? g_api.Long_FromLongLong(failed->err)
                        : g_api.Bytes_FromStringAndSize(reinterpret_cast<const char*>(out + at),
                                                        static_cast<Py_ssize_t>(plen));
      if (b == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
      at += plen;
    }
    t_out.trim();
    return list.release();
  });
}

// _save_failure() -> int: the errno of the registry save that failed in this
// thread's last text send, or 0. A text send that gives no packet answers 0
// either way; this tells the two causes apart.
PyObject* save_failure_py(PyObject*, PyObject*) {
  try {
    const std::vector<service::SaveFailure>& unsaved = service::thread_scratch().save_failures;
    return g_api.Long_FromLongLong(unsaved.empty() ? 0 : unsaved.back().err);
  } catch (...) {
    return internal_fault("_save_failure");
  }
}

// ---- envelopes --------------------------------------------------------------------

namespace {

constexpr uint8_t kEnvelopeVersion = 0xA5;
constexpr size_t kEnvelopeHead = 17;  // version, epoch, seq, tprev; the CRC-32 follows
constexpr size_t kPacketMin = 12;

bool is_full(uint8_t cmd) { return cmd == 63 || cmd == 64; }
bool is_diff(uint8_t cmd) { return cmd == 170 || cmd == 171; }

// value = d[key] for an int key; found false when absent. False with an
// exception set when the value is not an int up to limit.
template <class What>
bool dict_u32(PyObject* d, uint64_t key, What&& what, bool& found, uint32_t& value) {
  Ref k(g_api.Long_FromUnsignedLongLong(key));
  if (!k) return false;
  PyObject* v = g_api.Dict_GetItemWithError(d, k.get());  // borrowed
  found = v != nullptr;
  if (v == nullptr) return g_api.Err_Occurred() == nullptr;
  uint64_t got;
  if (!get_u64_named(v, what, UINT32_MAX, got)) return false;
  value = static_cast<uint32_t>(got);
  return true;
}

bool dict_set(PyObject* d, uint64_t key, uint64_t value) {
  Ref k(g_api.Long_FromUnsignedLongLong(key));
  Ref v(k ? g_api.Long_FromUnsignedLongLong(value) : nullptr);
  return v && g_api.Dict_SetItem(d, k.get(), v.get()) == 0;
}

}  // namespace

// _stamp_wrap(epoch, seqs, tids, aids, packets) -> list[bytes]: the sender
// chain's stamp and the envelope of each packet, in order, as SenderChain's
// stamp() and wrap() give them one at a time. seqs ({aid: last seq}) and
// tids ({aid: {tid: seq of its last state change}}) are the chain's state
// and are updated; a batch with any bad item (a type, a packet too short for
// its header, a diff or heartbeat with no state change to stamp against, a
// sequence number past 32 bits) raises and changes nothing.
PyObject* stamp_wrap_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_stamp_wrap", [&]() -> PyObject* {
    if (!check_args(nargs, 5, "_stamp_wrap")) return nullptr;
    uint64_t epoch;
    if (!get_u64(args[0], "epoch", UINT64_MAX, epoch)) return nullptr;
    PyObject* seqs = args[1];
    PyObject* tids = args[2];
    PyObject* aids = args[3];
    PyObject* packets = args[4];
    if (!PyDict_Check(seqs) || !PyDict_Check(tids)) {
      fail(*g_api.exc_type_error, "seqs and tids must be dicts");
      return nullptr;
    }
    if (!PyList_Check(aids) || !PyList_Check(packets)) {
      fail(*g_api.exc_type_error, "aids and packets must be lists");
      return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(aids);
    if (PyList_GET_SIZE(packets) != n) {
      fail(*g_api.exc_value_error, "aids and packets differ in length");
      return nullptr;
    }
    struct Stamp {
      uint32_t aid, seq, tprev;
    };
    std::vector<Stamp> stamps(static_cast<size_t>(n));
    // What this batch changes, applied to the dicts only once every item
    // is known to be good.
    std::unordered_map<uint32_t, uint32_t> seq_now;
    std::unordered_map<uint64_t, uint32_t> change_now;  // aid << 8 | tid -> seq
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto where = [i] { return "items[" + std::to_string(i) + "]: "; };
      uint64_t aid64;
      if (!get_u64_named(PyList_GET_ITEM(aids, i), [&] { return where() + "aid"; }, UINT32_MAX, aid64)) {
        return nullptr;
      }
      const uint32_t aid = static_cast<uint32_t>(aid64);
      PyObject* packet = PyList_GET_ITEM(packets, i);
      if (!PyBytes_Check(packet)) {
        fail(*g_api.exc_type_error, where() + "packet must be bytes, not " + Py_TYPE(packet)->tp_name);
        return nullptr;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(packet));
      const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(packet));
      if (len < kPacketMin || len < 4 * size_t{p[1]} + kPacketMin) {
        fail(*g_api.exc_value_error, where() + "packet too short for its header");
        return nullptr;
      }
      const uint8_t cmd = p[0];
      const uint8_t tid = p[4 * size_t{p[1]} + 2];
      uint32_t last = 0;
      if (auto it = seq_now.find(aid); it != seq_now.end()) {
        last = it->second;
      } else {
        bool found;
        if (!dict_u32(seqs, aid, [&] { return where() + "last sequence number"; }, found, last)) return nullptr;
      }
      if (last == UINT32_MAX) {
        fail(*g_api.exc_overflow_error, "sequence numbers of this epoch are used up; restart the sender");
        return nullptr;
      }
      const uint32_t seq = last + 1;
      const uint64_t key = uint64_t{aid} << 8 | tid;
      uint32_t tprev = 0;
      if (!is_full(cmd)) {
        bool found = false;
        if (auto it = change_now.find(key); it != change_now.end()) {
          tprev = it->second;
          found = true;
        } else {
          Ref k(g_api.Long_FromUnsignedLongLong(aid));
          if (!k) return nullptr;
          PyObject* inner = g_api.Dict_GetItemWithError(tids, k.get());
          if (inner == nullptr && g_api.Err_Occurred() != nullptr) return nullptr;
          if (inner != nullptr) {
            if (!PyDict_Check(inner)) {
              fail(*g_api.exc_type_error, where() + "the templates of a source must be a dict");
              return nullptr;
            }
            if (!dict_u32(inner, tid, [&] { return where() + "template's last change"; }, found, tprev)) return nullptr;
          }
        }
        if (!found) {
          fail(*g_api.exc_value_error, where() + "no state change of template " + std::to_string(tid) +
                                           " of source " + std::to_string(aid) + " to stamp a diff or heartbeat against");
          return nullptr;
        }
      }
      if (is_full(cmd) || is_diff(cmd)) {
        // Checked here, not when the change is recorded: nothing may change
        // once an item is found bad.
        Ref k(g_api.Long_FromUnsignedLongLong(aid));
        if (!k) return nullptr;
        PyObject* inner = g_api.Dict_GetItemWithError(tids, k.get());
        if (inner == nullptr && g_api.Err_Occurred() != nullptr) return nullptr;
        if (inner != nullptr && !PyDict_Check(inner)) {
          fail(*g_api.exc_type_error, where() + "the templates of a source must be a dict");
          return nullptr;
        }
        change_now[key] = seq;
      }
      seq_now[aid] = seq;
      stamps[static_cast<size_t>(i)] = {aid, seq, tprev};
    }

    Ref out(g_api.List_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* packet = PyList_GET_ITEM(packets, i);
      const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(packet));
      PyObject* b = g_api.Bytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kEnvelopeHead + 4 + len));
      if (b == nullptr) return nullptr;
      auto* e = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b));
      const Stamp& st = stamps[static_cast<size_t>(i)];
      e[0] = kEnvelopeVersion;
      for (int k = 0; k < 8; ++k) e[1 + k] = static_cast<uint8_t>(epoch >> (56 - 8 * k));
      for (int k = 0; k < 4; ++k) {
        e[9 + k] = static_cast<uint8_t>(st.seq >> (24 - 8 * k));
        e[13 + k] = static_cast<uint8_t>(st.tprev >> (24 - 8 * k));
      }
      std::memcpy(e + kEnvelopeHead + 4, PyBytes_AS_STRING(packet), len);
      const uint32_t crc = envelope_crc32(envelope_crc32(0, e, kEnvelopeHead), e + kEnvelopeHead + 4, len);
      for (int k = 0; k < 4; ++k) e[kEnvelopeHead + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
      PyList_SET_ITEM(out.get(), i, b);
    }
    for (const auto& [aid, seq] : seq_now) {
      if (!dict_set(seqs, aid, seq)) return nullptr;
    }
    for (const auto& [key, seq] : change_now) {
      Ref k(g_api.Long_FromUnsignedLongLong(key >> 8));
      if (!k) return nullptr;
      PyObject* inner = g_api.Dict_GetItemWithError(tids, k.get());
      if (inner == nullptr) {
        if (g_api.Err_Occurred() != nullptr) return nullptr;
        Ref fresh(g_api.Dict_New());
        if (!fresh || g_api.Dict_SetItem(tids, k.get(), fresh.get()) != 0) return nullptr;
        inner = fresh.get();  // tids holds it now
      }
      if (!dict_set(inner, key & 0xFFu, seq)) return nullptr;
    }
    return out.release();
  });
}

// _needs_full(tids, aids, packets) -> list[int]: the indices of the diffs
// and heartbeats among packets (b"" for none) whose template has no state
// change in tids ({aid: {tid: seq}}, the sender chain's): they cannot be
// stamped and must be made again as full packets. A packet too short for
// its header raises ValueError.
PyObject* needs_full_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_needs_full", [&]() -> PyObject* {
    if (!check_args(nargs, 3, "_needs_full")) return nullptr;
    PyObject* tids = args[0];
    PyObject* aids = args[1];
    PyObject* packets = args[2];
    if (!PyDict_Check(tids) || !PyList_Check(aids) || !PyList_Check(packets)) {
      fail(*g_api.exc_type_error, "tids must be a dict, aids and packets lists");
      return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(aids);
    if (PyList_GET_SIZE(packets) != n) {
      fail(*g_api.exc_value_error, "aids and packets differ in length");
      return nullptr;
    }
    Ref out(g_api.List_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GET_SIZE(aids) != n || PyList_GET_SIZE(packets) != n) {
        fail(*g_api.exc_value_error, "aids or packets changed while read");
        return nullptr;
      }
      PyObject* packet = PyList_GET_ITEM(packets, i);
      if (!PyBytes_Check(packet)) {
        fail(*g_api.exc_type_error, "items[" + std::to_string(i) + "]: packet must be bytes");
        return nullptr;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(packet));
      const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(packet));
      if (len == 0) continue;
      if (len < kPacketMin || len < 4 * size_t{p[1]} + kPacketMin) {
        fail(*g_api.exc_value_error, "items[" + std::to_string(i) + "]: packet too short for its header");
        return nullptr;
      }
      if (is_full(p[0])) continue;
      // A lookup may run Python code (an odd key's __eq__): nothing read
      // from the packet or borrowed is used after one without a reference.
      Ref tid(g_api.Long_FromUnsignedLongLong(p[4 * size_t{p[1]} + 2]));
      Ref aid(incref(PyList_GET_ITEM(aids, i)));
      if (!tid) return nullptr;
      Ref inner(g_api.Dict_GetItemWithError(tids, aid.get()));
      if (!inner && g_api.Err_Occurred() != nullptr) return nullptr;
      if (inner) incref(inner.get());  // borrowed: held while looked into
      bool known = false;
      if (inner) {
        if (!PyDict_Check(inner.get())) {
          fail(*g_api.exc_type_error, "the templates of a source must be a dict");
          return nullptr;
        }
        known = g_api.Dict_GetItemWithError(inner.get(), tid.get()) != nullptr;
        if (!known && g_api.Err_Occurred() != nullptr) return nullptr;
      }
      if (!known) {
        Ref index(g_api.Long_FromLongLong(i));
        if (!index || g_api.List_Append(out.get(), index.get()) != 0) return nullptr;
      }
    }
    return out.release();
  });
}

namespace {

void resp_bulk(std::string& out, std::string_view s) {
  out += '$';
  out += std::to_string(s.size());
  out += "\r\n";
  out += s;
  out += "\r\n";
}

}  // namespace

// _pack_entries(keys, messages, aids, claimed, most) -> (commands, entries,
// new_text, all_text, new, all): a publish's XADD commands in the broker's wire form,
// built here because a client packs each argument at a cost per argument.
// Messages go to their key's stream in order, `most` envelopes an entry
// (field "b": 4-byte big-endian length + envelope, repeated), or one per
// entry (field "m") when `most` is 0; keys take their turn by first
// appearance. `all` lists every source of the publish once, in order, and
// `new` those not in `claimed` (a dict); the texts name them the same,
// separated by spaces. An aid below 0 is a message of no source.
PyObject* pack_entries_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_pack_entries", [&]() -> PyObject* {
    if (!check_args(nargs, 5, "_pack_entries")) return nullptr;
    PyObject* keys = args[0];
    PyObject* messages = args[1];
    PyObject* aids = args[2];
    PyObject* claimed = args[3];
    uint64_t most;
    if (!get_u64(args[4], "most", UINT32_MAX, most)) return nullptr;
    if (!PyList_Check(keys) || !PyList_Check(messages) || !PyList_Check(aids) || !PyDict_Check(claimed)) {
      fail(*g_api.exc_type_error, "keys, messages and aids must be lists, claimed a dict");
      return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(keys);
    if (PyList_GET_SIZE(messages) != n || PyList_GET_SIZE(aids) != n) {
      fail(*g_api.exc_value_error, "keys, messages and aids differ in length");
      return nullptr;
    }
    // Messages by key, keys in order of first appearance.
    std::vector<std::string_view> key_names;
    std::unordered_map<std::string_view, size_t> key_index;
    std::vector<std::vector<std::string_view>> by_key;
    std::string fresh_text, every_text;
    Ref fresh(g_api.List_New(0));
    Ref every(g_api.List_New(0));
    if (!fresh || !every) return nullptr;
    std::unordered_set<uint64_t> seen;
    // The views below point into these objects, held here: a lookup in
    // `claimed` may run Python code that changes the lists.
    struct Held {
      std::vector<PyObject*> objects;
      ~Held() {
        for (PyObject* o : objects) decref(o);
      }
      PyObject* hold(PyObject* o) {
        objects.push_back(incref(o));
        return o;
      }
    } held;
    held.objects.reserve(3 * static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GET_SIZE(keys) != n || PyList_GET_SIZE(messages) != n || PyList_GET_SIZE(aids) != n) {
        fail(*g_api.exc_value_error, "keys, messages or aids changed while read");
        return nullptr;
      }
      PyObject* key = held.hold(PyList_GET_ITEM(keys, i));
      PyObject* message = held.hold(PyList_GET_ITEM(messages, i));
      PyObject* aid = held.hold(PyList_GET_ITEM(aids, i));
      if (!PyUnicode_Check(key) || !PyBytes_Check(message) || !is_int(aid)) {
        fail(*g_api.exc_type_error, "items[" + std::to_string(i) + "]: a key is str, a message bytes, an aid int");
        return nullptr;
      }
      Py_ssize_t klen;
      const char* k = g_api.Unicode_AsUTF8AndSize(key, &klen);
      if (k == nullptr) return nullptr;
      const std::string_view name(k, static_cast<size_t>(klen));
      auto [at, added] = key_index.try_emplace(name, key_names.size());
      if (added) {
        key_names.push_back(name);
        by_key.emplace_back();
      }
      by_key[at->second].emplace_back(PyBytes_AS_STRING(message), static_cast<size_t>(PyBytes_GET_SIZE(message)));
      const uint64_t a = g_api.Long_AsUnsignedLongLong(aid);
      if (a == static_cast<unsigned long long>(-1) && g_api.Err_Occurred() != nullptr) {
        g_api.Err_Clear();  // below 0 (or past 64 bits): no source
        continue;
      }
      if (!seen.insert(a).second) continue;
      PyObject* known = g_api.Dict_GetItemWithError(claimed, aid);
      if (known == nullptr && g_api.Err_Occurred() != nullptr) return nullptr;
      const std::string number = std::to_string(a);
      if (known == nullptr) {
        if (!fresh_text.empty()) fresh_text += ' ';
        fresh_text += number;
        if (g_api.List_Append(fresh.get(), aid) != 0) return nullptr;
      }
      if (!every_text.empty()) every_text += ' ';
      every_text += number;
      if (g_api.List_Append(every.get(), aid) != 0) return nullptr;
    }
    std::string out;
    size_t entries = 0;
    for (size_t g = 0; g < key_names.size(); ++g) {
      const std::vector<std::string_view>& group = by_key[g];
      const size_t step = most == 0 ? 1 : static_cast<size_t>(most);
      for (size_t at = 0; at < group.size(); at += step) {
        const size_t end = std::min(group.size(), at + step);
        out += "*5\r\n$4\r\nXADD\r\n";
        resp_bulk(out, key_names[g]);
        out += "$1\r\n*\r\n";
        if (most == 0) {
          out += "$1\r\nm\r\n";
          resp_bulk(out, group[at]);
        } else {
          size_t len = 0;
          for (size_t j = at; j < end; ++j) len += 4 + group[j].size();
          out += "$1\r\nb\r\n$";
          out += std::to_string(len);
          out += "\r\n";
          for (size_t j = at; j < end; ++j) {
            if (group[j].size() > UINT32_MAX) {
              fail(*g_api.exc_value_error, "a message too long for an entry");
              return nullptr;
            }
            put_u32(out, static_cast<uint32_t>(group[j].size()));
            out += group[j];
          }
          out += "\r\n";
        }
        ++entries;
      }
    }
    Ref commands(g_api.Bytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    Ref count(g_api.Long_FromUnsignedLongLong(entries));
    Ref fresh_bytes(g_api.Bytes_FromStringAndSize(fresh_text.data(), static_cast<Py_ssize_t>(fresh_text.size())));
    Ref every_bytes(g_api.Bytes_FromStringAndSize(every_text.data(), static_cast<Py_ssize_t>(every_text.size())));
    Ref t(g_api.Tuple_New(6));
    if (!commands || !count || !fresh_bytes || !every_bytes || !t) return nullptr;
    PyTuple_SET_ITEM(t.get(), 0, commands.release());
    PyTuple_SET_ITEM(t.get(), 1, count.release());
    PyTuple_SET_ITEM(t.get(), 2, fresh_bytes.release());
    PyTuple_SET_ITEM(t.get(), 3, every_bytes.release());
    PyTuple_SET_ITEM(t.get(), 4, fresh.release());
    PyTuple_SET_ITEM(t.get(), 5, every.release());
    return t.release();
  });
}

void send_forget_interpreter() noexcept {
  g_fact.type = nullptr;
  g_reading.type = nullptr;
  for (Shape* s : {&g_fact, &g_reading}) {
    for (Field& f : s->fields) {
      f.interned = nullptr;
      f.offset = -1;
    }
  }
}

}  // namespace bc::python
