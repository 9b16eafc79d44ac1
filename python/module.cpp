// The Python face of the library: module brindlecrest_tkcore with abi_info_py().
//
// A C host must be able to load this same file without any Python in the
// process, so nothing here may leave an undefined Python symbol for the dynamic
// linker: data symbols such as PyExc_ImportError would be bound at load time
// even under lazy binding. Python.h is used for its types and inline struct
// layout only; every API function and exception object is looked up with
// dlsym(RTLD_DEFAULT, ...) on the first import, when the interpreter's symbols
// are known to be present.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include "brindlecrest_tkcore.h"

namespace {

// Names the binding layer: the raw C API resolved through dlsym.
constexpr char kAbiInfo[] = "brindlecrest_tkcore c-api+dlpy";
static_assert(sizeof kAbiInfo - 1 == 30);

struct PythonApi {
  PyObject* (*Module_Create2)(PyModuleDef*, int);
  PyObject* (*CFunction_NewEx)(PyMethodDef*, PyObject*, PyObject*);
  PyObject* (*Unicode_FromString)(const char*);
  PyObject* (*Unicode_FromStringAndSize)(const char*, Py_ssize_t);
  int (*Object_SetAttrString)(PyObject*, const char*, PyObject*);
  PyObject* (*List_New)(Py_ssize_t);
  int (*List_Append)(PyObject*, PyObject*);
  void (*Err_SetString)(PyObject*, const char*);
  PyObject* (*Err_NewException)(const char*, PyObject*, PyObject*);
  PyInterpreterState* (*InterpreterState_Get)();
  int (*AtExit)(void (*)());
  void (*Dealloc)(PyObject*);
  PyObject** exc_import_error;
  PyObject** exc_base_exception;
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
  const bool ok = resolve(a.Module_Create2, "PyModule_Create2") && resolve(a.CFunction_NewEx, "PyCFunction_NewEx") &&
                  resolve(a.Unicode_FromString, "PyUnicode_FromString") &&
                  resolve(a.Unicode_FromStringAndSize, "PyUnicode_FromStringAndSize") &&
                  resolve(a.Object_SetAttrString, "PyObject_SetAttrString") && resolve(a.List_New, "PyList_New") &&
                  resolve(a.List_Append, "PyList_Append") && resolve(a.Err_SetString, "PyErr_SetString") &&
                  resolve(a.Err_NewException, "PyErr_NewException") &&
                  resolve(a.InterpreterState_Get, "PyInterpreterState_Get") && resolve(a.AtExit, "Py_AtExit") &&
                  resolve(a.Dealloc, "_Py_Dealloc") &&
                  resolve(a.exc_import_error, "PyExc_ImportError") &&
                  resolve(a.exc_base_exception, "PyExc_BaseException");
  if (!ok) return false;
  g_api = a;
  g_api_ready = true;
  return true;
}

// Py_DECREF would reference _Py_Dealloc directly; this goes through the table.
void decref(PyObject* o) {
  if (o != nullptr && --o->ob_refcnt == 0) g_api.Dealloc(o);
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

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "brindlecrest_tkcore", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
  PyObject* module = g_api.Module_Create2(&g_module_def, PYTHON_API_VERSION);
  if (module == nullptr) return nullptr;
  PyObject* name = g_api.Unicode_FromString("brindlecrest_tkcore");
  PyObject* fn = name ? g_api.CFunction_NewEx(&g_abi_info_def, module, name) : nullptr;
  decref(name);
  PyObject* all = fn ? g_api.List_New(0) : nullptr;
  PyObject* fn_name = all ? g_api.Unicode_FromString("abi_info_py") : nullptr;
  const bool ok = fn_name && g_api.Object_SetAttrString(module, "abi_info_py", fn) == 0 &&
                  g_api.List_Append(all, fn_name) == 0 && g_api.Object_SetAttrString(module, "__all__", all) == 0;
  decref(fn_name);
  decref(all);
  decref(fn);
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
// module and exception objects went with it (no reference may be dropped
// now), so an interpreter started later gets a module of its own.
void forget_interpreter() {
  g_owner = nullptr;
  g_module = nullptr;
  g_internal_fault = nullptr;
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
