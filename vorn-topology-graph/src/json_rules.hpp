#pragma once
// The JSON rules shared by every topology graph record.
//
// Writing: every field is written (absent optional values as null, empty
// lists as []), object keys in ascending byte order at every level, list
// elements in their order, single-precision numbers widened to double, values
// that are not finite as null; pretty text with two spaces per level.
// `to_json_value` builds that value tree; `to_pretty_text` streams the same
// text straight from the records without building the tree, so writing a
// large graph holds nothing but its output text.
//
// Reading: one strict pass from the text into the record (object or array
// form), nesting below 128 levels, only white space after the value.
//
// Schemas: draft-07, each record once under "definitions".
#include <string>
#include <string_view>

#include "json/src/json.hpp"

namespace vorn_topology_graph {

// Arrays and objects may nest at most 127 deep; the 128th level fails with
// "recursion limit exceeded".
inline constexpr int kJsonDepthLimit = 128;

template <class T>
vorn_json::Value to_json_value(const T& record) {
  return vorn_json::to_value(record);
}

// The pretty text of `record` as its value tree renders it (no newline).
template <class T>
std::string to_pretty_text(const T& record) {
  vorn_json::WriteOptions o;
  o.pretty = true;
  o.sorted_keys = true;
  return vorn_json::to_text(record, o);
}

// Reads a whole text as one record; the error's to_string() carries the
// message with "at line {} column {}".
template <class T>
vorn_json::Result<T> from_json_text(std::string_view text) {
  return vorn_json::read<T>(text, vorn_json::ReadOptions{kJsonDepthLimit, true});
}

// The draft-07 root schema of a record, as a value tree and as pretty text
// (no trailing newline).
template <class T>
vorn_json::Value schema_document() {
  return vorn_json::schema_document<T>();
}
template <class T>
std::string schema_text() {
  return vorn_json::schema_text<T>();
}

}  // namespace vorn_topology_graph
