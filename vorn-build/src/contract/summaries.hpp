/*
 * Pairs each report record template with a json_record or json_variant descriptor, found through
 * its Tag overload, that gives the schema type name and the JSON key of each member. vorn_json
 * uses these descriptors to write the records as values and text. Each descriptor is built once
 * into a function-local static and returned by reference, and the builder calls fix the key order.
 * The summary records nest inside the envelope and manifest records, so a change to one summary's
 * fields or keys shows up in every document that embeds it.
 */
#pragma once
// The records that carry the polymer builder's quality-check and solver
// reports: the run summary, the preflight summary, the build manifest's
// summary, and the documents around them (success and validate envelopes,
// the result envelope schema, the build manifest).
//
// They are templates over the two report types, `Qc` (the build quality
// report, schema name "BuildQcReport") and `Solver` (the rotatable-edge
// solver report, "BuildSolverReport"), which the polymer builder declares as
// records; the builder's side names the instances, e.g.
//   using RunSummary = RunSummaryOf<BuildQcReport, BuildSolverReport>;
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/envelopes.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/manifest_parts.hpp"
#include "vorn-build/src/contract/normalized_request.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"

namespace vorn_build::contract {

// Default of every RunSummary's topology_graph_version, so a new value reaches all run summaries
// that do not set their own.
inline constexpr std::string_view kTopologyGraphVersion = "vorn-build.topology-graph.v5";
// The reason text that shallow_preflight stores; a shallow validation's preflight always carries
// exactly this string.
inline constexpr std::string_view kShallowPreflightReason =
    "geometry/QC preflight skipped; set validation.depth=deep to execute build and QC during validation";

// The summary inside a success envelope. The defaulted == compares member by member, so Qc and
// Solver must themselves be equality-comparable.
template <class Qc, class Solver>
struct RunSummaryOf {
  std::string build_mode;
  std::size_t n_repeat = 0;
  std::size_t atom_count = 0;
  std::size_t total_repeat_units = 0;
  std::size_t total_residues = 0;
  std::string conformation_mode;
  std::uint64_t seed = 0;
  // One structure unless a run sets a larger ensemble.
  std::size_t ensemble_size = 1;
  std::string topology_graph_version = std::string(kTopologyGraphVersion);
  // Value-initialised, so a summary is complete even before a quality report is filled in.
  Qc qc{};
  // Left empty when the run produced no solver report; unlike qc, it is not always present.
  std::optional<Solver> solver;
  BuildPhaseTimingsMs timings_ms;
  std::optional<RelaxReport> solver_cleanup;
  std::optional<RelaxReport> relax;
  OverlapStatusSummary overlap_status;
  bool operator==(const RunSummaryOf&) const = default;
};

// Written only as a value tree; absent optional keys are left out.
template <class Qc, class Solver>
struct PreflightSummaryOf {
  // Stays false for a shallow validation; a deep preflight that runs the build sets it and fills
  // the optional reports.
  bool executed = false;
  std::optional<std::string> mode;
  std::optional<std::string> reason;
  std::optional<std::string> base_conformation_mode;
  std::optional<std::size_t> target_residue_count;
  std::optional<std::map<std::string, AppliedJunctionSummary>> applied_junctions;
  BuildPhaseTimingsMs timings_ms;
  std::optional<Qc> qc;
  std::optional<Solver> solver;
  std::optional<RelaxReport> solver_cleanup;
  std::optional<RelaxReport> relax;
  OverlapStatusSummary overlap_status;
  bool operator==(const PreflightSummaryOf&) const = default;
};

// The preflight summary of a shallow validation: not executed, mode
// "shallow", the fixed reason, zero timings, overlaps not evaluated.
template <class Qc, class Solver>
PreflightSummaryOf<Qc, Solver> shallow_preflight() {
  // A default PreflightSummaryOf already has executed false and default timings, so only the mode,
  // the reason and the overlap status need setting.
  PreflightSummaryOf<Qc, Solver> p;
  p.mode = "shallow";
  p.reason = std::string(kShallowPreflightReason);
  p.overlap_status = overlap_status_summary(std::nullopt, std::nullopt, std::nullopt);
  return p;
}

// The summary stored in the build manifest. Besides the counts and reports of the run summary, it
// records the resolved sequence, residue names, root node ids, caps, termini and applied
// junctions.
template <class Qc, class Solver>
struct BuildManifestSummaryOf {
  std::size_t atom_count = 0;
  std::size_t total_repeat_units = 0;
  std::size_t total_residues = 0;
  // Optional: the manifest can be written without a net charge.
  std::optional<float> net_charge_e;
  std::vector<std::string> resolved_sequence;
  std::vector<std::string> template_sequence_resnames;
  std::vector<std::string> applied_residue_resnames;
  std::string request_root_node_id;
  std::string expanded_root_node_id;
  bool graph_has_cycle = false;
  AppliedTerminiSummary applied_termini;
  std::vector<AppliedCapSummary> applied_caps;
  std::size_t bond_count = 0;
  std::string realization_mode;
  std::size_t ensemble_size = 1;
  std::optional<RelaxReport> relax;
  std::optional<RelaxReport> solver_cleanup;
  std::optional<Solver> solver;
  // A std::map, so junctions are kept and written in key order whatever order they were applied
  // in.
  std::map<std::string, AppliedJunctionSummary> applied_junctions;
  BuildPhaseTimingsMs timings_ms;
  Qc qc{};
  OverlapStatusSummary overlap_status;
  bool operator==(const BuildManifestSummaryOf&) const = default;
};

// Success document of a build; status defaults to "ok", and schema_version comes from the request
// schema constant, not the manifest one.
template <class Qc, class Solver>
struct SuccessEnvelopeOf {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string status = "ok";
  std::string request_id;
  ArtifactRequest artifacts;
  RunSummaryOf<Qc, Solver> summary;
  std::vector<ErrorDetail> warnings;
  bool operator==(const SuccessEnvelopeOf&) const = default;
};

// Document returned by a validation; valid defaults to true, and preflight holds either a
// shallow_preflight value or an executed preflight.
template <class Qc, class Solver>
struct ValidateEnvelopeOf {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string status = "ok";
  bool valid = true;
  NormalizedBuildRequest normalized_request;
  ResolvedInputsSummary resolved_inputs;
  PreflightSummaryOf<Qc, Solver> preflight;
  std::vector<ErrorDetail> warnings;
  bool operator==(const ValidateEnvelopeOf&) const = default;
};

// Exists for its schema: anyOf [SuccessEnvelope, ErrorEnvelope].
template <class Qc, class Solver>
using ResultEnvelopeSchemaOf = std::variant<SuccessEnvelopeOf<Qc, Solver>, ErrorEnvelope>;

// Top-level build manifest; its schema_version default comes from kBuildManifestSchemaVersion,
// which is separate from the request schema version used by the envelopes.
template <class Qc, class Solver>
struct BuildManifestSchemaOf {
  std::string schema_version = std::string(kBuildManifestSchemaVersion);
  std::optional<std::string> version;  // left out when absent; a build run never sets it
  std::string request_id;
  NormalizedBuildRequest normalized_request;
  ResolvedInputsSummary resolved_inputs;
  BuildManifestSourceBundle source_bundle;
  BuildTarget target;
  BuildManifestRealization realization;
  BuildManifestArtifacts artifacts;
  BuildArtifactDigests artifact_digests;
  MdReadyHandoff md_ready_handoff;
  BuildManifestSummaryOf<Qc, Solver> summary;
  BuildManifestProvenance provenance;
  std::vector<ErrorDetail> warnings;
  bool operator==(const BuildManifestSchemaOf&) const = default;
};

// The manifest file text: pretty, declaration order, one trailing newline.
template <class Qc, class Solver>
std::string build_manifest_text(const BuildManifestSchemaOf<Qc, Solver>& manifest) {
  // Pretty output, with the extra newline appended after serialising so the file ends in exactly
  // one newline.
  vorn_json::WriteOptions o;
  o.pretty = true;
  return vorn_json::to_text(manifest, o) + "\n";
}

// ------------------------------------------------------------ declarations

template <class Qc, class Solver>
const vorn_json::RecordDesc<RunSummaryOf<Qc, Solver>>& json_record(vorn_json::Tag<RunSummaryOf<Qc, Solver>>) {
  using T = RunSummaryOf<Qc, Solver>;
  using namespace vorn_json;
  // Built on the first call only; function-local static initialisation runs once even with
  // concurrent callers. The `.template` keyword is required because RecordBuilder<T> depends on
  // the template parameters. The size_t counts are declared with the Usize field type explicitly.
  static const auto d = RecordBuilder<T>("RunSummary")
                            .field("build_mode", &T::build_mode)
                            .template field<Usize>("n_repeat", &T::n_repeat)
                            .template field<Usize>("atom_count", &T::atom_count)
                            .template field<Usize>("total_repeat_units", &T::total_repeat_units)
                            .template field<Usize>("total_residues", &T::total_residues)
                            .field("conformation_mode", &T::conformation_mode)
                            .field("seed", &T::seed)
                            .template field<Usize>("ensemble_size", &T::ensemble_size)
                            .field("topology_graph_version", &T::topology_graph_version)
                            .field("qc", &T::qc)
                            .field("solver", &T::solver)
                            .field("timings_ms", &T::timings_ms)
                            .field("solver_cleanup", &T::solver_cleanup)
                            .field("relax", &T::relax)
                            .field("overlap_status", &T::overlap_status)
                            .build();
  // The reference stays valid for the rest of the program, since it names the static.
  return d;
}

template <class Qc, class Solver>
const vorn_json::RecordDesc<PreflightSummaryOf<Qc, Solver>>& json_record(vorn_json::Tag<PreflightSummaryOf<Qc, Solver>>) {
  using T = PreflightSummaryOf<Qc, Solver>;
  using namespace vorn_json;
  // Every optional here except none is marked kSkipIfAbsent, so a shallow preflight writes only
  // executed, mode, reason, timings_ms and overlap_status.
  static const auto d =
      RecordBuilder<T>("PreflightSummary")
          .field("executed", &T::executed)
          .field("mode", &T::mode, kSkipIfAbsent)
          .field("reason", &T::reason, kSkipIfAbsent)
          .field("base_conformation_mode", &T::base_conformation_mode, kSkipIfAbsent)
          .template field<Opt<Usize>>("target_residue_count", &T::target_residue_count, kSkipIfAbsent)
          .field("applied_junctions", &T::applied_junctions, kSkipIfAbsent)
          .field("timings_ms", &T::timings_ms)
          .field("qc", &T::qc, kSkipIfAbsent)
          .field("solver", &T::solver, kSkipIfAbsent)
          .field("solver_cleanup", &T::solver_cleanup, kSkipIfAbsent)
          .field("relax", &T::relax, kSkipIfAbsent)
          .field("overlap_status", &T::overlap_status)
          .build();
  return d;
}

template <class Qc, class Solver>
const vorn_json::RecordDesc<BuildManifestSummaryOf<Qc, Solver>>& json_record(
    vorn_json::Tag<BuildManifestSummaryOf<Qc, Solver>>) {
  using T = BuildManifestSummaryOf<Qc, Solver>;
  using namespace vorn_json;
  // Key order follows these calls, not the struct's member order; relax precedes solver_cleanup
  // here, unlike in RunSummary.
  static const auto d = RecordBuilder<T>("BuildManifestSummary")
                            .template field<Usize>("atom_count", &T::atom_count)
                            .template field<Usize>("total_repeat_units", &T::total_repeat_units)
                            .template field<Usize>("total_residues", &T::total_residues)
                            .field("net_charge_e", &T::net_charge_e)
                            .field("resolved_sequence", &T::resolved_sequence)
                            .field("template_sequence_resnames", &T::template_sequence_resnames)
                            .field("applied_residue_resnames", &T::applied_residue_resnames)
                            .field("request_root_node_id", &T::request_root_node_id)
                            .field("expanded_root_node_id", &T::expanded_root_node_id)
                            .field("graph_has_cycle", &T::graph_has_cycle)
                            .field("applied_termini", &T::applied_termini)
                            .field("applied_caps", &T::applied_caps)
                            .template field<Usize>("bond_count", &T::bond_count)
                            .field("realization_mode", &T::realization_mode)
                            .template field<Usize>("ensemble_size", &T::ensemble_size)
                            .field("relax", &T::relax)
                            .field("solver_cleanup", &T::solver_cleanup)
                            .field("solver", &T::solver)
                            .field("applied_junctions", &T::applied_junctions)
                            .field("timings_ms", &T::timings_ms)
                            .field("qc", &T::qc)
                            .field("overlap_status", &T::overlap_status)
                            .build();
  return d;
}

template <class Qc, class Solver>
const vorn_json::RecordDesc<SuccessEnvelopeOf<Qc, Solver>>& json_record(vorn_json::Tag<SuccessEnvelopeOf<Qc, Solver>>) {
  using T = SuccessEnvelopeOf<Qc, Solver>;
  using namespace vorn_json;
  // Key order of the success document: schema_version and status first, then request_id,
  // artifacts, summary and warnings.
  static const auto d = RecordBuilder<T>("SuccessEnvelope")
                            .field("schema_version", &T::schema_version)
                            .field("status", &T::status)
                            .field("request_id", &T::request_id)
                            .field("artifacts", &T::artifacts)
                            .field("summary", &T::summary)
                            .field("warnings", &T::warnings)
                            .build();
  return d;
}

template <class Qc, class Solver>
const vorn_json::RecordDesc<ValidateEnvelopeOf<Qc, Solver>>& json_record(vorn_json::Tag<ValidateEnvelopeOf<Qc, Solver>>) {
  using T = ValidateEnvelopeOf<Qc, Solver>;
  using namespace vorn_json;
  // Same leading keys as the success envelope, followed by the validation-specific members.
  static const auto d = RecordBuilder<T>("ValidateEnvelope")
                            .field("schema_version", &T::schema_version)
                            .field("status", &T::status)
                            .field("valid", &T::valid)
                            .field("normalized_request", &T::normalized_request)
                            .field("resolved_inputs", &T::resolved_inputs)
                            .field("preflight", &T::preflight)
                            .field("warnings", &T::warnings)
                            .build();
  return d;
}

// The Tag is spelled as the full variant type, which is the same type as ResultEnvelopeSchemaOf,
// so this overload is found for that alias.
template <class Qc, class Solver>
const vorn_json::VariantDesc<ResultEnvelopeSchemaOf<Qc, Solver>>& json_variant(
    vorn_json::Tag<std::variant<SuccessEnvelopeOf<Qc, Solver>, ErrorEnvelope>>) {
  // Carries only the schema name ResultEnvelopeSchema; the other two initialisers are left empty.
  static const vorn_json::VariantDesc<ResultEnvelopeSchemaOf<Qc, Solver>> d{"ResultEnvelopeSchema", "", {}};
  return d;
}

template <class Qc, class Solver>
const vorn_json::RecordDesc<BuildManifestSchemaOf<Qc, Solver>>& json_record(
    vorn_json::Tag<BuildManifestSchemaOf<Qc, Solver>>) {
  using T = BuildManifestSchemaOf<Qc, Solver>;
  using namespace vorn_json;
  // Only version is skippable, so every other manifest key is written on each build.
  static const auto d = RecordBuilder<T>("BuildManifestSchema")
                            .field("schema_version", &T::schema_version)
                            .field("version", &T::version, kSkipIfAbsent)
                            .field("request_id", &T::request_id)
                            .field("normalized_request", &T::normalized_request)
                            .field("resolved_inputs", &T::resolved_inputs)
                            .field("source_bundle", &T::source_bundle)
                            .field("target", &T::target)
                            .field("realization", &T::realization)
                            .field("artifacts", &T::artifacts)
                            .field("artifact_digests", &T::artifact_digests)
                            .field("md_ready_handoff", &T::md_ready_handoff)
                            .field("summary", &T::summary)
                            .field("provenance", &T::provenance)
                            .field("warnings", &T::warnings)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
