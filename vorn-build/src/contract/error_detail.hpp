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

ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message);
ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message);

// The error detail of a refused request or bundle text: code
// "E_CONFIG_VALIDATION", the failure's JSON pointer (none for the top-level
// value), its message unchanged, severity "error".
ErrorDetail config_validation_error(const FieldPathError& failure);

const vorn_json::RecordDesc<ErrorDetail>& json_record(vorn_json::Tag<ErrorDetail>);

}  // namespace vorn_build::contract
