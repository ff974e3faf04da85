#pragma once
// One coded error or warning of the build contract.
#include <optional>
#include <string>
#include <string_view>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/reading.hpp"

namespace vorn_build::contract {

struct ErrorDetail {
  std::string code;                 // "E_..." for errors, "W_..." for warnings
  std::optional<std::string> path;  // JSON pointer into the refused document; left out when absent
  std::string message;
  std::string severity;             // "error" or "warning"
  bool operator==(const ErrorDetail&) const = default;
};

// The only makers of error details. A given path is a field path in dotted
// form ("target.blocks[0].token", "port_cap_overrides[3].cap") or already a
// JSON pointer ("/target/graph_edges/2/from"); it is stored as the pointer
// `json_pointer` gives, so an empty path leaves the detail without one.
ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message);
ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message);

// The JSON pointer of a field path, trimmed of Unicode white space: a text
// starting with "/" is taken as a pointer already and kept unchanged;
// otherwise "." and "[" cut it into pieces, a bracket runs to its "]" (or to
// the end) and keeps "." and "[" inside it, empty pieces are dropped and each
// piece is escaped as RFC 6901 says ("~" as "~0", "/" as "~1"). None when no
// piece is left. Example: x~y.p/q[0] gives /x~0y/p~1q/0.
std::optional<std::string> json_pointer(std::string_view path);

// The error detail of a refused request or bundle text: code
// "E_CONFIG_VALIDATION", the failure's JSON pointer (none for the top-level
// value), its message unchanged, severity "error".
ErrorDetail config_validation_error(const FieldPathError& failure);

const vorn_json::RecordDesc<ErrorDetail>& json_record(vorn_json::Tag<ErrorDetail>);

}  // namespace vorn_build::contract
