/*
 * Implements the non-template conversion helpers that the FromPy specialisations call, plus the
 * tuple and dict builders for results. Every helper returns false with a Python error pending, and
 * the binder later prefixes the argument name. Integers pass through __index__ into 64-bit values,
 * and the templates narrow them afterwards.
 */
#include "vorn-py/src/binding/convert.hpp"

namespace vorn_py::bind {

// For example, passing a list where a str is expected gives "'list' object cannot be converted to
// 'PyString'".
bool cannot_convert(PyObject* obj, const char* target) {
  std::string msg = "'" + type_name(obj) + "' object cannot be converted to '" + target + "'";
  (void)raise(PyExc_TypeError, msg);
  return false;
}

bool out_of_range() {
  (void)raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool convert_bool(PyObject* o, bool& out) {
  // Only true bools and NumPy bool scalars are accepted; ints such as 0 or 1 fall through to the
  // TypeError.
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // NumPy's bool scalar (numpy.bool_) counts as a boolean.
  if (PyArray_IsScalar(o, Bool)) {
    int t = PyObject_IsTrue(o);
    // The scalar's truth test may raise; -1 signals that.
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  return cannot_convert(o, "PyBool");
}

bool convert_f64(PyObject* o, double& out) {
  // Exact floats are read directly; anything else goes through the interpreter's float conversion.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double d = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so only a pending error marks failure.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool convert_u64(PyObject* o, uint64_t& out) {
  // Floats and other non-integers fail here with the interpreter's TypeError. The new reference is
  // released once its value has been read.
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // All bits set is the valid value 2^64-1, so failure is recognised by the pending error, which
  // covers OverflowError for negatives.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool convert_i64(PyObject* o, int64_t& out) {
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) return false;
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool convert_str(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, "PyString");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(len));
  return true;
}

bool convert_path(PyObject* o, FsPath& out) {
  // Returns a new str or bytes reference, or raises TypeError for anything that is not path-like.
  PyObject* p = PyOS_FSPath(o);
  if (p == nullptr) return false;
  bool ok = true;
  if (PyUnicode_Check(p)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p, &len);
    if (s == nullptr) ok = false;
    else out.path.assign(s, static_cast<size_t>(len));
  } else {
    // Bytes are copied byte for byte without decoding.
    out.path.assign(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p)));
  }
  Py_DECREF(p);
  return ok;
}

bool check_list_argument(PyObject* o, Py_ssize_t& size_hint) {
  // str is itself a sequence, so it must be refused before the sequence check.
  if (PyUnicode_Check(o)) {
    (void)raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  // A failed length only affects reservation: the error is cleared and the hint becomes zero.
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  size_hint = n;
  return true;
}

bool check_tuple_argument(PyObject* o, size_t expected) {
  if (!PyTuple_Check(o)) return cannot_convert(o, "PyTuple");
  size_t n = static_cast<size_t>(PyTuple_GET_SIZE(o));
  if (n != expected) {
    (void)raise(PyExc_ValueError, "expected tuple of length " + std::to_string(expected) +
                                      ", but got tuple of length " + std::to_string(n));
    return false;
  }
  return true;
}

PyResult<PyRef> make_tuple(std::initializer_list<PyRef*> items) {
  PyRef t = VORN_TRY(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes the released reference, leaving each caller's PyRef empty.
  for (PyRef* item : items) PyTuple_SET_ITEM(t.get(), i++, item->release());
  return t;
}

PyResult<DictBuilder> DictBuilder::create() {
  DictBuilder b;
  b.dict_ = VORN_TRY(checked(PyDict_New()));
  return b;
}

Status DictBuilder::set(const char* key, PyRef value) {
  // The dict takes its own reference; `value` drops the passed one on return.
  if (PyDict_SetItemString(dict_.get(), key, value.get()) < 0) return pending();
  return {};
}

}  // namespace vorn_py::bind
