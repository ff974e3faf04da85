/*
 * Validates NumPy array arguments and hands C++ buffers to NumPy as arrays. check_array_argument
 * tests an incoming object in a fixed order: is it an array, does its dtype match, does its
 * dimension count match, is it writable. It sets a TypeError on the first failure.
 * wrap_owned_buffer checks that a requested shape and strides fit inside a buffer, then builds an
 * array over that memory and makes the owner object its base, so the owner lives as long as the
 * array. The bool_vector_to_array overloads store booleans as 0/1 bytes and reach NumPy through
 * vector_owner and wrap_owned_buffer.
 */
#include "vorn-py/src/binding/arrays.hpp"

#include <limits>
#include <string>

namespace vorn_py::bind {

namespace {

// Renders a descriptor through Python's str(). If that fails, it clears the error and returns "?",
// so building an error message never leaves a second exception pending.
std::string dtype_text(PyArray_Descr* d) {
  PyObject* s = PyObject_Str(reinterpret_cast<PyObject*>(d));
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  const char* c = PyUnicode_AsUTF8(s);
  std::string out = c != nullptr ? c : "?";
  if (c == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// PyArray_DescrFromType returns a new reference, which is released once the text has been taken.
std::string typenum_text(int typenum) {
  PyArray_Descr* d = PyArray_DescrFromType(typenum);
  if (d == nullptr) {
    PyErr_Clear();
    return "?";
  }
  std::string s = dtype_text(d);
  Py_DECREF(d);
  return s;
}

}  // namespace

// Returns false with a Python exception set. An ndim below zero accepts any number of dimensions,
// and the writable check runs only when it is requested.
bool check_array_argument(PyObject* o, int typenum, int ndim, bool writable) {
  if (!PyArray_Check(o)) {
    std::string target = "PyArray<" + typenum_text(typenum) + ", " +
                         (ndim < 0 ? std::string("Dyn") : "Ix" + std::to_string(ndim)) + ">";
    return cannot_convert(o, target.c_str());
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  // If the type number has no descriptor, NumPy's own exception is left pending.
  if (want == nullptr) return false;
  bool same = PyArray_EquivTypes(PyArray_DESCR(a), want) != 0;
  if (!same) {
    std::string msg = "type mismatch:\n from=" + dtype_text(PyArray_DESCR(a)) + ", to=" + dtype_text(want);
    Py_DECREF(want);
    (void)raise(PyExc_TypeError, msg);
    return false;
  }
  Py_DECREF(want);
  if (ndim >= 0 && PyArray_NDIM(a) != ndim) {
    (void)raise(PyExc_TypeError, "dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(a)) +
                                     ", to=" + std::to_string(ndim));
    return false;
  }
  if (writable && !PyArray_ISWRITEABLE(a)) {
    (void)raise(PyExc_TypeError, "array is read-only; a writable array is required");
    return false;
  }
  return true;
}

PyResult<PyRef> wrap_owned_buffer(void* data, size_t nbytes, int typenum, size_t itemsize,
                                  std::span<const npy_intp> shape, std::span<const npy_intp> strides,
                                  PyObject* owner_new_ref, const char* shape_error) {
  // The owner is taken over before any check, so each early return below drops it and frees the
  // buffer.
  PyRef owner = PyRef::steal(owner_new_ref);
  const size_t nd = shape.size();
  if (nd > static_cast<size_t>(NPY_MAXDIMS) || (!strides.empty() && strides.size() != nd))
    return raise(PyExc_RuntimeError, shape_error);
  // Element count of the shape, without overflow.
  size_t count = 1;
  for (npy_intp d : shape) {
    if (d < 0) return raise(PyExc_RuntimeError, shape_error);
    // Dividing first keeps the product from wrapping. Any zero dimension makes count 0, and later
    // dimensions cannot overflow it.
    if (d != 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(d))
      return raise(PyExc_RuntimeError, shape_error);
    count *= static_cast<size_t>(d);
  }
  if (strides.empty()) {
    // A row-major request must cover the buffer exactly: shape {2,3} of 8-byte doubles needs
    // nbytes 48.
    if (count * itemsize != nbytes) return raise(PyExc_RuntimeError, shape_error);
  } else if (count > 0) {
    // Every reachable element must lie inside the buffer.
    __int128 lo = 0, hi = 0;
    for (size_t i = 0; i < nd; ++i) {
      __int128 span = static_cast<__int128>(strides[i]) * (shape[i] - 1);
      if (span < 0) lo += span;
      else hi += span;
    }
    if (lo < 0 || hi + static_cast<__int128>(itemsize) > static_cast<__int128>(nbytes))
      return raise(PyExc_RuntimeError, shape_error);
  }

  PyArray_Descr* descr = PyArray_DescrFromType(typenum);
  if (descr == nullptr) return pending();
  npy_intp dims[NPY_MAXDIMS];
  npy_intp strd[NPY_MAXDIMS];
  for (size_t i = 0; i < nd; ++i) {
    dims[i] = shape[i];
    if (!strides.empty()) strd[i] = strides[i];
  }
  // Here the owner is dropped on return, and the new array does not reference it.
  if (data == nullptr) {
    // An empty vector has no storage: let NumPy allocate the (empty) array.
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(nd), dims, nullptr,
                                         nullptr, 0, nullptr);
    return checked(arr);
  }
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(nd), dims,
                                       strides.empty() ? nullptr : strd, data,
                                       NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED |
                                           (strides.empty() ? NPY_ARRAY_C_CONTIGUOUS : 0),
                                       nullptr);
  if (arr == nullptr) return pending();
  PyRef array = PyRef::steal(arr);
  // SetBaseObject steals the owner reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner.release()) < 0) return pending();
  return array;
}

PyResult<PyRef> bool_vector_to_array(std::vector<uint8_t>&& v, std::span<const npy_intp> shape,
                                     std::span<const npy_intp> strides) {
  // Turns every nonzero byte into 1, because NumPy bool storage expects only 0 or 1.
  for (uint8_t& b : v) b = b != 0 ? 1 : 0;
  size_t nbytes = v.size();
  void* data = nullptr;
  PyRef owner = VORN_TRY(vector_owner(std::move(v), data));
  return wrap_owned_buffer(data, nbytes, NPY_BOOL, 1, shape, strides, owner.release(),
                           "invalid array shape");
}

PyResult<PyRef> bool_vector_to_array(const std::vector<bool>& v, std::span<const npy_intp> shape) {
  std::vector<uint8_t> bytes(v.size());
  // Each bit of the packed vector becomes one byte, and the array is row-major because no strides
  // are passed.
  for (size_t i = 0; i < v.size(); ++i) bytes[i] = v[i] ? 1 : 0;
  return bool_vector_to_array(std::move(bytes), shape);
}

}  // namespace vorn_py::bind
