/*
 * Describes the two contract answers field by field for the JSON layer. Each descriptor is built
 * on first use in a function-local static and returned by reference on every later call. The
 * errors and warnings fields are written through ErrorDetail's own record.
 */
#include "vorn-build/src/contract/envelopes.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

const RecordDesc<ErrorEnvelope>& json_record(Tag<ErrorEnvelope>) {
  using T = ErrorEnvelope;
  static const auto d = RecordBuilder<T>("ErrorEnvelope")
                            .field("schema_version", &T::schema_version)
                            .field("status", &T::status)
                            .field("request_id", &T::request_id)
                            .field("errors", &T::errors)
                            .field("warnings", &T::warnings)
                            .build();
  return d;
}

const RecordDesc<ValidateErrorAnswer>& json_record(Tag<ValidateErrorAnswer>) {
  using T = ValidateErrorAnswer;
  // Beside the error envelope's fields this answer carries "valid" in place of "request_id".
  static const auto d = RecordBuilder<T>("ValidateErrorAnswer")
                            .field("schema_version", &T::schema_version)
                            .field("status", &T::status)
                            .field("valid", &T::valid)
                            .field("errors", &T::errors)
                            .field("warnings", &T::warnings)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
