#pragma once
// The shared conversions of Python values: coordinate arrays into rows, box
// arrays into a CellBox, a three-number box sequence, attribute-or-key
// lookups, and JSON text into Python objects. Their messages are the ones
// callers see (RuntimeError, no kind prefix).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace vorn_json {
class Value;
}

namespace vorn_py {

using Vec3Rows = std::vector<std::array<float, 3>>;

// Rows (x, y, z) of a (n_atoms, 3) float32 array read through its strides.
// RuntimeError "coords must have shape ({n_atoms}, 3)" for any other shape.
bind::PyResult<Vec3Rows> coords_to_vec(const bind::ArrayView<float, 2>& coords, size_t n_atoms);

// A matrix wins over lengths: (3, 3) matrix rows are the cell vectors
// (RuntimeError "box_matrix must have shape (3, 3)"); else (3,) lengths give
// an orthorhombic cell ("box_lengths must have shape (3,)"); else no cell.
bind::PyResult<zodi_core::CellBox> py_box_to_box3(const std::optional<bind::ArrayView<float, 1>>& box_lengths,
                                                  const std::optional<bind::ArrayView<float, 2>>& box_matrix);

// Three numbers from a sequence of exactly three items (list, tuple, 1-D
// array); RuntimeError "box must be a 3-length sequence" otherwise (a str
// always).
bind::PyResult<std::array<float, 3>> extract_box(PyObject* obj);

// getattr(obj, key), else obj[key]; RuntimeError "pack result missing '{key}'".
bind::PyResult<bind::PyRef> get_attr_or_item(PyObject* obj, const char* key);
// The same lookups; absent when both fail or the value is None. Never raises.
std::optional<bind::PyRef> get_attr_or_item_opt(PyObject* obj, const char* key);

// json.loads(text); import and decoder errors pass through unchanged.
bind::PyResult<bind::PyRef> json_string_to_py(std::string text);
// A document value as compact JSON text through json.loads (dict keys come
// out in ascending byte order).
bind::PyResult<bind::PyRef> json_value_to_py(const vorn_json::Value& value);
// The (exit code, document) answer of a contract entry as the tuple
// (int, converted document).
bind::PyResult<bind::PyRef> code_and_document_to_py(const std::pair<int, vorn_json::Value>& answer);

}  // namespace vorn_py
