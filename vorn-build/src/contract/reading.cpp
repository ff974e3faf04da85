/*
 * Builds a path-tracking error from a reader failure and renders it as path text, JSON pointer,
 * field pointer or message.
 */
#include "vorn-build/src/contract/reading.hpp"

namespace vorn_build::contract {

std::string FieldPathError::path_text() const { return vorn_json::path_text(path); }

std::optional<std::string> FieldPathError::json_pointer() const { return vorn_json::json_pointer_of(path_text()); }

std::optional<std::string> FieldPathError::field_pointer() const {
  if (!missing_field) return json_pointer();
  // At the top level json_pointer() gives none, so the name follows an empty prefix:
  // "/request_id".
  return json_pointer().value_or(std::string()) + "/" + *missing_field;
}

std::string FieldPathError::to_string() const { return path_text() + ": " + message; }

FieldPathError field_path_error(const vorn_json::Error& e) {
  FieldPathError f;
  f.path = e.path;
  f.message = e.to_string();
  f.missing_field = e.missing_field;
  return f;
}

}  // namespace vorn_build::contract
