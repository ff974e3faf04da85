/*
 * Declares the plain-data records the packer writes into its manifest and MD-ready package, each
 * paired with a json_record overload that returns its field descriptor, plus SourceArtifactDetail,
 * which has no such overload. Records compose by holding one another by value or inside
 * std::optional and std::vector, so a ComponentInventoryItem can carry a whole
 * PolymerBuildHandoffSummary together with its ChainInstanceMapping list. ManifestInventoryItem
 * joins component, solvent and ion entries into one variant, and to_manifest_text is the generic
 * entry point that renders any of these records as indented text.
 */
#pragma once
// Records placed in the pack manifest and the MD-ready package, and the
// polymer handoff summaries they carry.
//
// Written as indented text in declaration order (two spaces per level) or as
// a value tree with sorted keys; every key is always written, an absent value
// as null. None of these records is read back and none has a schema.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/agent/records_request.hpp"

namespace vorn_pack::agent {

// Serves as the default for both cli_version and binary_version in PackProvenance, so both report
// this value unless a caller overwrites them.
inline constexpr std::string_view kPackCliVersion = "0.3.9";

// ---------------------------------------------------------------- polymer handoff summaries

struct ChainInstanceMapping {
  std::uint64_t copy_index = 0;
  // source_chain_indices and packed_chain_indices are separate lists, and nothing in the struct
  // ties their lengths together.
  std::vector<std::uint64_t> source_chain_indices;
  std::vector<std::uint64_t> packed_chain_indices;
};
const vorn_json::RecordDesc<ChainInstanceMapping>& json_record(vorn_json::Tag<ChainInstanceMapping>);

struct PolymerBuildHandoffSummary {
  std::string build_manifest;
  std::optional<std::string> manifest_version;
  std::string coordinates;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> forcefield_ref;
  // Kept as a Value rather than a typed record, so this header fixes nothing about its contents;
  // the same holds for summary below.
  vorn_json::Value source_bundle;
  vorn_json::Value summary;
  std::optional<std::string> source_structure_path;
  std::optional<std::string> source_topology_path;
  std::optional<std::vector<std::string>> source_sequence_tokens;
  std::optional<std::vector<std::string>> template_sequence_resnames;
  std::optional<std::vector<std::string>> applied_residue_resnames;
  // copy_count and source_chain_count_per_copy are stored counts; the struct does not check them
  // against the size of chain_instance_mapping.
  std::uint64_t copy_count = 0;
  std::uint64_t source_chain_count_per_copy = 0;
  std::vector<ChainInstanceMapping> chain_instance_mapping;
};
const vorn_json::RecordDesc<PolymerBuildHandoffSummary>& json_record(vorn_json::Tag<PolymerBuildHandoffSummary>);

struct BuiltSoluteArtifact {
  std::string path;
  std::string build_manifest;
  std::optional<std::string> build_mode;
  // target_n_repeat and seed are optional unsigned 64-bit values, so an absent value stays
  // distinct from zero.
  std::optional<std::uint64_t> target_n_repeat;
  std::optional<std::string> conformation_mode;
  std::optional<std::uint64_t> seed;
  vorn_json::Value source_bundle;
  std::optional<std::string> forcefield_ref;
  std::optional<std::vector<std::string>> source_sequence_tokens;
  std::optional<std::vector<std::string>> template_sequence_resnames;
  std::optional<std::vector<std::string>> applied_residue_resnames;
};
const vorn_json::RecordDesc<BuiltSoluteArtifact>& json_record(vorn_json::Tag<BuiltSoluteArtifact>);

struct PolymerArtifactSummary {
  std::string build_manifest;
  vorn_json::Value source_ref;
  vorn_json::Value target;
  vorn_json::Value realization;
};
const vorn_json::RecordDesc<PolymerArtifactSummary>& json_record(vorn_json::Tag<PolymerArtifactSummary>);

struct PolymerControlsSummary {
  std::string handoff_source;
  vorn_json::Value target;
  vorn_json::Value realization;
};
const vorn_json::RecordDesc<PolymerControlsSummary>& json_record(vorn_json::Tag<PolymerControlsSummary>);

// The per-component source information the pipeline keeps in memory; never
// written itself (see SourceSoluteManifestArtifact).
struct SourceArtifactDetail {
  // The first fourteen members match SourceSoluteManifestArtifact's in order and type.
  // to_manifest_artifact initialises positionally and relies on that match, so edit both structs
  // together.
  std::string kind;
  std::string path;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> build_manifest;
  std::optional<std::string> connectivity_hint;
  std::optional<std::string> parameter_source;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> source_structure_path;
  std::optional<std::string> source_topology_path;
  std::optional<std::vector<std::string>> source_sequence_tokens;
  std::optional<std::vector<std::string>> template_sequence_resnames;
  std::optional<std::vector<std::string>> applied_residue_resnames;
};

struct SourceSoluteManifestArtifact {
  std::string kind;
  std::string path;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> build_manifest;
  std::optional<std::string> connectivity_hint;
  std::optional<std::string> parameter_source;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> source_structure_path;
  std::optional<std::string> source_topology_path;
  std::optional<std::vector<std::string>> source_sequence_tokens;
  std::optional<std::vector<std::string>> template_sequence_resnames;
  std::optional<std::vector<std::string>> applied_residue_resnames;
  // SourceArtifactDetail has no atom count; this value arrives as a separate argument to
  // to_manifest_artifact.
  std::uint64_t atom_count = 0;
  // Moved in from to_manifest_artifact's by-value built argument.
  std::optional<BuiltSoluteArtifact> built_solute_artifact;
};
const vorn_json::RecordDesc<SourceSoluteManifestArtifact>& json_record(vorn_json::Tag<SourceSoluteManifestArtifact>);

// The manifest form of a source detail.
SourceSoluteManifestArtifact to_manifest_artifact(const SourceArtifactDetail& detail, std::uint64_t atom_count,
                                                  std::optional<BuiltSoluteArtifact> built);

struct TopologyGraphInventorySummary {
  std::string schema_version;
  std::string build_mode;
  // Stored independently of the counts below, which nothing here keeps in agreement with it.
  std::string architecture;
  // Every count starts at zero, so an unfilled summary reports no motifs, cycles, branch points,
  // ports or caps.
  std::uint64_t motif_count = 0;
  std::uint64_t cycle_count = 0;
  std::uint64_t branch_point_count = 0;
  std::uint64_t open_port_count = 0;
  std::uint64_t applied_cap_count = 0;
  std::uint64_t port_class_count = 0;
};
const vorn_json::RecordDesc<TopologyGraphInventorySummary>& json_record(vorn_json::Tag<TopologyGraphInventorySummary>);

// "linear", "cyclic", "branched" or "branched_cyclic".
std::string topology_architecture(std::uint64_t branch_point_count, std::uint64_t cycle_count);

// ---------------------------------------------------------------- manifest records

struct PackBuildMetadata {
  std::optional<std::string> git_commit;
  std::optional<std::string> build_timestamp;
  std::optional<std::string> target_triple;
};
const vorn_json::RecordDesc<PackBuildMetadata>& json_record(vorn_json::Tag<PackBuildMetadata>);

struct PackProvenance {
  // These member initialisers convert the string_view constants into owned strings, so a
  // default-constructed PackProvenance already carries the CLI, binary and schema versions.
  std::string cli_version{kPackCliVersion};
  std::string binary_version{kPackCliVersion};
  std::string schema_version{kSchemaVersion};
  // request_hash and engine_config_hash start empty.
  std::string request_hash;
  std::string engine_config_hash;
  PackBuildMetadata build_metadata;
};
const vorn_json::RecordDesc<PackProvenance>& json_record(vorn_json::Tag<PackProvenance>);

struct ComponentInputDigest {
  std::string name;
  std::optional<std::string> coordinates;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> build_manifest;
};
const vorn_json::RecordDesc<ComponentInputDigest>& json_record(vorn_json::Tag<ComponentInputDigest>);

struct PackArtifactDigests {
  std::optional<std::string> coordinates;
  std::optional<std::string> md_package;
  std::vector<ComponentInputDigest> component_inputs;
};
const vorn_json::RecordDesc<PackArtifactDigests>& json_record(vorn_json::Tag<PackArtifactDigests>);

struct PackEngineDecisions {
  std::string normalized_pack_config_hash;
  std::vector<std::string> request_charge_sources;
  vorn_json::Value details;
};
const vorn_json::RecordDesc<PackEngineDecisions>& json_record(vorn_json::Tag<PackEngineDecisions>);

struct ComponentChargeResolution {
  std::string name;
  std::uint64_t count = 0;
  std::string source_kind;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> topology;
  // Both charge figures are single-precision floats, which hold about seven significant digits.
  std::optional<float> per_instance_net_charge_e;
  std::optional<float> total_component_charge_e;
  std::optional<std::string> charge_source;
  std::vector<std::string> charge_source_kinds;
};
const vorn_json::RecordDesc<ComponentChargeResolution>& json_record(vorn_json::Tag<ComponentChargeResolution>);

struct ComponentInventoryItem {
  std::string name;
  std::uint64_t count = 0;
  std::string source_kind;
  std::string kind;
  std::string path;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<TopologyGraphInventorySummary> topology_graph_summary;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> build_manifest;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> connectivity_hint;
  std::optional<std::string> parameter_source;
  // An optional fixed-size array of exactly three floats.
  std::optional<std::array<float, 3>> aligned_euler;
  std::optional<PolymerBuildHandoffSummary> polymer_md_handoff;
};
const vorn_json::RecordDesc<ComponentInventoryItem>& json_record(vorn_json::Tag<ComponentInventoryItem>);

// The solvent and ion entries of the manifest's component inventory.
struct SolventInventoryItem {
  std::string name;
  std::string kind;
  std::optional<std::string> model;
  std::uint64_t molecule_count = 0;
};
const vorn_json::RecordDesc<SolventInventoryItem>& json_record(vorn_json::Tag<SolventInventoryItem>);

struct IonInventoryItem {
  std::string name;
  std::string kind;
  std::uint64_t molecule_count = 0;
};
const vorn_json::RecordDesc<IonInventoryItem>& json_record(vorn_json::Tag<IonInventoryItem>);

// One entry of the manifest's component inventory, written without a tag.
using ManifestInventoryItem = std::variant<ComponentInventoryItem, SolventInventoryItem, IonInventoryItem>;
// The order of the alternatives fixes std::variant's index: 0 is component, 1 is solvent and 2 is
// ion. Reordering them changes index() for existing values.
const vorn_json::VariantDesc<ManifestInventoryItem>& json_variant(vorn_json::Tag<ManifestInventoryItem>);

struct CoordinatesOutputMetadata {
  std::string path;
  std::string format;
  // Defaults to true, as do preserve_topology_graph below and both flags in OutputSummary.
  bool write_conect = true;
};
const vorn_json::RecordDesc<CoordinatesOutputMetadata>& json_record(vorn_json::Tag<CoordinatesOutputMetadata>);

struct PathFormatMetadata {
  std::string path;
  std::string format;
};
const vorn_json::RecordDesc<PathFormatMetadata>& json_record(vorn_json::Tag<PathFormatMetadata>);

struct MdPackageOutputMetadata {
  std::string path;
  std::string format;
  bool preserve_topology_graph = true;
};
const vorn_json::RecordDesc<MdPackageOutputMetadata>& json_record(vorn_json::Tag<MdPackageOutputMetadata>);

struct OutputMetadata {
  CoordinatesOutputMetadata coordinates;
  PathFormatMetadata manifest;
  MdPackageOutputMetadata md_package;
};
const vorn_json::RecordDesc<OutputMetadata>& json_record(vorn_json::Tag<OutputMetadata>);

struct OutputSummary {
  // Plain path strings here, whereas OutputMetadata holds nested records for the same three
  // outputs.
  std::string coordinates;
  std::string manifest;
  std::string md_package;
  std::string format;
  bool write_conect = true;
  bool preserve_topology_graph = true;
};
const vorn_json::RecordDesc<OutputSummary>& json_record(vorn_json::Tag<OutputSummary>);

struct FinalBoxDimensions {
  float lx = 0.0f;
  float ly = 0.0f;
  float lz = 0.0f;
};
const vorn_json::RecordDesc<FinalBoxDimensions>& json_record(vorn_json::Tag<FinalBoxDimensions>);

struct MorphologySummary {
  std::string mode;
  std::optional<std::string> alignment_axis;
  std::optional<float> target_density_g_cm3;
};
const vorn_json::RecordDesc<MorphologySummary>& json_record(vorn_json::Tag<MorphologySummary>);

struct OpenMmHelpers {
  std::string coordinates;
  std::string pack_manifest;
  // Optional, so coordinates and pack_manifest are always present while the handoff can be absent.
  std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
};
const vorn_json::RecordDesc<OpenMmHelpers>& json_record(vorn_json::Tag<OpenMmHelpers>);

struct MdEngineHelpers {
  OpenMmHelpers openmm;
};
const vorn_json::RecordDesc<MdEngineHelpers>& json_record(vorn_json::Tag<MdEngineHelpers>);

struct PackManifestPath {
  std::string path;
};
const vorn_json::RecordDesc<PackManifestPath>& json_record(vorn_json::Tag<PackManifestPath>);

// Indented text (two spaces per level), keys in declaration order.
template <class T>
std::string to_manifest_text(const T& record) {
  // Passes a WriteOptions argument, whereas to_compact_text in the request file calls to_text with
  // none.
  return vorn_json::to_text(record, vorn_json::WriteOptions{true});
}

}  // namespace vorn_pack::agent
