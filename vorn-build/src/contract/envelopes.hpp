#pragma once
// Answers of the build contract that hold no build summary: the error
// envelope of a run and the answer of a validation that found errors. Both
// are written through the value tree (keys sorted).
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/request.hpp"

namespace vorn_build::contract {

// The request id of an answer to a text that is not a readable request.
inline constexpr std::string_view kUnreadableRequestId = "vorn-build";

struct ErrorEnvelope {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string status = "error";
  std::string request_id;
  std::vector<ErrorDetail> errors;
  std::vector<ErrorDetail> warnings;
  bool operator==(const ErrorEnvelope&) const = default;
};

// The answer of a validation that found errors.
struct ValidateErrorAnswer {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string status = "error";
  bool valid = false;
  std::vector<ErrorDetail> errors;
  std::vector<ErrorDetail> warnings;
  bool operator==(const ValidateErrorAnswer&) const = default;
};

const vorn_json::RecordDesc<ErrorEnvelope>& json_record(vorn_json::Tag<ErrorEnvelope>);
const vorn_json::RecordDesc<ValidateErrorAnswer>& json_record(vorn_json::Tag<ValidateErrorAnswer>);

}  // namespace vorn_build::contract
