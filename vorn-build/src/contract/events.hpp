#pragma once
// Progress events of a build run: ten kinds tagged by "event", each carrying
// the request id right after the tag. Written as compact event lines, keys in
// declaration order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/request.hpp"

namespace vorn_build::contract {

namespace event {
struct RunStarted {
  std::string request_id;
  bool operator==(const RunStarted&) const = default;
};
struct SourceLoaded {
  std::string request_id;
  std::size_t training_oligomer_n = 0;
  std::string bundle_id;
  bool operator==(const SourceLoaded&) const = default;
};
struct PhaseStarted {
  std::string request_id;
  std::string phase;
  bool operator==(const PhaseStarted&) const = default;
};
struct ChainGrowthStarted {
  std::string request_id;
  std::size_t target_repeats = 0;
  std::string conformation_mode;
  std::uint64_t seed = 0;
  bool operator==(const ChainGrowthStarted&) const = default;
};
struct ChainGrowthProgress {
  std::string request_id;
  std::size_t completed_repeats = 0;
  std::size_t target_repeats = 0;
  float progress_pct = 0.0f;
  bool operator==(const ChainGrowthProgress&) const = default;
};
struct ChainGrowthCompleted {
  std::string request_id;
  std::size_t target_repeats = 0;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const ChainGrowthCompleted&) const = default;
};
struct ManifestWritten {
  std::string request_id;
  std::string path;
  bool operator==(const ManifestWritten&) const = default;
};
struct PhaseCompleted {
  std::string request_id;
  std::string phase;
  bool operator==(const PhaseCompleted&) const = default;
};
struct RunCompleted {
  std::string request_id;
  ArtifactRequest artifacts;
  bool operator==(const RunCompleted&) const = default;
};
struct RunFailed {
  std::string request_id;
  ErrorDetail error;
  bool operator==(const RunFailed&) const = default;
};

const vorn_json::RecordDesc<RunStarted>& json_record(vorn_json::Tag<RunStarted>);
const vorn_json::RecordDesc<SourceLoaded>& json_record(vorn_json::Tag<SourceLoaded>);
const vorn_json::RecordDesc<PhaseStarted>& json_record(vorn_json::Tag<PhaseStarted>);
const vorn_json::RecordDesc<ChainGrowthStarted>& json_record(vorn_json::Tag<ChainGrowthStarted>);
const vorn_json::RecordDesc<ChainGrowthProgress>& json_record(vorn_json::Tag<ChainGrowthProgress>);
const vorn_json::RecordDesc<ChainGrowthCompleted>& json_record(vorn_json::Tag<ChainGrowthCompleted>);
const vorn_json::RecordDesc<ManifestWritten>& json_record(vorn_json::Tag<ManifestWritten>);
const vorn_json::RecordDesc<PhaseCompleted>& json_record(vorn_json::Tag<PhaseCompleted>);
const vorn_json::RecordDesc<RunCompleted>& json_record(vorn_json::Tag<RunCompleted>);
const vorn_json::RecordDesc<RunFailed>& json_record(vorn_json::Tag<RunFailed>);
}  // namespace event

using RunEvent = std::variant<event::RunStarted, event::SourceLoaded, event::PhaseStarted, event::ChainGrowthStarted,
                              event::ChainGrowthProgress, event::ChainGrowthCompleted, event::ManifestWritten,
                              event::PhaseCompleted, event::RunCompleted, event::RunFailed>;

namespace event {
// Declared beside the kinds so that argument-dependent lookup on the variant finds it.
const vorn_json::VariantDesc<RunEvent>& json_variant(vorn_json::Tag<RunEvent>);
}  // namespace event

// The compact event line of `e` without its newline: "event" first, then
// "request_id", then the kind's fields.
std::string event_line(const RunEvent& e);
// Writes the event line and a newline to `out` (the standard error stream
// when streaming) in one write.
void write_event_line(std::FILE* out, const RunEvent& e);

}  // namespace vorn_build::contract

