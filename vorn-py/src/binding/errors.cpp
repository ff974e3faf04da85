#include "vorn-py/src/binding/errors.hpp"

#include <new>
#include <stdexcept>

namespace vorn_py {

namespace bind {

PyErr raise(PyObject* type, std::string_view msg) {
  PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return PyErr(PyErrSet{});
}

PyErr pending() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "vorn_py: error return without exception set");
  return PyErr(PyErrSet{});
}

PyObject* internal_failure_type() {
  // Lives for the rest of the process, like the module's other types.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "vorn_py.InternalFailure",
        "An internal failure inside vorn_py (a broken invariant, never a user error).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyErr raise_internal(std::string_view msg) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return PyErr(PyErrSet{});
  return raise(type, msg);
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked to grow past what it can address: out of memory all
    // the same, whatever size was asked for.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    (void)raise_internal(e.what());
  } catch (...) {
    (void)raise_internal("unknown internal failure");
  }
}

PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exc) {
  if (exc == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

std::string type_name(PyObject* obj) {
  PyObject* qual = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (qual != nullptr && PyUnicode_Check(qual)) {
    const char* s = PyUnicode_AsUTF8(qual);
    if (s != nullptr) {
      std::string out(s);
      Py_DECREF(qual);
      return out;
    }
  }
  Py_XDECREF(qual);
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

}  // namespace bind

bind::PyErr to_py_err(zodi_core::ZodiError error) {
  // The conversion cannot fail: when the text cannot be made (no memory),
  // that failure is what the caller sees.
  if (error.kind() == zodi_core::ZodiErrorKind::OutOfMemory) return bind::raise(PyExc_MemoryError, error.detail());
  return bind::raise(PyExc_RuntimeError, error.to_string());
}

}  // namespace vorn_py
