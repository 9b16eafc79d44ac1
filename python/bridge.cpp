// The module brindlecrest_tkcore: its entry point, the Python C API it
// resolves at import, and the helpers the send marshaller (send.cpp), the
// receive builder (receive.cpp) and the envelope reader (envelope.cpp) share. The public function is abi_info_py();
// the private ones (names starting with '_') do the per-fact work of the
// brindlecrest.tkcore package and reach the library only through its C
// exports. See bridge.hpp for why every API function comes through dlsym.
#include "python/bridge.hpp"

#include <dlfcn.h>

#include <cstdio>

#include "brindlecrest_tkcore.h"

namespace bc::python {

// The API table every helper calls through. It stays zeroed until the first import copies in a
// complete set of lookups, so any call made before that would go through a null pointer.
PythonApi g_api;
// Created once per interpreter in create_module and reused by each later module creation.
// forget_interpreter resets it to null without dropping it, because the interpreter that owned it
// is already gone.
PyObject* g_internal_fault = nullptr;

// Sets the exception and returns false, so a check can end with `return fail(...)`; the caller
// then returns null to Python.
bool fail(PyObject* type, const std::string& message) {
  g_api.Err_SetString(type, message.c_str());
  return false;
}

// The fixed 96-byte buffer and snprintf build the message without touching the heap, truncating a
// long function name. The null return lets an entry point end with `return internal_fault(...)`.
PyObject* internal_fault(const char* function) {
  // Without allocating: the fault may be a lack of memory.
  char text[96];
  std::snprintf(text, sizeof text, "brindlecrest_tkcore: internal fault in %s", function);
  g_api.Err_SetString(g_internal_fault, text);
  return nullptr;
}

// The message names the function and the expected count, for example "_bind takes 3 arguments"
// when want is 3 and nargs is anything else.
bool check_args(Py_ssize_t nargs, Py_ssize_t want, const char* name) {
  if (nargs == want) return true;
  return fail(*g_api.exc_type_error, std::string(name) + " takes " + std::to_string(want) + " arguments");
}

// is_int rejects bool, so True never counts as 1. Negative values, and values above 2**64-1, make
// the conversion fail with an error set. That error is cleared and replaced by ValueError, as is
// any value over limit. The limit is inclusive: with limit 255, 255 passes and 256 fails.
bool get_u64(PyObject* o, const char* name, uint64_t limit, uint64_t& v) {
  if (!is_int(o)) return fail(*g_api.exc_type_error, std::string(name) + " must be int, not " + Py_TYPE(o)->tp_name);
  v = g_api.Long_AsUnsignedLongLong(o);
  // The -1 sentinel alone is ambiguous, because 2**64-1 converts to the same bits. Only a pending
  // error marks a real failure.
  if (v == static_cast<unsigned long long>(-1) && g_api.Err_Occurred() != nullptr) {
    g_api.Err_Clear();
    return fail(*g_api.exc_value_error, std::string(name) + " is out of range");
  }
  if (v > limit) return fail(*g_api.exc_value_error, std::string(name) + " is out of range");
  return true;
}

// A bytes object is viewed in place, so the view is valid only while o lives. Any other buffer is
// copied into copy before it is released, so copy must outlive view. When o has no buffer
// interface, false returns with the buffer call's error still set.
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

namespace {

// Names the binding layer: the raw C API resolved through dlsym.
constexpr char kAbiInfo[] = "brindlecrest_tkcore c-api+dlpy";
// sizeof counts the terminating NUL, hence the minus one. The assert pins the length that
// abi_info_py passes.
static_assert(sizeof kAbiInfo - 1 == 30);

// Once true, later imports skip every dlsym lookup.
bool g_api_ready = false;
// The interpreter that last imported the module; any other interpreter importing while this is set
// is refused.
PyInterpreterState* g_owner = nullptr;
// The single module object, holding one reference of this file's own.
PyObject* g_module = nullptr;

// The slot is written even when the lookup fails. A data symbol such as PyExc_TypeError resolves
// to the address of its pointer variable, which is why those fields are PyObject** and are
// dereferenced at each use.
template <class T>
bool resolve(T& slot, const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  slot = reinterpret_cast<T>(p);
  return p != nullptr;
}

// The lookups fill a local copy, so a missing name leaves g_api and g_api_ready untouched. The &&
// chain stops at the first name not found. No Python error is set on failure, since the error
// functions may be among the missing.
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
      resolve(a.Dict_SetItem, "PyDict_SetItem") && resolve(a.Dict_GetItemWithError, "PyDict_GetItemWithError") && resolve(a.Bytes_FromStringAndSize, "PyBytes_FromStringAndSize") &&
      resolve(a.Float_FromDouble, "PyFloat_FromDouble") && resolve(a.Long_FromLongLong, "PyLong_FromLongLong") &&
      resolve(a.Long_FromUnsignedLongLong, "PyLong_FromUnsignedLongLong") &&
      resolve(a.Long_AsUnsignedLongLong, "PyLong_AsUnsignedLongLong") &&
      resolve(a.Long_AsDouble, "PyLong_AsDouble") && resolve(a.Type_IsSubtype, "PyType_IsSubtype") &&
      resolve(a.Eval_SaveThread, "PyEval_SaveThread") && resolve(a.Eval_RestoreThread, "PyEval_RestoreThread") &&
      resolve(a.Err_SetString, "PyErr_SetString") && resolve(a.Err_Occurred, "PyErr_Occurred") &&
      resolve(a.Err_Clear, "PyErr_Clear") && resolve(a.Err_NoMemory, "PyErr_NoMemory") &&
      resolve(a.Err_NewException, "PyErr_NewException") &&
      resolve(a.InterpreterState_Get, "PyInterpreterState_Get") && resolve(a.AtExit, "Py_AtExit") &&
      resolve(a.DecRef, "Py_DecRef") &&
      resolve(a.exc_import_error, "PyExc_ImportError") &&
      resolve(a.exc_base_exception, "PyExc_BaseException") && resolve(a.exc_type_error, "PyExc_TypeError") &&
      resolve(a.exc_value_error, "PyExc_ValueError") && resolve(a.exc_overflow_error, "PyExc_OverflowError") && resolve(a.float_type, "PyFloat_Type") &&
      resolve(a.bool_type, "PyBool_Type") && resolve(a.none, "_Py_NoneStruct") &&
      resolve(a.true_, "_Py_TrueStruct") && resolve(a.false_, "_Py_FalseStruct");
  if (!ok) return false;
  // Optional: its result is ignored, and the slot stays null when the name is absent, so users
  // must test it before calling.
  resolve(a.Dict_NewPresized, "_PyDict_NewPresized");
  g_api = a;
  g_api_ready = true;
  return true;
}

PyObject* abi_info_py(PyObject*, PyObject*) {
  try {
    // A new str built from the fixed text, with no arguments to check.
    return g_api.Unicode_FromStringAndSize(kAbiInfo, sizeof kAbiInfo - 1);
  } catch (...) {
    return internal_fault("abi_info_py");
  }
}

// The text before "--" gives the function its inspectable signature under CPython's docstring
// convention.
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
    {"_save_failure", save_failure_py, METH_NOARGS, nullptr},
    {"_stamp_wrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stamp_wrap_py)), METH_FASTCALL,
     nullptr},
    {"_pack_entries", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_entries_py)), METH_FASTCALL,
     nullptr},
    {"_needs_full", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(needs_full_py)), METH_FASTCALL,
     nullptr},
    {"_receive_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_json_py)), METH_FASTCALL,
     nullptr},
    {"_unwrap_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unwrap_many_py)), METH_FASTCALL,
     nullptr},
    {"_crc32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crc32_py)), METH_FASTCALL, nullptr},
    {"_export_source", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_source_py)), METH_FASTCALL,
     nullptr},
    {"_import_source", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(import_source_py)), METH_FASTCALL,
     nullptr},
    {"_guard_new", guard_new_py, METH_NOARGS, nullptr},
    {"_guard_free", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_free_py)), METH_FASTCALL,
     nullptr},
    {"_guard_load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_load_py)), METH_FASTCALL,
     nullptr},
    {"_guard_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_state_py)), METH_FASTCALL,
     nullptr},
    {"_guard_records", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_records_py)), METH_FASTCALL,
     nullptr},
    {"_guard_wire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_wire_py)), METH_FASTCALL,
     nullptr},
    {"_guard_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard_batch_py)), METH_FASTCALL,
     nullptr},
    {"_read_facts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_facts_py)), METH_FASTCALL,
     nullptr},
};

