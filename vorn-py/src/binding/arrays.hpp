#pragma once
// NumPy arrays in and out.
//
// In: ArrayView<T, NDim> borrows an argument array of element type T (NDim
// dimensions, or any number with -1) and reads it in place through its
// strides; ArrayViewMut<T, NDim> additionally requires the WRITEABLE flag so
// that a read-only array is refused before anything is written into it.
//
// Out: vector_to_array hands a std::vector's storage to NumPy without copying
// it: a small owner object holding the vector becomes the array's base and
// frees the storage when the array goes away.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include "vorn-py/src/binding/convert.hpp"

namespace vorn_py::bind {

// NumPy type number of a C++ element type.
template <class T>
constexpr int npy_type_of() {
  if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<T, int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<T, uint16_t>) return NPY_UINT16;
  else if constexpr (std::is_same_v<T, int16_t>) return NPY_INT16;
  else if constexpr (std::is_same_v<T, uint32_t>) return NPY_UINT32;
  else if constexpr (std::is_same_v<T, int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, uint64_t>) return NPY_UINT64;
  else if constexpr (std::is_same_v<T, int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
  else static_assert(sizeof(T) == 0, "no NumPy dtype for this element type");
}

// The checks of an array argument; on failure a TypeError is set:
//   "'{}' object cannot be converted to 'PyArray<{dtype}, {ndim}>'" (not an array),
//   "type mismatch:\n from={}, to={}", "dimensionality mismatch:\n from={}, to={}",
//   "array is read-only" (writable requested).
bool check_array_argument(PyObject* o, int typenum, int ndim, bool writable);

template <class T, int NDim = -1, bool Writable = false>
class ArrayViewBase {
 public:
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
  PyObject* object() const { return ref_.get(); }
  int ndim() const { return PyArray_NDIM(array()); }
  npy_intp dim(int i) const { return PyArray_DIM(array(), i); }
  npy_intp stride(int i) const { return PyArray_STRIDE(array(), i); }  // bytes
  std::span<const npy_intp> shape() const {
    return {PyArray_DIMS(array()), static_cast<size_t>(ndim())};
  }
  std::span<const npy_intp> strides() const {
    return {PyArray_STRIDES(array()), static_cast<size_t>(ndim())};
  }
  size_t size() const { return static_cast<size_t>(PyArray_SIZE(array())); }
  char* bytes() const { return static_cast<char*>(PyArray_DATA(array())); }

  // Element at a byte offset from the start (read through memcpy: NumPy
  // arrays need not be aligned).
  T load(npy_intp offset) const {
    T v;
    std::memcpy(&v, bytes() + offset, sizeof(T));
    return v;
  }
  T operator()(npy_intp i) const { return load(i * stride(0)); }
  T operator()(npy_intp i, npy_intp j) const { return load(i * stride(0) + j * stride(1)); }

  void store(npy_intp offset, T v) const
    requires Writable
  {
    std::memcpy(bytes() + offset, &v, sizeof(T));
  }

  // Contiguous, aligned row-major data, when the array is laid out so.
  const T* contiguous_data() const {
    return PyArray_IS_C_CONTIGUOUS(array()) && PyArray_ISALIGNED(array())
               ? reinterpret_cast<const T*>(bytes())
               : nullptr;
  }

  ArrayViewBase() = default;
  explicit ArrayViewBase(PyRef r) : ref_(std::move(r)) {}

 private:
  PyRef ref_;
};

template <class T, int NDim = -1>
using ArrayView = ArrayViewBase<T, NDim, false>;
template <class T, int NDim = -1>
using ArrayViewMut = ArrayViewBase<T, NDim, true>;

template <class T, int NDim, bool Writable>
struct FromPy<ArrayViewBase<T, NDim, Writable>> {
  static bool convert(PyObject* o, ArrayViewBase<T, NDim, Writable>& out) {
    if (!check_array_argument(o, npy_type_of<T>(), NDim, Writable)) return false;
    out = ArrayViewBase<T, NDim, Writable>(PyRef::borrow(o));
    return true;
  }
};

// Core of the hand-over: wraps `data` (owned by `owner`, a new reference that
// is taken over on every path) as an array of `typenum`. `strides` in bytes,
// empty for row-major. Shape and strides are checked against `nbytes`; an
// inconsistent request raises RuntimeError `shape_error`.
PyResult<PyRef> wrap_owned_buffer(void* data, size_t nbytes, int typenum, size_t itemsize,
                                  std::span<const npy_intp> shape, std::span<const npy_intp> strides,
                                  PyObject* owner, const char* shape_error);

// The owner object of a moved vector.
template <class T>
PyResult<PyRef> vector_owner(std::vector<T>&& v, void*& data) {
  auto* held = new std::vector<T>(std::move(v));
  data = held->data();
  PyObject* cap = PyCapsule_New(held, "vorn_py.buffer", [](PyObject* c) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(c, "vorn_py.buffer"));
  });
  if (cap == nullptr) {
    delete held;
    return pending();
  }
  return PyRef::steal(cap);
}

// Hands `v` to NumPy: a writable array of the element type's dtype with the
// given shape (row-major when `strides` is empty). The vector is moved out.
template <class T>
PyResult<PyRef> vector_to_array(std::vector<T>&& v, std::span<const npy_intp> shape,
                                std::span<const npy_intp> strides = {},
                                const char* shape_error = "invalid array shape") {
  static_assert(!std::is_same_v<T, bool>, "use bool_vector_to_array for booleans");
  size_t nbytes = v.size() * sizeof(T);
  void* data = nullptr;
  PyRef owner = VORN_TRY(vector_owner(std::move(v), data));
  return wrap_owned_buffer(data, nbytes, npy_type_of<T>(), sizeof(T), shape, strides, owner.release(),
                           shape_error);
}
template <class T>
PyResult<PyRef> vector_to_array(std::vector<T>&& v, std::initializer_list<npy_intp> shape,
                                const char* shape_error = "invalid array shape") {
  return vector_to_array(std::move(v), std::span<const npy_intp>(shape.begin(), shape.size()), {},
                         shape_error);
}
// One-dimensional, length = v.size().
template <class T>
PyResult<PyRef> vector_to_array(std::vector<T>&& v) {
  npy_intp n = static_cast<npy_intp>(v.size());
  return vector_to_array(std::move(v), std::span<const npy_intp>(&n, 1));
}

// Booleans held one byte each (0 or 1; other values are made 1) as dtype bool.
PyResult<PyRef> bool_vector_to_array(std::vector<uint8_t>&& v, std::span<const npy_intp> shape,
                                     std::span<const npy_intp> strides = {});
// A std::vector<bool> is bit-packed, so it is copied once into bytes.
PyResult<PyRef> bool_vector_to_array(const std::vector<bool>& v, std::span<const npy_intp> shape);

}  // namespace vorn_py::bind
