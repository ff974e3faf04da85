/*
 * Converts Python-side inputs into the core library's types and converts JSON results back into
 * Python objects. Float array views become lists of xyz rows and cell boxes, and sequences become
 * three-float boxes. Result objects are read by attribute or by key. JSON values are turned into
 * Python objects by serialising them and passing the text to Python's own json module. Shape and
 * lookup failures raise RuntimeError with a fixed message, while failures inside Python API calls
 * pass the already-set Python exception through via pending() or checked().
 */
#include "vorn-py/src/values.hpp"

#include <string>

#include "json/src/value.hpp"
#include "json/src/writer.hpp"

namespace vorn_py {

using namespace bind;

// The view must be exactly (n_atoms, 3). Element offsets are computed from the view's own strides,
// row i times s0 plus column times s1, so sliced or transposed arrays are read in their actual
// layout without copying first.
PyResult<Vec3Rows> coords_to_vec(const ArrayView<float, 2>& coords, size_t n_atoms) {
  if (static_cast<size_t>(coords.dim(0)) != n_atoms || coords.dim(1) != 3)
    return raise(PyExc_RuntimeError, "coords must have shape (" + std::to_string(n_atoms) + ", 3)");
  Vec3Rows rows;
  rows.reserve(n_atoms);
  const npy_intp s0 = coords.stride(0), s1 = coords.stride(1);
  for (size_t i = 0; i < n_atoms; ++i) {
    npy_intp row = static_cast<npy_intp>(i) * s0;
    rows.push_back({coords.load(row), coords.load(row + s1), coords.load(row + 2 * s1)});
  }
  return rows;
}

// box_matrix wins when both are given and is flattened row by row, so m(1,2) lands at index 5.
// box_lengths gives an orthorhombic box, and passing neither yields CellBox::None.
PyResult<zodi_core::CellBox> py_box_to_box3(const std::optional<ArrayView<float, 1>>& box_lengths,
                                            const std::optional<ArrayView<float, 2>>& box_matrix) {
  if (box_matrix) {
    const auto& m = *box_matrix;
    if (m.dim(0) != 3 || m.dim(1) != 3) return raise(PyExc_RuntimeError, "box_matrix must have shape (3, 3)");
    std::array<float, 9> v{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) v[static_cast<size_t>(r * 3 + c)] = m(r, c);
    return zodi_core::CellBox::Triclinic(v);
  }
  if (box_lengths) {
    const auto& l = *box_lengths;
    if (l.dim(0) != 3) return raise(PyExc_RuntimeError, "box_lengths must have shape (3,)");
    return zodi_core::CellBox::Orthorhombic(l(0), l(1), l(2));
  }
  return zodi_core::CellBox::None();
}

namespace {

// Exactly three items of a sequence, each through float(); false (error
// cleared) on any failure.
bool three_floats(PyObject* obj, std::array<float, 3>& out) {
  PyObject* seq = PySequence_Fast(obj, "");
  if (seq == nullptr) {
    PyErr_Clear();
    return false;
  }
  // A wrong length sets ok to false, which skips the loop entirely while still reaching the
  // Py_DECREF below.
  bool ok = PySequence_Fast_GET_SIZE(seq) == 3;
  for (Py_ssize_t i = 0; ok && i < 3; ++i) {
    double d = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq, i));
    // PyFloat_AsDouble signals failure by returning -1.0 with an error set, so a genuine -1.0
    // value is still accepted.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      ok = false;
    } else {
      out[static_cast<size_t>(i)] = static_cast<float>(d);
    }
  }
  Py_DECREF(seq);
  return ok;
}

// A str is a Python sequence of characters, so it is excluded explicitly.
bool is_sequence_not_str(PyObject* obj) { return !PyUnicode_Check(obj) && PySequence_Check(obj); }

}  // namespace

PyResult<std::array<float, 3>> extract_box(PyObject* obj) {
  std::array<float, 3> box{};
  // First attempt: a sequence of exactly three numbers; second (not for a
  // str): the whole sequence read into floats, accepted at length three.
  // Both read the same items, so one reading covers the two.
  if (obj != nullptr && is_sequence_not_str(obj) && three_floats(obj, box)) return box;
  return raise(PyExc_RuntimeError, "box must be a 3-length sequence");
}

namespace {

// Tries the attribute first, then indexing with the key as a str, so both plain objects and dicts
// work. Errors from either attempt are cleared, so nullopt means "not found" with no exception
// pending.
std::optional<PyRef> lookup(PyObject* obj, const char* key) {
  PyObject* v = PyObject_GetAttrString(obj, key);
  if (v != nullptr) return PyRef::steal(v);
  PyErr_Clear();
  PyObject* k = PyUnicode_FromString(key);
  if (k == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  v = PyObject_GetItem(obj, k);
  Py_DECREF(k);
  if (v != nullptr) return PyRef::steal(v);
  PyErr_Clear();
  return std::nullopt;
}

}  // namespace

PyResult<PyRef> get_attr_or_item(PyObject* obj, const char* key) {
  if (auto v = lookup(obj, key)) return std::move(*v);
  return raise(PyExc_RuntimeError, std::string("pack result missing '") + key + "'");
}

// A key whose value is None is treated the same as a missing key.
std::optional<PyRef> get_attr_or_item_opt(PyObject* obj, const char* key) {
  auto v = lookup(obj, key);
  if (v && v->get() == Py_None) return std::nullopt;
  return v;
}

// Each failing Python call returns pending(), leaving its exception set; the PyRef holders release
// any references already taken.
PyResult<PyRef> json_string_to_py(std::string text) {
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return pending();
  PyRef str = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) return pending();
  PyRef loads = PyRef::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return pending();
  return checked(PyObject_CallOneArg(loads.get(), str.get()));
}

PyResult<PyRef> json_value_to_py(const vorn_json::Value& value) {
  // Serialising an in-memory value cannot fail short of memory, which the
  // entry point reports as MemoryError.
  return json_string_to_py(vorn_json::to_compact(value));
}

// Builds the Python tuple (code, document), stopping at the first conversion that fails.
PyResult<PyRef> code_and_document_to_py(const std::pair<int, vorn_json::Value>& answer) {
  PyRef code = VORN_TRY(to_py(answer.first));
  PyRef document = VORN_TRY(json_value_to_py(answer.second));
  return make_tuple({&code, &document});
}

}  // namespace vorn_py
