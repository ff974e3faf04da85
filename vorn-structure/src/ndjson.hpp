#pragma once
// One JSON value per line on the standard error stream (progress events).
#include "json/src/value.hpp"

namespace vorn_structure::ndjson {

struct NdjsonEmitter {
  bool enabled = false;
  // Writes the value as one compact line (object keys sorted) followed by a
  // line feed, under the stream's lock; nothing when disabled.
  void emit(const vorn_json::Value& value) const;
};

}  // namespace vorn_structure::ndjson
