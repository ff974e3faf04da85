/*
 * Describes how each build-manifest and MD-handoff struct maps to JSON, and fills in a run's
 * provenance record. Each json_record overload registers the struct's members under their JSON
 * keys, in the order the header declares them, and returns a descriptor built once and reused.
 * build_run_provenance copies a run's version, mode, topology outcome and source bundle location
 * into a BuildManifestProvenance. The provenance record, like the other structs here, is then
 * serialized through its descriptor, whose key list covers schema_version and build_metadata, two
 * fields the function leaves at their defaults.
 */
#include "vorn-build/src/contract/manifest_parts.hpp"

#include <utility>

namespace vorn_build::contract {

using namespace vorn_json;

// Fills every provenance field except schema_version and build_metadata, which keep their struct
// defaults. The single `version` string goes into both builder_version and binary_version.
// target_normalization is moved in, so the caller's optional is consumed.
BuildManifestProvenance build_run_provenance(std::string_view version, std::string_view conformation_mode,
                                             bool wrote_topology, const BuildManifestSourceBundle& source,
                                             std::optional<TargetNormalizationSummary> target_normalization) {
  BuildManifestProvenance p;
  p.builder_version = std::string(version);
  p.binary_version = std::string(version);
  // The algorithm version is the mode text with ".v1" appended, so mode "ensemble" gives
  // "ensemble.v1" and an empty mode gives ".v1".
  p.algorithm_version = std::string(conformation_mode) + ".v1";
  // Only two transfer modes exist, chosen by whether this run wrote a topology file at all.
  p.topology_transfer_mode = wrote_topology ? "residue_filtered_with_bonds" : "none";
  // The bundle path and digest are taken from the manifest's own source bundle entry, so
  // provenance and source_bundle can never disagree; a missing digest stays absent here as well.
  p.source_bundle_path = source.bundle_path;
  p.source_bundle_digest = source.bundle_digest;
  p.target_normalization = std::move(target_normalization);
  return p;
}

// The descriptor is a function-local static, so it is built on the first call (with the
// thread-safe initialization the language guarantees) and every later call returns a reference to
// that same object.
const RecordDesc<BuildManifestSourceBundle>& json_record(Tag<BuildManifestSourceBundle>) {
  using T = BuildManifestSourceBundle;
  // Key names and their order here decide the emitted JSON; renaming a struct member needs no
  // change here, but renaming a key changes the contract.
  static const auto d = RecordBuilder<T>("BuildManifestSourceBundle")
                            .field("bundle_id", &T::bundle_id)
                            .field("bundle_path", &T::bundle_path)
                            .field("bundle_digest", &T::bundle_digest)
                            .field("training_context", &T::training_context)
                            .build();
  return d;
}

const RecordDesc<BuildManifestRealization>& json_record(Tag<BuildManifestRealization>) {
  using T = BuildManifestRealization;
  static const auto d = RecordBuilder<T>("BuildManifestRealization")
                            .field("conformation_mode", &T::conformation_mode)
                            .field("seed", &T::seed)
                            .field("seed_policy", &T::seed_policy)
                            .field("relax", &T::relax)
                            .build();
  return d;
}

const RecordDesc<BuildManifestArtifacts>& json_record(Tag<BuildManifestArtifacts>) {
  using T = BuildManifestArtifacts;
  // forcefield_ref is listed here but has no counterpart in BuildArtifactDigests below, so no
  // digest is recorded for it.
  static const auto d = RecordBuilder<T>("BuildManifestArtifacts")
                            .field("coordinates", &T::coordinates)
                            .field("raw_coordinates", &T::raw_coordinates)
                            .field("charge_manifest", &T::charge_manifest)
                            .field("inpcrd", &T::inpcrd)
                            .field("topology", &T::topology)
                            .field("topology_graph", &T::topology_graph)
                            .field("ensemble_manifest", &T::ensemble_manifest)
                            .field("forcefield_ref", &T::forcefield_ref)
                            .build();
  return d;
}

const RecordDesc<BuildArtifactDigests>& json_record(Tag<BuildArtifactDigests>) {
  using T = BuildArtifactDigests;
  static const auto d = RecordBuilder<T>("BuildArtifactDigests")
                            .field("coordinates", &T::coordinates)
                            .field("raw_coordinates", &T::raw_coordinates)
                            .field("charge_manifest", &T::charge_manifest)
                            .field("inpcrd", &T::inpcrd)
                            .field("topology", &T::topology)
                            .field("topology_graph", &T::topology_graph)
                            .field("ensemble_manifest", &T::ensemble_manifest)
                            .build();
  return d;
}

const RecordDesc<BuildMetadataSummary>& json_record(Tag<BuildMetadataSummary>) {
  using T = BuildMetadataSummary;
  static const auto d = RecordBuilder<T>("BuildMetadataSummary")
                            .field("git_commit", &T::git_commit)
                            .field("build_timestamp", &T::build_timestamp)
                            .field("target_triple", &T::target_triple)
                            .build();
  return d;
}

const RecordDesc<BuildManifestProvenance>& json_record(Tag<BuildManifestProvenance>) {
  using T = BuildManifestProvenance;
  // schema_version comes first and build_metadata last, matching the struct; both are emitted even
  // though build_run_provenance never sets them.
  static const auto d = RecordBuilder<T>("BuildManifestProvenance")
                            .field("schema_version", &T::schema_version)
                            .field("builder_version", &T::builder_version)
                            .field("binary_version", &T::binary_version)
                            .field("algorithm_version", &T::algorithm_version)
                            .field("topology_transfer_mode", &T::topology_transfer_mode)
                            .field("source_bundle_path", &T::source_bundle_path)
                            .field("source_bundle_digest", &T::source_bundle_digest)
                            .field("target_normalization", &T::target_normalization)
                            .field("build_metadata", &T::build_metadata)
                            .build();
  return d;
}

const RecordDesc<HandoffCoordinates>& json_record(Tag<HandoffCoordinates>) {
  using T = HandoffCoordinates;
  static const auto d = RecordBuilder<T>("HandoffCoordinates")
                            .field("path", &T::path)
                            .field("format", &T::format)
                            .field("strict_columns", &T::strict_columns)
                            .field("write_conect", &T::write_conect)
                            .field("has_cryst1", &T::has_cryst1)
                            .build();
  return d;
}

const RecordDesc<HandoffChainInstanceMapping>& json_record(Tag<HandoffChainInstanceMapping>) {
  using T = HandoffChainInstanceMapping;
  // The size_t members name their codec explicitly as Usize (and List<Usize> for the vectors),
  // while the other fields here let the builder pick the codec from the member type.
  static const auto d = RecordBuilder<T>("HandoffChainInstanceMapping")
                            .field<Usize>("copy_index", &T::copy_index)
                            .field<List<Usize>>("source_chain_indices", &T::source_chain_indices)
                            .field<List<Usize>>("packed_chain_indices", &T::packed_chain_indices)
                            .build();
  return d;
}

const RecordDesc<MdReadyHandoff>& json_record(Tag<MdReadyHandoff>) {
  using T = MdReadyHandoff;
  // copy_count is also given as Usize explicitly; chain_instance_mapping is a vector of
  // HandoffChainInstanceMapping and relies on that struct's own descriptor above.
  static const auto d = RecordBuilder<T>("MdReadyHandoff")
                            .field("version", &T::version)
                            .field("coordinates", &T::coordinates)
                            .field("topology_graph", &T::topology_graph)
                            .field("topology", &T::topology)
                            .field("charge_manifest", &T::charge_manifest)
                            .field("source_structure_path", &T::source_structure_path)
                            .field("source_topology_path", &T::source_topology_path)
                            .field("source_charge_manifest_path", &T::source_charge_manifest_path)
                            .field("sequence_tokens", &T::sequence_tokens)
                            .field("template_sequence_resnames", &T::template_sequence_resnames)
                            .field("applied_residue_resnames", &T::applied_residue_resnames)
                            .field<Usize>("copy_count", &T::copy_count)
                            .field("chain_instance_mapping", &T::chain_instance_mapping)
                            .field("forcefield_ref", &T::forcefield_ref)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
