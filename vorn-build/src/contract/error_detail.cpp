#include "vorn-build/src/contract/error_detail.hpp"

#include <utility>

namespace vorn_build::contract {

using namespace vorn_json;

ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message) {
  return ErrorDetail{std::move(code), std::move(path), std::move(message), "error"};
}

ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message) {
  return ErrorDetail{std::move(code), std::move(path), std::move(message), "warning"};
}

ErrorDetail config_validation_error(const FieldPathError& failure) {
  return error_detail("E_CONFIG_VALIDATION", failure.json_pointer(), failure.message);
}

const RecordDesc<ErrorDetail>& json_record(Tag<ErrorDetail>) {
  static const auto d = RecordBuilder<ErrorDetail>("ErrorDetail")
                            .field("code", &ErrorDetail::code)
                            .field("path", &ErrorDetail::path, kSkipIfAbsent)
                            .field("message", &ErrorDetail::message)
                            .field("severity", &ErrorDetail::severity)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
