/* An embedding host that finalizes Python and starts it again: the module
 * imported by the second interpreter must work, and a re-import within one
 * interpreter gives the same module object. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <string.h>

static int check_import(const char* lib_dir, int round) {
  PyObject* sys_path = PySys_GetObject("path"); /* borrowed */
  PyObject* dir = PyUnicode_FromString(lib_dir);
  if (sys_path == NULL || dir == NULL || PyList_Insert(sys_path, 0, dir) != 0) return 0;
  Py_DECREF(dir);
  PyObject* m = PyImport_ImportModule("brindlecrest_tkcore");
  if (m == NULL) {
    PyErr_Print();
    return 0;
  }
  PyObject* text = PyObject_CallMethod(m, "abi_info_py", NULL);
  if (text == NULL || !PyUnicode_Check(text)) {
    fprintf(stderr, "round %d: abi_info_py() failed\n", round);
    PyErr_Print();
    return 0;
  }
  const char* s = PyUnicode_AsUTF8(text);
  const int ok = s != NULL && strncmp(s, "brindlecrest_tkcore c-api+", 26) == 0;
  Py_DECREF(text);
  /* Dropped from sys.modules and imported again: the same module object. */
  PyObject* modules = PyImport_GetModuleDict(); /* borrowed */
  if (PyDict_DelItemString(modules, "brindlecrest_tkcore") != 0) return 0;
  PyObject* again = PyImport_ImportModule("brindlecrest_tkcore");
  const int same = again == m;
  Py_XDECREF(again);
  Py_DECREF(m);
  if (!ok || !same) fprintf(stderr, "round %d: text ok %d, same module %d\n", round, ok, same);
  return ok && same;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIB_DIR\n", argv[0]);
    return 2;
  }
  for (int round = 1; round <= 3; ++round) {
    Py_Initialize();
    const int ok = check_import(argv[1], round);
    if (Py_FinalizeEx() != 0 || !ok) return 1;
  }
  puts("3 interpreters, each with a working module");
  return 0;
}
