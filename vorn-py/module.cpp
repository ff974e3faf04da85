// Entry point of the vorn_py extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

bool g_initialised = false;

// m_size 0: a re-import after removal from sys.modules calls the init function
// again (instead of copying a cached dict), which then refuses.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "vorn_py", "", 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr};

// Appends `name` to __all__ (creating it on first use), then sets the attribute.
// Steals the reference to `value`.
int add_name(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name == nullptr ? -1 : PyList_Append(all, py_name);
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc == 0) rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

}  // namespace

PyMODINIT_FUNC PyInit_vorn_py(void) {
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "vorn_py may be initialised only once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (add_name(module, "__native_build_profile__", PyUnicode_FromString("release")) < 0 ||
      add_name(module, "__native_cuda_enabled__", Py_NewRef(Py_True)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_initialised = true;
  return module;
}
