#pragma once
// The answer side of the packing contract: error details, the success, error
// and validation envelopes, the run events and the resolved inputs summary.
//
// Envelopes and events leave absent optional fields out; the resolved inputs
// summary writes them as null. None of these records is read back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/agent/records_request.hpp"

namespace vorn_pack::agent {

// ---------------------------------------------------------------- resolved inputs summary

// One string or a list of strings.
struct OneOrManyStrings {
  std::variant<std::string, std::vector<std::string>> value;
  friend bool operator==(const OneOrManyStrings&, const OneOrManyStrings&) = default;
};
// None for no value, the single string for one distinct value, else the
// distinct values in ascending byte order.
std::optional<OneOrManyStrings> one_or_many(std::vector<std::string> values);

struct OneOrManyStringsCodec {
  using type = OneOrManyStrings;
  static constexpr bool is_optional = false;
  static vorn_json::Status read(vorn_json::Source& s, OneOrManyStrings& v);
  static void write(vorn_json::Writer& w, const OneOrManyStrings& v);
  static vorn_json::Value to_value(const OneOrManyStrings& v);
  static vorn_json::Value schema(vorn_json::SchemaContext& ctx);
};

struct NeutralizationPreconditions {
  bool requested = false;
  bool satisfied = false;
  std::vector<std::string> missing_charge_components;
};
const vorn_json::RecordDesc<NeutralizationPreconditions>& json_record(vorn_json::Tag<NeutralizationPreconditions>);

struct SaltSummary {
  std::optional<std::string> name;
  std::optional<std::string> formula;
  std::map<std::string, std::uint64_t> species;
  std::optional<float> molar;
};
const vorn_json::RecordDesc<SaltSummary>& json_record(vorn_json::Tag<SaltSummary>);

struct ResolvedInputsSummary {
  std::string morphology_mode;
  std::uint64_t component_inventory_count = 0;
  std::uint64_t component_instance_count = 0;
  bool polymer_build_handoff_present = false;
  std::optional<OneOrManyStrings> polymer_build_manifest_version;
  bool topology_graph_present = false;
  std::optional<OneOrManyStrings> topology_graph_version;
  std::string output_format;
  std::string md_package;
  bool write_conect = true;
  bool preserve_topology_graph = true;
  std::optional<std::string> charge_source_kind;
  std::vector<std::string> charge_source_kinds;
  NeutralizationPreconditions neutralization_preconditions;
  std::optional<SaltSummary> salt;
};
const vorn_json::RecordDesc<ResolvedInputsSummary>& json_record(vorn_json::Tag<ResolvedInputsSummary>);

// ---------------------------------------------------------------- envelopes

struct ErrorDetail {
  std::string code;
  std::optional<std::string> path;
  std::string message;
  std::string severity;

  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};
const vorn_json::RecordDesc<ErrorDetail>& json_record(vorn_json::Tag<ErrorDetail>);

struct ArtifactEnvelope {
  std::string coordinates;
  std::string manifest;
  std::optional<std::string> md_package;
};
const vorn_json::RecordDesc<ArtifactEnvelope>& json_record(vorn_json::Tag<ArtifactEnvelope>);

struct RunSummary {
  std::uint64_t component_count = 0;
  std::uint64_t total_atoms = 0;
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
  // False when the packing stopped short of its precision: the coordinates
  // are the best box found, with molecules closer than the tolerance.
  bool packing_converged = true;
};
const vorn_json::RecordDesc<RunSummary>& json_record(vorn_json::Tag<RunSummary>);

struct RunSuccessEnvelope {
  std::string schema_version{kSchemaVersion};
  std::string status = "ok";
  std::optional<std::string> run_id;
  std::string output_dir;
  ArtifactEnvelope artifacts;
  RunSummary summary;
  std::string manifest_path;
  std::vector<ErrorDetail> warnings;
};
const vorn_json::RecordDesc<RunSuccessEnvelope>& json_record(vorn_json::Tag<RunSuccessEnvelope>);

struct RunErrorEnvelope {
  std::string schema_version{kSchemaVersion};
  std::string status = "error";
  std::optional<std::string> run_id;
  std::int32_t exit_code = 0;
  ErrorDetail error;
  std::vector<ErrorDetail> errors;
  std::vector<ErrorDetail> warnings;
  // The files a failed run still wrote (the best box of a packing that did
  // not converge); absent when it wrote none.
  std::optional<ArtifactEnvelope> artifacts;
};
const vorn_json::RecordDesc<RunErrorEnvelope>& json_record(vorn_json::Tag<RunErrorEnvelope>);

struct ValidateSuccessEnvelope {
  std::string schema_version{kSchemaVersion};
  std::string status = "ok";
  bool valid = true;
  BuildRequest normalized_request;
  ResolvedInputsSummary resolved_inputs;
  std::vector<ErrorDetail> warnings;
};
const vorn_json::RecordDesc<ValidateSuccessEnvelope>& json_record(vorn_json::Tag<ValidateSuccessEnvelope>);

// Describes the result only: a success or an error envelope, without a tag.
using ResultEnvelopeSchema = std::variant<RunSuccessEnvelope, RunErrorEnvelope>;
const vorn_json::VariantDesc<ResultEnvelopeSchema>& json_variant(vorn_json::Tag<ResultEnvelopeSchema>);

// The result schema of the contract (draft-07, root "ResultEnvelopeSchema").
vorn_json::Value result_schema();

// ---------------------------------------------------------------- run events

struct RunStartedEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::uint64_t elapsed_ms = 0;
};
struct PhaseStartedEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::string phase;
  std::uint64_t elapsed_ms = 0;
};
struct PhaseProgressEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::string phase;
  float progress_pct = 0.0f;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> eta_ms;
  std::optional<std::string> artifact;
};
struct PhaseCompletedEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::string phase;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> artifact;
};
struct RunCompletedEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::uint64_t elapsed_ms = 0;
  RunSuccessEnvelope final_envelope;
};
struct RunFailedEvent {
  std::string schema_version{kSchemaVersion};
  std::string run_id;
  std::uint64_t elapsed_ms = 0;
  RunErrorEnvelope final_envelope;
};
const vorn_json::RecordDesc<RunStartedEvent>& json_record(vorn_json::Tag<RunStartedEvent>);
const vorn_json::RecordDesc<PhaseStartedEvent>& json_record(vorn_json::Tag<PhaseStartedEvent>);
const vorn_json::RecordDesc<PhaseProgressEvent>& json_record(vorn_json::Tag<PhaseProgressEvent>);
const vorn_json::RecordDesc<PhaseCompletedEvent>& json_record(vorn_json::Tag<PhaseCompletedEvent>);
const vorn_json::RecordDesc<RunCompletedEvent>& json_record(vorn_json::Tag<RunCompletedEvent>);
const vorn_json::RecordDesc<RunFailedEvent>& json_record(vorn_json::Tag<RunFailedEvent>);

// Tagged by the key "event" ("run_started", "phase_started", ...).
using RunEvent = std::variant<RunStartedEvent, PhaseStartedEvent, PhaseProgressEvent, PhaseCompletedEvent,
                              RunCompletedEvent, RunFailedEvent>;
const vorn_json::VariantDesc<RunEvent>& json_variant(vorn_json::Tag<RunEvent>);

// One event as one compact JSON object ("event" first, then the kind's fields).
std::string to_event_line(const RunEvent& event);
// The event schema of the contract (draft-07, root "RunEvent").
vorn_json::Value event_schema();

}  // namespace vorn_pack::agent

namespace vorn_json {
template <>
struct DefaultCodecOf<vorn_pack::agent::OneOrManyStrings> {
  using type = vorn_pack::agent::OneOrManyStringsCodec;
};
}  // namespace vorn_json