// No method table here: create_module attaches every function one by one.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "brindlecrest_tkcore", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The "brindlecrest_tkcore" string becomes each function's module name. Both temporaries are
// dropped whatever happens, since the module attribute takes its own reference.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = g_api.Unicode_FromString("brindlecrest_tkcore");
  PyObject* fn = name ? g_api.CFunction_NewEx(def, module, name) : nullptr;
  decref(name);
  const bool ok = fn != nullptr && g_api.Object_SetAttrString(module, def->ml_name, fn) == 0;
  decref(fn);
  return ok;
}

// Once ok turns false, the remaining additions are skipped and the partly built module is dropped.
PyObject* create_module() {
  PyObject* module = g_api.Module_Create2(&g_module_def, PYTHON_API_VERSION);
  if (module == nullptr) return nullptr;
  bool ok = add_function(module, &g_abi_info_def);
  for (PyMethodDef& def : g_private_defs) ok = ok && add_function(module, &def);
  PyObject* all = ok ? g_api.List_New(0) : nullptr;
  PyObject* fn_name = all ? g_api.Unicode_FromString("abi_info_py") : nullptr;
  // __all__ lists only abi_info_py, so a star import exposes none of the private functions.
  ok = fn_name && g_api.List_Append(all, fn_name) == 0 && g_api.Object_SetAttrString(module, "__all__", all) == 0;
  decref(fn_name);
  decref(all);
  if (!ok) {
    decref(module);
    return nullptr;
  }
  if (g_internal_fault == nullptr) {
    // Deriving from BaseException means `except Exception` does not catch an internal fault.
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
  // Each pointer is only cleared, never dropped, because the objects died with the interpreter.
  g_owner = nullptr;
  g_module = nullptr;
  g_internal_fault = nullptr;
  // The send and receive parts forget their own cached objects in the same way.
  send_forget_interpreter();
  receive_forget_interpreter();
}

}  // namespace
}  // namespace bc::python

using namespace bc::python;

extern "C" BC_API PyObject* PyInit_brindlecrest_tkcore() {
  // This must come first: nothing in g_api, error setting included, exists before it.
  if (!resolve_api()) return nullptr;
  PyInterpreterState* interp = g_api.InterpreterState_Get();
  // Once forget_interpreter has cleared g_owner at finalization, a new interpreter passes this
  // check.
  if (g_owner != nullptr && g_owner != interp) {
    g_api.Err_SetString(*g_api.exc_import_error, "brindlecrest_tkcore does not support sub-interpreters");
    return nullptr;
  }
  if (g_module == nullptr) {
    g_module = create_module();
    if (g_module == nullptr) return nullptr;
    // The hook is registered only when a module is created, so each interpreter gets one
    // registration.
    if (g_api.AtExit(forget_interpreter) != 0) {
      // Without the hook a restarted interpreter would get a dead module.
      decref(g_module);
      g_module = nullptr;
      g_api.Err_SetString(*g_api.exc_import_error, "brindlecrest_tkcore: no room for a finalization hook");
      return nullptr;
    }
  }
  g_owner = interp;
  // The import machinery receives a new reference while g_module keeps its own.
  incref(g_module);
  return g_module;
}
