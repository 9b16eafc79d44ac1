// The Python face of the library: module brindlecrest_tkcore with abi_info_py()
// and the private batch functions of the brindlecrest.tkcore package.
//
// A C host must be able to load this same file without any Python in the
// process, so nothing here may leave an undefined Python symbol for the dynamic
// linker: data symbols such as PyExc_ImportError would be bound at load time
// even under lazy binding. Python.h is used for its types and inline struct
// layout only; every API function, type and exception object is looked up with
// dlsym(RTLD_DEFAULT, ...) on the first import, when the interpreter's symbols
// are known to be present.
//
// The private functions (names starting with '_') do the per-fact work of the
// package natively: binary facts are written straight from Fact objects, a
// whole batch goes to the library in one call with the GIL released, and
// decoded answers become dicts without a JSON round trip through Python. They
// only reach the library through its C exports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <structmember.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecrest_tkcore.h"
#include "service/fact_object.hpp"
#include "service/packet_receive.hpp"
#include "service/scratch.hpp"

namespace {

namespace service = bc::service;

// Names the binding layer: the raw C API resolved through dlsym.
constexpr char kAbiInfo[] = "brindlecrest_tkcore c-api+dlpy";
static_assert(sizeof kAbiInfo - 1 == 30);

struct PythonApi {
  PyObject* (*Module_Create2)(PyModuleDef*, int);
  PyObject* (*CFunction_NewEx)(PyMethodDef*, PyObject*, PyObject*);
  PyObject* (*Unicode_FromString)(const char*);
  PyObject* (*Unicode_FromStringAndSize)(const char*, Py_ssize_t);
  PyObject* (*Unicode_InternFromString)(const char*);
  PyObject* (*Unicode_DecodeUTF8)(const char*, Py_ssize_t, const char*);
  const char* (*Unicode_AsUTF8AndSize)(PyObject*, Py_ssize_t*);
  int (*Object_SetAttrString)(PyObject*, const char*, PyObject*);
  PyObject* (*Object_GetAttr)(PyObject*, PyObject*);
  int (*Object_GetBuffer)(PyObject*, Py_buffer*, int);
  void (*Buffer_Release)(Py_buffer*);
  PyObject* (*List_New)(Py_ssize_t);
  int (*List_Append)(PyObject*, PyObject*);
  PyObject* (*Tuple_New)(Py_ssize_t);
  PyObject* (*Dict_New)();
  PyObject* (*Dict_NewPresized)(Py_ssize_t);  // optional: private to CPython
  int (*Dict_SetItem)(PyObject*, PyObject*, PyObject*);
  PyObject* (*Bytes_FromStringAndSize)(const char*, Py_ssize_t);
  PyObject* (*Float_FromDouble)(double);
  PyObject* (*Long_FromLongLong)(long long);
  PyObject* (*Long_FromUnsignedLongLong)(unsigned long long);
  unsigned long long (*Long_AsUnsignedLongLong)(PyObject*);
  double (*Long_AsDouble)(PyObject*);
  int (*Type_IsSubtype)(PyTypeObject*, PyTypeObject*);
  PyThreadState* (*Eval_SaveThread)();
  void (*Eval_RestoreThread)(PyThreadState*);
  void (*Err_SetString)(PyObject*, const char*);
  PyObject* (*Err_Occurred)();
  void (*Err_Clear)();
  PyObject* (*Err_NoMemory)();
  PyObject* (*Err_NewException)(const char*, PyObject*, PyObject*);
  PyInterpreterState* (*InterpreterState_Get)();
  int (*AtExit)(void (*)());
  void (*Dealloc)(PyObject*);
  PyObject** exc_import_error;
  PyObject** exc_base_exception;
  PyObject** exc_type_error;
  PyObject** exc_value_error;
  PyTypeObject* float_type;
  PyTypeObject* bool_type;
  PyObject* none;
  PyObject* true_;
  PyObject* false_;
};

PythonApi g_api;
bool g_api_ready = false;
PyInterpreterState* g_owner = nullptr;
PyObject* g_module = nullptr;
PyObject* g_internal_fault = nullptr;

template <class T>
bool resolve(T& slot, const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  slot = reinterpret_cast<T>(p);
  return p != nullptr;
}

bool resolve_api() {
  if (g_api_ready) return true;
  PythonApi a{};
  const bool ok =
      resolve(a.Module_Create2, "PyModule_Create2") && resolve(a.CFunction_NewEx, "PyCFunction_NewEx") &&
      resolve(a.Unicode_FromString, "PyUnicode_FromString") &&
      resolve(a.Unicode_FromStringAndSize, "PyUnicode_FromStringAndSize") &&
      resolve(a.Unicode_InternFromString, "PyUnicode_InternFromString") &&
      resolve(a.Unicode_DecodeUTF8, "PyUnicode_DecodeUTF8") &&
      resolve(a.Unicode_AsUTF8AndSize, "PyUnicode_AsUTF8AndSize") &&
      resolve(a.Object_SetAttrString, "PyObject_SetAttrString") && resolve(a.Object_GetAttr, "PyObject_GetAttr") &&
      resolve(a.Object_GetBuffer, "PyObject_GetBuffer") && resolve(a.Buffer_Release, "PyBuffer_Release") &&
      resolve(a.List_New, "PyList_New") && resolve(a.List_Append, "PyList_Append") &&
      resolve(a.Tuple_New, "PyTuple_New") && resolve(a.Dict_New, "PyDict_New") &&
      resolve(a.Dict_SetItem, "PyDict_SetItem") && resolve(a.Bytes_FromStringAndSize, "PyBytes_FromStringAndSize") &&
      resolve(a.Float_FromDouble, "PyFloat_FromDouble") && resolve(a.Long_FromLongLong, "PyLong_FromLongLong") &&
      resolve(a.Long_FromUnsignedLongLong, "PyLong_FromUnsignedLongLong") &&
      resolve(a.Long_AsUnsignedLongLong, "PyLong_AsUnsignedLongLong") &&
      resolve(a.Long_AsDouble, "PyLong_AsDouble") && resolve(a.Type_IsSubtype, "PyType_IsSubtype") &&
      resolve(a.Eval_SaveThread, "PyEval_SaveThread") && resolve(a.Eval_RestoreThread, "PyEval_RestoreThread") &&
      resolve(a.Err_SetString, "PyErr_SetString") && resolve(a.Err_Occurred, "PyErr_Occurred") &&
      resolve(a.Err_Clear, "PyErr_Clear") && resolve(a.Err_NoMemory, "PyErr_NoMemory") &&
      resolve(a.Err_NewException, "PyErr_NewException") &&
      resolve(a.InterpreterState_Get, "PyInterpreterState_Get") && resolve(a.AtExit, "Py_AtExit") &&
      resolve(a.Dealloc, "_Py_Dealloc") && resolve(a.exc_import_error, "PyExc_ImportError") &&
      resolve(a.exc_base_exception, "PyExc_BaseException") && resolve(a.exc_type_error, "PyExc_TypeError") &&
      resolve(a.exc_value_error, "PyExc_ValueError") && resolve(a.float_type, "PyFloat_Type") &&
      resolve(a.bool_type, "PyBool_Type") && resolve(a.none, "_Py_NoneStruct") &&
      resolve(a.true_, "_Py_TrueStruct") && resolve(a.false_, "_Py_FalseStruct");
  if (!ok) return false;
  resolve(a.Dict_NewPresized, "_PyDict_NewPresized");
  g_api = a;
  g_api_ready = true;
  return true;
}

// Py_DECREF would reference _Py_Dealloc directly; this goes through the table.
void decref(PyObject* o) {
  if (o != nullptr && --o->ob_refcnt == 0) g_api.Dealloc(o);
}

PyObject* incref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

// An owned reference, dropped at the end of its scope.
class Ref {
 public:
  explicit Ref(PyObject* o = nullptr) noexcept : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { decref(o_); }
  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_;
};

bool fail(PyObject* type, const std::string& message) {
  g_api.Err_SetString(type, message.c_str());
  return false;
}

bool is_int(PyObject* o) {
  return PyLong_Check(o) && Py_TYPE(o) != g_api.bool_type;
}

bool is_float(PyObject* o) {
  return Py_TYPE(o) == g_api.float_type || g_api.Type_IsSubtype(Py_TYPE(o), g_api.float_type);
}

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

bool get_u64(PyObject* o, const char* name, uint64_t limit, uint64_t& v) {
  if (!is_int(o)) return fail(*g_api.exc_type_error, std::string(name) + " must be int, not " + Py_TYPE(o)->tp_name);
  v = g_api.Long_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && g_api.Err_Occurred() != nullptr) {
    g_api.Err_Clear();
    return fail(*g_api.exc_value_error, std::string(name) + " is out of range");
  }
  if (v > limit) return fail(*g_api.exc_value_error, std::string(name) + " is out of range");
  return true;
}

