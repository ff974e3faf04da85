#pragma once
// What the build request pipeline made of a request before building (the
// resolved inputs and their parts), and what a build applied at the termini,
// caps and junctions. Written only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

struct ValidationDepthSummary {
  std::string requested_depth;
  std::string default_depth = default_validation_depth();
  bool operator==(const ValidationDepthSummary&) const = default;
};

struct ResolvedTerminiPolicy {
  std::string head;
  std::string tail;
  bool operator==(const ResolvedTerminiPolicy&) const = default;
};

inline constexpr std::string_view kPromotionApplied = "linear_homopolymer_to_linear_sequence_polymer";
inline constexpr std::string_view kPromotionReason = "terminal_aware_source_bundle";

struct TargetNormalizationSummary {
  std::string applied = std::string(kPromotionApplied);
  std::string reason = std::string(kPromotionReason);
  std::string head_token;
  std::string tail_token;
  std::vector<std::string> sequence;
  std::string requested_mode;
  std::optional<std::string> requested_repeat_unit;
  std::optional<std::size_t> requested_n_repeat;
  bool operator==(const TargetNormalizationSummary&) const = default;
};

struct ResolvedArtifactSummary {
  std::string coordinates;
  std::optional<std::string> raw_coordinates;
  std::string build_manifest;
  std::string charge_manifest;
  std::string inpcrd;
  std::optional<std::string> topology;
  std::string topology_graph;
  std::optional<std::string> ensemble_manifest;
  bool operator==(const ResolvedArtifactSummary&) const = default;
};

struct ResolvedSourceArtifacts {
  std::string coordinates;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> topology;
  std::optional<std::string> forcefield_ref;
  bool operator==(const ResolvedSourceArtifacts&) const = default;
};

struct TopologyTransferRequestedOutputs {
  bool inpcrd = false;
  bool topology = false;
  bool operator==(const TopologyTransferRequestedOutputs&) const = default;
};

inline constexpr std::string_view kTopologyRequirement =
    "artifacts.topology requires bundle.artifacts.source_topology_ref to reference a transferable .prmtop";
inline constexpr std::string_view kInpcrdRequirement =
    "artifacts.inpcrd is coordinate-only and does not transfer bonded terms by itself";

struct TopologyTransferRequirements {
  std::string topology = std::string(kTopologyRequirement);
  std::string inpcrd = std::string(kInpcrdRequirement);
  bool operator==(const TopologyTransferRequirements&) const = default;
};

struct TopologyTransferSummary {
  bool supported = false;
  TopologyTransferRequestedOutputs requested_outputs;
  TopologyTransferRequirements requirements;
  bool operator==(const TopologyTransferSummary&) const = default;
};

struct ResolvedInputsSummary {
  std::string source_bundle_id;
  std::string source_bundle_path;
  std::optional<std::string> source_bundle_digest;
  std::string target_mode;
  std::string realization_mode;
  ValidationDepthSummary validation;
  ResolvedTerminiPolicy resolved_termini_policy;
  std::uint64_t resolved_seed = 0;
  std::string seed_policy;
  std::optional<TargetNormalizationSummary> target_normalization;
  ResolvedArtifactSummary resolved_artifacts;
  ResolvedSourceArtifacts resolved_source_artifacts;
  TopologyTransferSummary topology_transfer;
  bool operator==(const ResolvedInputsSummary&) const = default;
};

struct AppliedTerminusSummary {
  std::string requested_policy;
  std::optional<std::string> resolved_token;
  std::optional<std::string> template_resname;
  std::optional<std::string> applied_resname;
  bool operator==(const AppliedTerminusSummary&) const = default;
};

struct AppliedTerminiSummary {
  AppliedTerminusSummary head;
  AppliedTerminusSummary tail;
  bool operator==(const AppliedTerminiSummary&) const = default;
};

struct AppliedCapSummary {
  std::string node_id;
  std::string request_node_id;
  std::string port_name;
  CapBinding cap;
  std::string application_source;  // "request_override" or "bundle_default"
  std::string cap_node_id;
  bool operator==(const AppliedCapSummary&) const = default;
};

