#pragma once
// Conversions of Python arguments into C++ values.
//
// FromPy<T>::convert(obj, out) converts a borrowed object; on failure it
// returns false with the Python error set (the binder then names the
// argument for a TypeError). Messages follow the module's conventions:
//   "'{}' object cannot be converted to '{}'"  (wrong type: PyString, PyBool,
//                                               Sequence, PyTuple, a class name)
//   "Can't extract `str` to `Vec`"              (a str where a list is expected)
//   ValueError "expected tuple of length {}, but got tuple of length {}"
//   integers go through __index__; a value outside the target range raises
//   the interpreter's OverflowError.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"

namespace vorn_py::bind {

template <class T, class Enable = void>
struct FromPy;  // specialised per supported type

// "'{type of obj}' object cannot be converted to '{target}'" as TypeError.
bool cannot_convert(PyObject* obj, const char* target);

bool convert_bool(PyObject* o, bool& out);
bool convert_f64(PyObject* o, double& out);
bool convert_u64(PyObject* o, uint64_t& out);
bool convert_i64(PyObject* o, int64_t& out);
bool convert_str(PyObject* o, std::string& out);
// The str / sequence checks of list parameters; the size hint when known.
bool check_list_argument(PyObject* o, Py_ssize_t& size_hint);
bool check_tuple_argument(PyObject* o, size_t expected);
// OverflowError as the interpreter's own narrowing conversions word it.
bool out_of_range();

template <>
struct FromPy<bool> {
  static bool convert(PyObject* o, bool& out) { return convert_bool(o, out); }
};
template <>
struct FromPy<double> {
  static bool convert(PyObject* o, double& out) { return convert_f64(o, out); }
};
template <>
struct FromPy<float> {
  static bool convert(PyObject* o, float& out) {
    double d;
    if (!convert_f64(o, d)) return false;
    out = static_cast<float>(d);
    return true;
  }
};
template <>
struct FromPy<std::string> {
  static bool convert(PyObject* o, std::string& out) { return convert_str(o, out); }
};

// Integers of every width, through __index__.
template <class T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool convert(PyObject* o, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t v;
      if (!convert_u64(o, v)) return false;
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
      out = static_cast<T>(v);
    } else {
      int64_t v;
      if (!convert_i64(o, v)) return false;
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return out_of_range();
      out = static_cast<T>(v);
    }
    return true;
  }
};

// None -> absent; anything else converted as T. (For parameters whose
// default is None the binder already maps None to absent; this form is for
// values that may be None inside containers or where a caller wants it.)
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!FromPy<T>::convert(o, v)) return false;
    out = std::move(v);
    return true;
  }
};

// Any sequence except str, items converted one by one.
template <class T>
struct FromPy<std::vector<T>> {
  static bool convert(PyObject* o, std::vector<T>& out) {
    Py_ssize_t hint = 0;
    if (!check_list_argument(o, hint)) return false;
    std::vector<T> v;
    v.reserve(static_cast<size_t>(hint));
    PyObject* it = PyObject_GetIter(o);
    if (it == nullptr) return false;
    while (PyObject* item = PyIter_Next(it)) {
      T x{};
      bool ok = FromPy<T>::convert(item, x);
      Py_DECREF(item);
      if (!ok) {
        Py_DECREF(it);
        return false;
      }
      v.push_back(std::move(x));
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return false;
    out = std::move(v);
    return true;
  }
};

// A real tuple of exactly N items.
template <class T, size_t N>
struct FromPy<std::array<T, N>> {
  static bool convert(PyObject* o, std::array<T, N>& out) {
    if (!check_tuple_argument(o, N)) return false;
    for (size_t i = 0; i < N; ++i)
      if (!FromPy<T>::convert(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)), out[i])) return false;
    return true;
  }
};

// Tuples of mixed element types, e.g. std::tuple<double, double, double>.
template <class... T>
struct FromPy<std::tuple<T...>> {
  static bool convert(PyObject* o, std::tuple<T...>& out) {
    if (!check_tuple_argument(o, sizeof...(T))) return false;
    return convert_items(o, out, std::index_sequence_for<T...>{});
  }
  template <size_t... I>
  static bool convert_items(PyObject* o, std::tuple<T...>& out, std::index_sequence<I...>) {
    return (FromPy<T>::convert(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(I)), std::get<I>(out)) && ...);
  }
};

// A file-system path: str, bytes or os.PathLike (through os.fspath; bytes are
// taken as they are). Other types: the interpreter's TypeError.
struct FsPath {
  std::string path;
};
bool convert_path(PyObject* o, FsPath& out);
template <>
struct FromPy<FsPath> {
  static bool convert(PyObject* o, FsPath& out) { return convert_path(o, out); }
};

// Any Python object, borrowed for the length of the call.
struct AnyObject {
  PyObject* obj = nullptr;
};
template <>
struct FromPy<AnyObject> {
  static bool convert(PyObject* o, AnyObject& out) {
    out.obj = o;
    return true;
  }
};

// Python -> C++ for one value outside the binder (e.g. items read out of an
// argument). Same messages, no argument name.
template <class T>
PyResult<T> from_py(PyObject* o) {
  T v{};
  if (!FromPy<T>::convert(o, v)) return pending();
  return v;
}

// ---- C++ -> Python -------------------------------------------------------

inline PyResult<PyRef> checked(PyObject* o) {
  if (o == nullptr) return pending();
  return PyRef::steal(o);
}
inline PyResult<PyRef> to_py(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
inline PyResult<PyRef> to_py(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyResult<PyRef> to_py(float v) { return checked(PyFloat_FromDouble(static_cast<double>(v))); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PyResult<PyRef> to_py(T v) {
  if constexpr (std::is_unsigned_v<T>) return checked(PyLong_FromUnsignedLongLong(v));
  else return checked(PyLong_FromLongLong(v));
}
inline PyResult<PyRef> to_py(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyResult<PyRef> to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline PyResult<PyRef> to_py(const char* s) { return to_py(std::string_view(s)); }
inline PyResult<PyRef> none() { return PyRef::borrow(Py_None); }

// A list of converted items.
template <class T>
PyResult<PyRef> to_py_list(const std::vector<T>& items) {
  PyRef list = VORN_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = VORN_TRY(to_py(items[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

namespace detail {
// Hash of owned strings that also takes views, for lookups without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// A list of n strings, get(i) giving the i-th, in which equal strings are one
// str object: a per-atom column (names, residue names) holds few distinct values.
template <class Get>
PyResult<PyRef> to_py_str_column(std::size_t n, Get get) {
  std::unordered_map<std::string, PyRef, detail::TextHash, std::equal_to<>> shared;
  PyRef list = VORN_TRY(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = get(i);
    const std::string_view key(s);
    auto it = shared.find(key);
    if (it == shared.end()) it = shared.emplace(std::string(key), VORN_TRY(to_py(key))).first;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::borrow(it->second.get()).release());
  }
  return list;
}

// A tuple of already converted objects (references taken over).
PyResult<PyRef> make_tuple(std::initializer_list<PyRef*> items);

// A dict built in insertion order: d.set("key", value).
class DictBuilder {
 public:
  static PyResult<DictBuilder> create();
  // Takes over `value`.
  Status set(const char* key, PyRef value);
  template <class T>
  Status set_value(const char* key, const T& v) {
    PyRef o = VORN_TRY(to_py(v));
    return set(key, std::move(o));
  }
  PyRef finish() { return std::move(dict_); }

 private:
  PyRef dict_;
};

}  // namespace vorn_py::bind