bool bytes_view(PyObject* o, std::string_view& view, std::string& copy) {
  if (PyBytes_Check(o)) {
    view = std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  Py_buffer b;
  if (g_api.Object_GetBuffer(o, &b, PyBUF_SIMPLE) != 0) return false;
  copy.assign(static_cast<const char*>(b.buf), static_cast<size_t>(b.len));
  g_api.Buffer_Release(&b);
  view = copy;
  return true;
}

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

// Runs f with the GIL released; the GIL is taken back however f ends.
template <class F>
void without_gil(F&& f) {
  struct Restore {
    PyThreadState* ts;
    ~Restore() { g_api.Eval_RestoreThread(ts); }
  } restore{g_api.Eval_SaveThread()};
  f();
}

bool check_args(Py_ssize_t nargs, Py_ssize_t want, const char* name) {
  if (nargs == want) return true;
  return fail(*g_api.exc_type_error, std::string(name) + " takes " + std::to_string(want) + " arguments");
}

// _bind(Fact, Reading): the classes whose objects the functions below read.
PyObject* bind_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 2, "_bind") || !shape_bind(g_fact, args[0]) || !shape_bind(g_reading, args[1])) {
      return nullptr;
    }
    return incref(g_api.none);
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in _bind");
    return nullptr;
  }
}

