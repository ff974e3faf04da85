// Entry point of the vorn_py extension module.
#include "vorn-py/src/binding/python.hpp"
#include "vorn-py/src/binding/registry.hpp"

namespace {

bool g_initialised = false;

// m_size 0: a re-import after removal from sys.modules calls the init function
// again (instead of copying a cached dict), which then refuses.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "vorn_py", "", 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vorn_py(void) {
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "vorn_py may be initialised only once per interpreter process");
    return nullptr;
  }
  if (!vorn_py::bind::import_numpy()) return nullptr;
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  try {
    if (!vorn_py::bind::fill_module(module)) {
      Py_DECREF(module);
      return nullptr;
    }
  } catch (...) {
    vorn_py::bind::set_error_from_current_exception();
    Py_DECREF(module);
    return nullptr;
  }
  g_initialised = true;
  return module;
}
