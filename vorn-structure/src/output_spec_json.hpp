#pragma once
// The JSON form of OutputSpec: {"path": ..., "format": "", "scale": null},
// also accepted as an array [path, format, scale].
#include "json/src/json.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_structure::model {

inline const vorn_json::RecordDesc<OutputSpec>& json_record(vorn_json::Tag<OutputSpec>) {
  static const auto d = vorn_json::RecordBuilder<OutputSpec>("OutputSpec")
                            .field("path", &OutputSpec::path)
                            .field("format", &OutputSpec::format, vorn_json::kDefault)
                            .field("scale", &OutputSpec::scale, vorn_json::kDefault)
                            .build();
  return d;
}

}  // namespace vorn_structure::model
