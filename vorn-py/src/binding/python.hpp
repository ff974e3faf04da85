#pragma once
// The one way the binding layer includes the CPython and NumPy headers.
//
// NumPy's C API is reached through a table of function pointers that the
// module fills once at initialisation (import_numpy below). Every translation
// unit that includes this header shares that table under one symbol name;
// numpy_api.cpp alone defines it. Engine components never include this file.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL vorn_py_ARRAY_API
#ifndef VORN_PY_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vorn_py::bind {

// Loads NumPy's C API table for this extension module; call once from the
// module's initialisation. False with the Python error set on failure.
bool import_numpy();

}  // namespace vorn_py::bind
