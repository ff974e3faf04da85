// Defines NumPy's C API table for the whole extension module.
#define VORN_PY_DEFINE_NUMPY_API
#include "vorn-py/src/binding/python.hpp"

namespace vorn_py::bind {

bool import_numpy() {
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

}  // namespace vorn_py::bind
