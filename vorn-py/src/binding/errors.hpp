#pragma once
// Errors of the binding layer. A failed operation leaves the exception in the
// interpreter's error indicator and returns PyErrSet as its error value, so
// bodies propagate it with VORN_TRY like any other Result.
#include <exception>
#include <string>
#include <string_view>

#include "support/src/result.hpp"
#include "vorn-py/src/binding/ref.hpp"
#include "zodi-core/src/error.hpp"

namespace vorn_py {

namespace bind {

// Marker: the Python error indicator holds the error.
struct PyErrSet {};

template <class T>
using PyResult = vorn_support::Result<T, PyErrSet>;
using Status = vorn_support::Status<PyErrSet>;
using PyErr = vorn_support::Err<PyErrSet>;

// Sets `type` with the text `msg` as its only argument.
PyErr raise(PyObject* type, std::string_view msg);
// The error indicator is already set (a failed C API call).
PyErr pending();
// Raises the internal-failure exception (derived from BaseException).
PyErr raise_internal(std::string_view msg);
// The internal-failure exception class, created on first use; null only if
// that creation failed (the error is then set).
PyObject* internal_failure_type();

// A broken invariant detected inside a body: thrown, caught at the entry
// point and raised as the internal-failure exception.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Converts whatever escaped a body into a pending Python exception:
// std::bad_alloc -> MemoryError, anything else -> the internal failure.
// Call only from a catch block.
void set_error_from_current_exception() noexcept;

// The pending exception taken out of the error indicator (normalised, with
// its traceback attached), or null when none is pending. New reference.
PyObject* take_exception();
// Makes `exc` (stolen; null for none) the pending exception.
void restore_exception(PyObject* exc);

// The text of `type(obj).__qualname__` (the name used in conversion messages).
std::string type_name(PyObject* obj);

}  // namespace bind

// An engine error as a RuntimeError whose one argument is its display text
// (kind prefix followed by the detail); the out-of-memory kind as a
// MemoryError with its detail (which names the size).
bind::PyErr to_py_err(zodi_core::ZodiError error);

}  // namespace vorn_py