struct AppliedJunctionSummary {
  std::optional<std::string> head_attach_atom;
  std::vector<std::string> head_leaving_atoms;
  std::optional<std::string> tail_attach_atom;
  std::vector<std::string> tail_leaving_atoms;
  bool operator==(const AppliedJunctionSummary&) const = default;
};

// ---- resolution rules

// The termini policies in force: the exact text "default" becomes
// "source_default" with the warning "W_DEFAULT_TERMINI_RESOLVED" at
// /target/termini/head or /target/termini/tail ("default resolved to
// source_default"), head first; every other text stays as it is.
struct TerminiResolution {
  ResolvedTerminiPolicy policy;
  std::vector<ErrorDetail> warnings;
};
TerminiResolution resolve_termini_policy(const TerminiPolicy& termini);

// True when the source topology reference is present and its file extension
// is "prmtop" in any ASCII letter case.
bool topology_transferable(const SourceArtifacts& artifacts);

// The output paths of a run: requested paths, else paths derived from the
// coordinates path (".raw.pdb" only with a relaxation, ".inpcrd", ".prmtop"
// only when topology transfer is supported, ".topology.json", and the default
// ensemble manifest path in the conformation mode "ensemble").
ResolvedArtifactSummary resolve_artifact_summary(const ArtifactRequest& requested, const Realization& realization,
                                                 bool topology_transfer_supported);
// The eight output paths by artifact key ("coordinates", "raw_coordinates",
// "build_manifest", "charge_manifest", "inpcrd", "topology", "topology_graph",
// "ensemble_manifest"); none where the run writes no such file.
std::array<std::pair<const char*, std::optional<std::string>>, 8> artifact_paths_by_key(const ResolvedArtifactSummary& s);

// The bundle's training files: relative paths taken from the folder of the
// bundle file (the request's bundle_path without its last component, "."
// when it has none), absolute ones unchanged; forcefield_ref is not resolved.
ResolvedSourceArtifacts resolve_source_artifacts(const SourceArtifacts& artifacts, std::string_view bundle_path);

TopologyTransferSummary topology_transfer_summary(bool supported, const ArtifactRequest& requested);

const vorn_json::RecordDesc<ValidationDepthSummary>& json_record(vorn_json::Tag<ValidationDepthSummary>);
const vorn_json::RecordDesc<ResolvedTerminiPolicy>& json_record(vorn_json::Tag<ResolvedTerminiPolicy>);
const vorn_json::RecordDesc<TargetNormalizationSummary>& json_record(vorn_json::Tag<TargetNormalizationSummary>);
const vorn_json::RecordDesc<ResolvedArtifactSummary>& json_record(vorn_json::Tag<ResolvedArtifactSummary>);
const vorn_json::RecordDesc<ResolvedSourceArtifacts>& json_record(vorn_json::Tag<ResolvedSourceArtifacts>);
const vorn_json::RecordDesc<TopologyTransferRequestedOutputs>& json_record(vorn_json::Tag<TopologyTransferRequestedOutputs>);
const vorn_json::RecordDesc<TopologyTransferRequirements>& json_record(vorn_json::Tag<TopologyTransferRequirements>);
const vorn_json::RecordDesc<TopologyTransferSummary>& json_record(vorn_json::Tag<TopologyTransferSummary>);
const vorn_json::RecordDesc<ResolvedInputsSummary>& json_record(vorn_json::Tag<ResolvedInputsSummary>);
const vorn_json::RecordDesc<AppliedTerminusSummary>& json_record(vorn_json::Tag<AppliedTerminusSummary>);
const vorn_json::RecordDesc<AppliedTerminiSummary>& json_record(vorn_json::Tag<AppliedTerminiSummary>);
const vorn_json::RecordDesc<AppliedCapSummary>& json_record(vorn_json::Tag<AppliedCapSummary>);
const vorn_json::RecordDesc<AppliedJunctionSummary>& json_record(vorn_json::Tag<AppliedJunctionSummary>);

}  // namespace vorn_build::contract