// _fact_bytes(fact) -> bytes: the binary fact, any number as it is.
PyObject* fact_bytes_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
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
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in _fact_bytes");
    return nullptr;
  }
}

// _compress(handle, fact, scale, longest_alias) -> str | None (None: the
// library could not convert it).
PyObject* compress_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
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
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in _compress");
    return nullptr;
  }
}

// _send_batch(handle, ctx_id, root, items, force_full, scale, longest_alias)
// -> list[bytes | int] | int. items is a list of (aid, Fact); every item is
// read and checked before the library sees any, so a bad one changes nothing.
// An int in the list is the errno of a registry save that failed for that
// item's source (nothing was sent for it); an int result is the library's
// non-positive answer.
PyObject* send_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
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
      const std::string where = "items[" + std::to_string(i) + "]: ";
      PyObject* o = item.get();
      const bool pair = (PyTuple_Check(o) || PyList_Check(o)) && Py_SIZE(o) == 2;
      if (!pair) {
        fail(*g_api.exc_type_error, where + "an item is a pair (aid, fact)");
        return nullptr;
      }
      PyObject* aid_obj = PyTuple_Check(o) ? PyTuple_GET_ITEM(o, 0) : PyList_GET_ITEM(o, 0);
      Ref fact(incref(PyTuple_Check(o) ? PyTuple_GET_ITEM(o, 1) : PyList_GET_ITEM(o, 1)));
      uint64_t aid;
      if (!get_u64(aid_obj, (where + "aid").c_str(), UINT32_MAX, aid)) return nullptr;
      if (!is_instance(fact.get(), g_fact)) {
        fail(*g_api.exc_type_error,
             where + "fact must be Fact, not " + Py_TYPE(fact.get())->tp_name);
        return nullptr;
      }
      put_u32(request, static_cast<uint32_t>(aid));
      item_aids.push_back(static_cast<uint32_t>(aid));
      request.push_back(strategy);
      const size_t length_at = request.size();
      put_u32(request, 0);
      size_t text_bound = 0;
      if (!writer.write(fact.get(), text_bound)) return nullptr;
      const size_t fact_len = request.size() - length_at - 4;
      if (fact_len >= kAbsent) {
        fail(*g_api.exc_value_error, where + "the fact is too long");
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
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in _send_batch");
    return nullptr;
  }
}

