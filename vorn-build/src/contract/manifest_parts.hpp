/*
 * Defines the plain value structs of a build manifest and of the MD-ready handoff, with the
 * defaults a build run writes. Callers fill these structs; build_run_provenance assembles the
 * provenance part; the json_record overloads, one per struct, give the JSON layout used to write
 * them. Every struct has a defaulted memberwise operator==. The two version constants give the
 * schema identifiers that provenance and handoff carry by default.
 */
#pragma once
// Parts of the build manifest "vorn-build.manifest.v1" and its MD handoff
// "vorn-md.polymer-md-handoff.v1". Written only, as pretty text in
// declaration order. The defaults of the members are the values a build run
// writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// Default value of BuildManifestProvenance::schema_version; changing it changes every manifest
// written afterwards.
inline constexpr std::string_view kBuildManifestSchemaVersion = "vorn-build.manifest.v1";
// Default value of MdReadyHandoff::version.
inline constexpr std::string_view kMdHandoffVersion = "vorn-md.polymer-md-handoff.v1";

// Source bundle entry of the manifest: bundle_digest is optional and stays absent when no digest
// is known.
struct BuildManifestSourceBundle {
  std::string bundle_id;
  std::string bundle_path;
  std::optional<std::string> bundle_digest;
  TrainingContext training_context;
  bool operator==(const BuildManifestSourceBundle&) const = default;
};

struct BuildManifestRealization {
  std::string conformation_mode;
  // Defaults to 0 until the run's resolved seed is stored.
  std::uint64_t seed = 0;
  std::string seed_policy;
  std::optional<RelaxSpec> relax;
  bool operator==(const BuildManifestRealization&) const = default;
};

// Paths of the artifacts a run wrote: coordinates, charge_manifest, inpcrd and topology_graph
// always hold a path; the optional members are absent when that artifact was not produced.
struct BuildManifestArtifacts {
  std::string coordinates;
  std::optional<std::string> raw_coordinates;
  std::string charge_manifest;
  std::string inpcrd;
  std::optional<std::string> topology;
  std::string topology_graph;
  std::optional<std::string> ensemble_manifest;
  std::optional<std::string> forcefield_ref;
  bool operator==(const BuildManifestArtifacts&) const = default;
};

// "sha256:" and 64 lower-case hexadecimal digits per artefact; none when the
// artefact is absent or its file cannot be read.
struct BuildArtifactDigests {
  std::optional<std::string> coordinates;
  std::optional<std::string> raw_coordinates;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> inpcrd;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> ensemble_manifest;
  bool operator==(const BuildArtifactDigests&) const = default;
};

struct BuildMetadataSummary {
  std::optional<std::string> git_commit;
  std::optional<std::string> build_timestamp;
  std::optional<std::string> target_triple;
  bool operator==(const BuildMetadataSummary&) const = default;
};

struct BuildManifestProvenance {
  std::string schema_version = std::string(kBuildManifestSchemaVersion);
  std::string builder_version;
  std::string binary_version;
  std::string algorithm_version;       // "{conformation mode}.v1"
  std::string topology_transfer_mode;  // "residue_filtered_with_bonds" or "none"
  std::string source_bundle_path;
  std::optional<std::string> source_bundle_digest;
  std::optional<TargetNormalizationSummary> target_normalization;
  // Left with all three members absent unless a caller fills it, since build_run_provenance does
  // not set it.
  BuildMetadataSummary build_metadata;
  bool operator==(const BuildManifestProvenance&) const = default;
};

struct HandoffCoordinates {
  std::string path;
  // Handoff coordinate defaults: strict PDB columns with CONECT records and no CRYST1 line.
  std::string format = "pdb-strict";
  bool strict_columns = true;
  bool write_conect = true;
  bool has_cryst1 = false;
  bool operator==(const HandoffCoordinates&) const = default;
};

// Defaults describe a single copy: copy index 1, with source and packed chain lists each holding
// the one index 1.
struct HandoffChainInstanceMapping {
  std::size_t copy_index = 1;
  // Brace initialization selects the initializer-list constructor, so this is a one-element vector
  // holding 1, not a vector of size 1.
  std::vector<std::size_t> source_chain_indices{1};
  std::vector<std::size_t> packed_chain_indices{1};
  bool operator==(const HandoffChainInstanceMapping&) const = default;
};

struct MdReadyHandoff {
  std::string version = std::string(kMdHandoffVersion);
  HandoffCoordinates coordinates;
  std::string topology_graph;
  std::optional<std::string> topology;
  std::string charge_manifest;
  std::string source_structure_path;
  std::optional<std::string> source_topology_path;
  std::optional<std::string> source_charge_manifest_path;
  std::vector<std::string> sequence_tokens;
  std::vector<std::string> template_sequence_resnames;
  std::vector<std::string> applied_residue_resnames;
  // copy_count and chain_instance_mapping default to agree with each other: one copy and one
  // default mapping entry.
  std::size_t copy_count = 1;
  std::vector<HandoffChainInstanceMapping> chain_instance_mapping{HandoffChainInstanceMapping{}};
  std::optional<std::string> forcefield_ref;
  bool operator==(const MdReadyHandoff&) const = default;
};

// The provenance of a build run: both versions `version`, the algorithm
// version of the conformation mode, the transfer mode from whether the run
// wrote a topology, and the bundle path and digest of the manifest's source
// bundle entry.
BuildManifestProvenance build_run_provenance(std::string_view version, std::string_view conformation_mode,
                                             bool wrote_topology, const BuildManifestSourceBundle& source,
                                             std::optional<TargetNormalizationSummary> target_normalization);

// One descriptor overload per struct, selected by the Tag type; each returns a reference to a
// static that lives for the rest of the program.
const vorn_json::RecordDesc<BuildManifestSourceBundle>& json_record(vorn_json::Tag<BuildManifestSourceBundle>);
const vorn_json::RecordDesc<BuildManifestRealization>& json_record(vorn_json::Tag<BuildManifestRealization>);
const vorn_json::RecordDesc<BuildManifestArtifacts>& json_record(vorn_json::Tag<BuildManifestArtifacts>);
const vorn_json::RecordDesc<BuildArtifactDigests>& json_record(vorn_json::Tag<BuildArtifactDigests>);
const vorn_json::RecordDesc<BuildMetadataSummary>& json_record(vorn_json::Tag<BuildMetadataSummary>);
const vorn_json::RecordDesc<BuildManifestProvenance>& json_record(vorn_json::Tag<BuildManifestProvenance>);
const vorn_json::RecordDesc<HandoffCoordinates>& json_record(vorn_json::Tag<HandoffCoordinates>);
const vorn_json::RecordDesc<HandoffChainInstanceMapping>& json_record(vorn_json::Tag<HandoffChainInstanceMapping>);
const vorn_json::RecordDesc<MdReadyHandoff>& json_record(vorn_json::Tag<MdReadyHandoff>);

}  // namespace vorn_build::contract
