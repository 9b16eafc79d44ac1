// The bridge to the Python C API, shared by the module's parts: this
// bridge (bridge.cpp: the API table, the module and its entry point), the
// send marshaller (send.cpp: Fact objects to binary facts and batches), the
// sender's JSON line reader (read_facts.cpp: input lines to binary facts),
// the receive builder (receive.cpp: packets to dicts or JSON text, and a
// source's templates as a registry document) and the envelope reader
// (envelope.cpp: a batch's envelopes taken apart).
//
// A C host must be able to load this same file without any Python in the
// process, so nothing here may leave an undefined Python symbol for the dynamic
// linker: data symbols such as PyExc_ImportError would be bound at load time
// even under lazy binding. Python.h is used for its types and inline struct
// layout only; every API function, type and exception object is looked up with
// dlsym(RTLD_DEFAULT, ...) on the first import, when the interpreter's symbols
// are known to be present. References are counted as the interpreter counts
// them, immortal objects included: Py_INCREF from its headers (inline, and
// the receive builder takes several references a member), and its Py_DecRef,
// since Py_DECREF would name _Py_Dealloc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace bc::python {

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
  PyObject* (*Dict_GetItemWithError)(PyObject*, PyObject*);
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
  void (*DecRef)(PyObject*);
  PyObject** exc_import_error;
  PyObject** exc_base_exception;
  PyObject** exc_type_error;
  PyObject** exc_value_error;
  PyObject** exc_overflow_error;
  PyTypeObject* float_type;
  PyTypeObject* bool_type;
  PyObject* none;
  PyObject* true_;
  PyObject* false_;
};

// Filled on the first import; nothing below may run before that.
extern PythonApi g_api;
// The exception an internal fault (a C++ exception) becomes.
extern PyObject* g_internal_fault;

inline PyObject* incref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

inline void decref(PyObject* o) {
  if (o != nullptr) g_api.DecRef(o);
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

// Sets a Python exception; false, for `return fail(...)`.
bool fail(PyObject* type, const std::string& message);
// The internal-fault exception for a C++ exception in `function`; null.
PyObject* internal_fault(const char* function);

// Runs an entry point's body: no C++ exception may unwind into the
// interpreter, so running out of memory becomes MemoryError and anything
// else the module's internal fault, naming the function.
template <class Body>
PyObject* shielded(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return g_api.Err_NoMemory();
  } catch (...) {
    return internal_fault(function);
  }
}

inline bool is_int(PyObject* o) { return PyLong_Check(o) && Py_TYPE(o) != g_api.bool_type; }
inline bool is_float(PyObject* o) {
  return Py_TYPE(o) == g_api.float_type || g_api.Type_IsSubtype(Py_TYPE(o), g_api.float_type);
}

// Argument checks of the module's functions; false with TypeError or
// ValueError set.
bool check_args(Py_ssize_t nargs, Py_ssize_t want, const char* name);
bool get_u64(PyObject* o, const char* name, uint64_t limit, uint64_t& v);
// The bytes of a bytes object, or a copy of any other buffer.
bool bytes_view(PyObject* o, std::string_view& view, std::string& copy);

// Runs f with the GIL released; the GIL is taken back however f ends.
template <class F>
void without_gil(F&& f) {
  struct Restore {
    PyThreadState* ts;
    ~Restore() { g_api.Eval_RestoreThread(ts); }
  } restore{g_api.Eval_SaveThread()};
  f();
}

// The module's functions, METH_FASTCALL. The send marshaller's:
PyObject* bind_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* fact_bytes_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* compress_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* send_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* save_failure_py(PyObject*, PyObject*);
PyObject* stamp_wrap_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* pack_entries_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* needs_full_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// The JSON line reader's (read_facts.cpp):
PyObject* read_facts_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// The receive builder's:
PyObject* receive_many_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* receive_json_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// The envelope reader's:
PyObject* unwrap_many_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* crc32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* export_source_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* import_source_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// The divisor a receive call scales values by: a number, finite and above 0
// (else a Python error is set and false returned).
bool get_divisor(PyObject* o, double& divisor);

// The receive builder's road for the partition guard: packets decoded in
// order (copied first; the library runs without the GIL). Per packet: kJson
// with its fact's compact JSON text appended to texts (ending at
// text_ends[i]), kDict with the fact object in dicts[i] (owned: a text that
// is not valid UTF-8), kFailed for a packet the library refused or a text
// longer than cap. False, with a Python error set, when an object could not
// be made.
enum class Decoded { kJson, kDict, kFailed };
bool decode_json(uint64_t ctx, const std::string& root, double divisor, size_t cap,
                 const std::vector<std::string_view>& packets, std::vector<Decoded>& how, std::string& texts,
                 std::vector<size_t>& text_ends, std::vector<PyObject*>& dicts);
// The envelope reader's, for the guard: 0 with the fields set, or 1 (too
// short), 2 (damaged) as _unwrap_many answers.
struct Unwrapped {
  uint64_t epoch, seq, tprev, aid;
  std::string_view packet;
  unsigned cmd, tid;
  bool legacy;
};
int unwrap_envelope(std::string_view m, Unwrapped& u);
// The partition guard's (guard.cpp):
PyObject* guard_new_py(PyObject*, PyObject*);
PyObject* guard_free_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* guard_load_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* guard_state_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* guard_records_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* guard_wire_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* guard_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// After the interpreter ended: forget the objects it owned (no reference may
// be dropped then), so that an interpreter started later begins afresh.
void send_forget_interpreter() noexcept;
void receive_forget_interpreter() noexcept;

}  // namespace bc::python