// ---- packets to dicts -------------------------------------------------------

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
    order_.resize(r.count);
    for (size_t i = 0; i < r.count; ++i) order_[i] = i;
    if (r.count >= 10) {
      std::sort(order_.begin(), order_.end(),
                [](size_t a, size_t b) { return std::to_string(a + 1) + "_" < std::to_string(b + 1) + "_"; });
    }
    for (size_t i : order_) {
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

 private:
  PyObject* str(Span sp) const { return cached_text(text_.data() + sp.at, sp.len); }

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

// _receive_many(ctx_id, root, packets, max_text_bytes, divisor) -> (list, errors).
// Each entry is the fact object of its packet, or an error entry (a tuple of
// the library's error text and the packet meta) for a packet that failed; a
// text fact longer than max_text_bytes gives "answer_too_large".
PyObject* receive_many_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 5, "_receive_many")) return nullptr;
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
    const double divisor = is_float(args[4]) ? PyFloat_AS_DOUBLE(args[4]) : 10000.0;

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
    without_gil([&] {
      service::Scratch& scratch = service::thread_scratch();
      const std::optional<std::string_view> registry =
          root.empty() ? std::nullopt : std::optional<std::string_view>(root);
      size_t start = 0;
      for (size_t i = 0; i < ends.size(); ++i) {
        size_t text_bytes = 0;
        Received& r = got[i];
        r.outcome = service::packet_receive(ctx, registry, std::string_view(arena).substr(start, ends[i] - start),
                                            scratch, r.meta, text_bytes);
        start = ends[i];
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

    Ref list(g_api.List_New(static_cast<Py_ssize_t>(got.size())));
    if (!list) return nullptr;
    long long errors = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const Received& r = got[i];
      PyObject* entry;
      if (r.outcome == service::PacketOutcome::Ok && !r.too_large) {
        entry = builder.fact_dict(r);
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
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in _receive_many");
    return nullptr;
  }
}

PyObject* abi_info_py(PyObject*, PyObject*) {
  try {
    return g_api.Unicode_FromStringAndSize(kAbiInfo, sizeof kAbiInfo - 1);
  } catch (...) {
    g_api.Err_SetString(g_internal_fault, "brindlecrest_tkcore: internal fault in abi_info_py");
    return nullptr;
  }
}

PyMethodDef g_abi_info_def = {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"};

// Private: used by the brindlecrest.tkcore package only.
PyMethodDef g_private_defs[] = {
    {"_bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_py)), METH_FASTCALL, nullptr},
    {"_fact_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fact_bytes_py)), METH_FASTCALL,
     nullptr},
    {"_compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress_py)), METH_FASTCALL, nullptr},
    {"_send_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send_batch_py)), METH_FASTCALL,
     nullptr},
    {"_receive_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_many_py)), METH_FASTCALL,
     nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "brindlecrest_tkcore", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = g_api.Unicode_FromString("brindlecrest_tkcore");
  PyObject* fn = name ? g_api.CFunction_NewEx(def, module, name) : nullptr;
  decref(name);
  const bool ok = fn != nullptr && g_api.Object_SetAttrString(module, def->ml_name, fn) == 0;
  decref(fn);
  return ok;
}

PyObject* create_module() {
  PyObject* module = g_api.Module_Create2(&g_module_def, PYTHON_API_VERSION);
  if (module == nullptr) return nullptr;
  bool ok = add_function(module, &g_abi_info_def);
  for (PyMethodDef& def : g_private_defs) ok = ok && add_function(module, &def);
  PyObject* all = ok ? g_api.List_New(0) : nullptr;
  PyObject* fn_name = all ? g_api.Unicode_FromString("abi_info_py") : nullptr;
  ok = fn_name && g_api.List_Append(all, fn_name) == 0 && g_api.Object_SetAttrString(module, "__all__", all) == 0;
  decref(fn_name);
  decref(all);
  if (!ok) {
    decref(module);
    return nullptr;
  }
  if (g_internal_fault == nullptr) {
    g_internal_fault = g_api.Err_NewException("brindlecrest_tkcore.InternalFault", *g_api.exc_base_exception, nullptr);
    if (g_internal_fault == nullptr) {
      decref(module);
      return nullptr;
    }
  }
  return module;
}

// Runs at the very end of Py_FinalizeEx(), once the interpreter is gone: the
// module, exception, class and key objects went with it (no reference may be
// dropped now), so an interpreter started later gets a module of its own.
void forget_interpreter() {
  g_owner = nullptr;
  g_module = nullptr;
  g_internal_fault = nullptr;
  g_fact.type = nullptr;
  g_reading.type = nullptr;
  for (Shape* s : {&g_fact, &g_reading}) {
    for (Field& f : s->fields) {
      f.interned = nullptr;
      f.offset = -1;
    }
  }
  delete g_keys;
  g_keys = nullptr;
  delete g_texts;
  g_texts = nullptr;
}

}  // namespace

extern "C" BC_API PyObject* PyInit_brindlecrest_tkcore() {
  if (!resolve_api()) return nullptr;
  PyInterpreterState* interp = g_api.InterpreterState_Get();
  if (g_owner != nullptr && g_owner != interp) {
    g_api.Err_SetString(*g_api.exc_import_error, "brindlecrest_tkcore does not support sub-interpreters");
    return nullptr;
  }
  if (g_module == nullptr) {
    g_module = create_module();
    if (g_module == nullptr) return nullptr;
    if (g_api.AtExit(forget_interpreter) != 0) {
      // Without the hook a restarted interpreter would get a dead module.
      decref(g_module);
      g_module = nullptr;
      g_api.Err_SetString(*g_api.exc_import_error, "brindlecrest_tkcore: no room for a finalization hook");
      return nullptr;
    }
  }
  g_owner = interp;
  Py_INCREF(g_module);
  return g_module;
}
