/*
 * Makes the contract's error and warning details, turning each given field path into a JSON
 * pointer first. It also describes ErrorDetail for JSON output. A detail whose path is absent,
 * blank or yields no piece is written without a "path" key.
 */
#include "vorn-build/src/contract/error_detail.hpp"

#include <utility>

#include "support/src/text.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

std::optional<std::string> json_pointer(std::string_view path) {
  const std::string_view t = vorn_support::trim(path);
  // A path made only of white space gives no pointer.
  if (t.empty()) return std::nullopt;
  // The pointer is kept after trimming. Example: " /a/b " is stored as "/a/b".
  if (t.front() == '/') return std::string(t);
  return json_pointer_of(std::string(t), true);
}

ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message) {
  // An absent path and a path that yields no pointer both end as a detail without a path.
  return ErrorDetail{std::move(code), path ? json_pointer(*path) : std::nullopt, std::move(message), "error"};
}

ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message) {
  return ErrorDetail{std::move(code), path ? json_pointer(*path) : std::nullopt, std::move(message), "warning"};
}

ErrorDetail config_validation_error(const FieldPathError& failure) {
  // The reader's pointer is kept byte for byte (keys with blanks at their ends included).
  return ErrorDetail{"E_CONFIG_VALIDATION", failure.json_pointer(), failure.message, "error"};
}

const RecordDesc<ErrorDetail>& json_record(Tag<ErrorDetail>) {
  // kSkipIfAbsent leaves the "path" key out rather than writing an empty value.
  static const auto d = RecordBuilder<ErrorDetail>("ErrorDetail")
                            .field("code", &ErrorDetail::code)
                            .field("path", &ErrorDetail::path, kSkipIfAbsent)
                            .field("message", &ErrorDetail::message)
                            .field("severity", &ErrorDetail::severity)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
