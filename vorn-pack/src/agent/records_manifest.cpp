/*
 * Builds one field descriptor for each manifest and polymer-handoff record, pairing each written
 * key with a pointer to the member it reads, and adds two helpers that fill in values the records
 * carry. Each json_record overload runs its RecordBuilder chain on the first call, keeps the
 * result in a function-local static and returns a reference to it, so every later caller shares
 * that one descriptor. A record that holds another record, such as PolymerBuildHandoffSummary
 * holding ChainInstanceMapping entries, names only the member; the contained type has its own
 * overload. to_manifest_artifact turns an in-memory SourceArtifactDetail into its written form,
 * and topology_architecture reduces two counts to one of four labels.
 */
#include "vorn-pack/src/agent/records_manifest.hpp"

namespace vorn_pack::agent {

using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;

// ---------------------------------------------------------------- polymer handoff summaries

const RecordDesc<ChainInstanceMapping>& json_record(Tag<ChainInstanceMapping>) {
  using R = ChainInstanceMapping;
  // C++ runs the initialisation of a function-local static only once, even when several threads
  // make the first call together, and the returned reference stays valid for the rest of the
  // program. The quoted strings are the keys that get written, so renaming a struct member leaves
  // the output unchanged, but editing a string here changes it.
  static const auto d = RecordBuilder<R>("ChainInstanceMapping")
                            .field("copy_index", &R::copy_index)
                            .field("source_chain_indices", &R::source_chain_indices)
                            .field("packed_chain_indices", &R::packed_chain_indices)
                            .build();
  return d;
}

const RecordDesc<PolymerBuildHandoffSummary>& json_record(Tag<PolymerBuildHandoffSummary>) {
  using R = PolymerBuildHandoffSummary;
  // The seventeen keys follow the header's member order. chain_instance_mapping is a vector of
  // ChainInstanceMapping, and source_bundle and summary are Values rather than typed records, so
  // this descriptor fixes nothing about their inner shape.
  static const auto d = RecordBuilder<R>("PolymerBuildHandoffSummary")
                            .field("build_manifest", &R::build_manifest)
                            .field("manifest_version", &R::manifest_version)
                            .field("coordinates", &R::coordinates)
                            .field("charge_manifest", &R::charge_manifest)
                            .field("topology", &R::topology)
                            .field("topology_graph", &R::topology_graph)
                            .field("forcefield_ref", &R::forcefield_ref)
                            .field("source_bundle", &R::source_bundle)
                            .field("summary", &R::summary)
                            .field("source_structure_path", &R::source_structure_path)
                            .field("source_topology_path", &R::source_topology_path)
                            .field("source_sequence_tokens", &R::source_sequence_tokens)
                            .field("template_sequence_resnames", &R::template_sequence_resnames)
                            .field("applied_residue_resnames", &R::applied_residue_resnames)
                            .field("copy_count", &R::copy_count)
                            .field("source_chain_count_per_copy", &R::source_chain_count_per_copy)
                            .field("chain_instance_mapping", &R::chain_instance_mapping)
                            .build();
  return d;
}

const RecordDesc<BuiltSoluteArtifact>& json_record(Tag<BuiltSoluteArtifact>) {
  using R = BuiltSoluteArtifact;
  // Shares source_bundle, forcefield_ref and the three sequence and resname lists with
  // PolymerBuildHandoffSummary but has none of its chain-copy counts. build_mode, target_n_repeat,
  // conformation_mode and seed are optionals and may be unset.
  static const auto d = RecordBuilder<R>("BuiltSoluteArtifact")
                            .field("path", &R::path)
                            .field("build_manifest", &R::build_manifest)
                            .field("build_mode", &R::build_mode)
                            .field("target_n_repeat", &R::target_n_repeat)
                            .field("conformation_mode", &R::conformation_mode)
                            .field("seed", &R::seed)
                            .field("source_bundle", &R::source_bundle)
                            .field("forcefield_ref", &R::forcefield_ref)
                            .field("source_sequence_tokens", &R::source_sequence_tokens)
                            .field("template_sequence_resnames", &R::template_sequence_resnames)
                            .field("applied_residue_resnames", &R::applied_residue_resnames)
                            .build();
  return d;
}

const RecordDesc<PolymerArtifactSummary>& json_record(Tag<PolymerArtifactSummary>) {
  using R = PolymerArtifactSummary;
  // Only build_manifest is a plain string. source_ref, target and realization are Values, and
  // nothing here imposes a structure on them.
  static const auto d = RecordBuilder<R>("PolymerArtifactSummary")
                            .field("build_manifest", &R::build_manifest)
                            .field("source_ref", &R::source_ref)
                            .field("target", &R::target)
                            .field("realization", &R::realization)
                            .build();
  return d;
}

const RecordDesc<PolymerControlsSummary>& json_record(Tag<PolymerControlsSummary>) {
  using R = PolymerControlsSummary;
  // Has the same target and realization Values as PolymerArtifactSummary, but handoff_source takes
  // the place of build_manifest.
  static const auto d = RecordBuilder<R>("PolymerControlsSummary")
                            .field("handoff_source", &R::handoff_source)
                            .field("target", &R::target)
                            .field("realization", &R::realization)
                            .build();
  return d;
}

const RecordDesc<SourceSoluteManifestArtifact>& json_record(Tag<SourceSoluteManifestArtifact>) {
  using R = SourceSoluteManifestArtifact;
  // The keys follow SourceSoluteManifestArtifact's member order, the same positional order that
  // to_manifest_artifact depends on. When built_solute_artifact is set, it nests a whole
  // BuiltSoluteArtifact.
  static const auto d = RecordBuilder<R>("SourceSoluteManifestArtifact")
                            .field("kind", &R::kind)
                            .field("path", &R::path)
                            .field("topology", &R::topology)
                            .field("topology_graph", &R::topology_graph)
                            .field("charge_manifest", &R::charge_manifest)
                            .field("build_manifest", &R::build_manifest)
                            .field("connectivity_hint", &R::connectivity_hint)
                            .field("parameter_source", &R::parameter_source)
                            .field("forcefield_ref", &R::forcefield_ref)
                            .field("source_structure_path", &R::source_structure_path)
                            .field("source_topology_path", &R::source_topology_path)
                            .field("source_sequence_tokens", &R::source_sequence_tokens)
                            .field("template_sequence_resnames", &R::template_sequence_resnames)
                            .field("applied_residue_resnames", &R::applied_residue_resnames)
                            .field("atom_count", &R::atom_count)
                            .field("built_solute_artifact", &R::built_solute_artifact)
                            .build();
  return d;
}

// Copies all fourteen members of SourceArtifactDetail unchanged and appends the two the detail
// does not carry: the atom count and the optional built solute. built is taken by value and moved
// into the result, so a caller that passes an rvalue avoids copying its strings and vectors.
SourceSoluteManifestArtifact to_manifest_artifact(const SourceArtifactDetail& d, std::uint64_t atom_count,
                                                  std::optional<BuiltSoluteArtifact> built) {
  // Aggregate initialisation is positional, so these values must appear in
  // SourceSoluteManifestArtifact's declaration order. Most neighbouring members are
  // std::optional<std::string>, so reordering either struct without updating this list still
  // compiles and silently stores, for example, the topology path under topology_graph.
  return SourceSoluteManifestArtifact{d.kind,
                                      d.path,
                                      d.topology,
                                      d.topology_graph,
                                      d.charge_manifest,
                                      d.build_manifest,
                                      d.connectivity_hint,
                                      d.parameter_source,
                                      d.forcefield_ref,
                                      d.source_structure_path,
                                      d.source_topology_path,
                                      d.source_sequence_tokens,
                                      d.template_sequence_resnames,
                                      d.applied_residue_resnames,
                                      atom_count,
                                      std::move(built)};
}

const RecordDesc<TopologyGraphInventorySummary>& json_record(Tag<TopologyGraphInventorySummary>) {
  using R = TopologyGraphInventorySummary;
  // architecture is stored as given and is not recomputed here from cycle_count and
  // branch_point_count, so nothing in this descriptor keeps the three values in agreement.
  static const auto d = RecordBuilder<R>("TopologyGraphInventorySummary")
                            .field("schema_version", &R::schema_version)
                            .field("build_mode", &R::build_mode)
                            .field("architecture", &R::architecture)
                            .field("motif_count", &R::motif_count)
                            .field("cycle_count", &R::cycle_count)
                            .field("branch_point_count", &R::branch_point_count)
                            .field("open_port_count", &R::open_port_count)
                            .field("applied_cap_count", &R::applied_cap_count)
                            .field("port_class_count", &R::port_class_count)
                            .build();
  return d;
}

// Only whether each count is non-zero matters, not its size. For example, 2 branch points and 1
// cycle give branched_cyclic, 0 and 3 give cyclic, 4 and 0 give branched, and 0 and 0 fall through
// to linear.
std::string topology_architecture(std::uint64_t branch_point_count, std::uint64_t cycle_count) {
  // The combined case must be tested first, because either single test below would otherwise claim
  // it.
  if (branch_point_count > 0 && cycle_count > 0) return "branched_cyclic";
  if (branch_point_count > 0) return "branched";
  if (cycle_count > 0) return "cyclic";
  return "linear";
}

// ---------------------------------------------------------------- manifest records

const RecordDesc<PackBuildMetadata>& json_record(Tag<PackBuildMetadata>) {
  using R = PackBuildMetadata;
  // All three members are optional, so a build with no commit, timestamp or target information
  // still yields a record with every key present.
  static const auto d = RecordBuilder<R>("PackBuildMetadata")
                            .field("git_commit", &R::git_commit)
                            .field("build_timestamp", &R::build_timestamp)
                            .field("target_triple", &R::target_triple)
                            .build();
  return d;
}

const RecordDesc<PackProvenance>& json_record(Tag<PackProvenance>) {
  using R = PackProvenance;
  // build_metadata nests the PackBuildMetadata record above. A default-constructed provenance
  // already holds the version strings from its member initialisers, so only the two hashes start
  // empty.
  static const auto d = RecordBuilder<R>("PackProvenance")
                            .field("cli_version", &R::cli_version)
                            .field("binary_version", &R::binary_version)
                            .field("schema_version", &R::schema_version)
                            .field("request_hash", &R::request_hash)
                            .field("engine_config_hash", &R::engine_config_hash)
                            .field("build_metadata", &R::build_metadata)
                            .build();
  return d;
}

const RecordDesc<ComponentInputDigest>& json_record(Tag<ComponentInputDigest>) {
  using R = ComponentInputDigest;
  // name is the only required member. Each digest slot is optional, so a component without a given
  // input file can leave that slot unset.
  static const auto d = RecordBuilder<R>("ComponentInputDigest")
                            .field("name", &R::name)
                            .field("coordinates", &R::coordinates)
                            .field("topology", &R::topology)
                            .field("topology_graph", &R::topology_graph)
                            .field("charge_manifest", &R::charge_manifest)
                            .field("build_manifest", &R::build_manifest)
                            .build();
  return d;
}

const RecordDesc<PackArtifactDigests>& json_record(Tag<PackArtifactDigests>) {
  using R = PackArtifactDigests;
  // component_inputs is an ordered list of the per-component digests above; entries are not keyed
  // by name.
  static const auto d = RecordBuilder<R>("PackArtifactDigests")
                            .field("coordinates", &R::coordinates)
                            .field("md_package", &R::md_package)
                            .field("component_inputs", &R::component_inputs)
                            .build();
  return d;
}

const RecordDesc<PackEngineDecisions>& json_record(Tag<PackEngineDecisions>) {
  using R = PackEngineDecisions;
  // request_charge_sources is a plain list of strings. details is a Value whose inner shape this
  // descriptor does not constrain.
  static const auto d = RecordBuilder<R>("PackEngineDecisions")
                            .field("normalized_pack_config_hash", &R::normalized_pack_config_hash)
                            .field("request_charge_sources", &R::request_charge_sources)
                            .field("details", &R::details)
                            .build();
  return d;
}

const RecordDesc<ComponentChargeResolution>& json_record(Tag<ComponentChargeResolution>) {
  using R = ComponentChargeResolution;
  // Both charge figures are optional floats and can be unset. Nothing here checks that
  // total_component_charge_e equals per_instance_net_charge_e times count.
  static const auto d = RecordBuilder<R>("ComponentChargeResolution")
                            .field("name", &R::name)
                            .field("count", &R::count)
                            .field("source_kind", &R::source_kind)
                            .field("charge_manifest", &R::charge_manifest)
                            .field("topology", &R::topology)
                            .field("per_instance_net_charge_e", &R::per_instance_net_charge_e)
                            .field("total_component_charge_e", &R::total_component_charge_e)
                            .field("charge_source", &R::charge_source)
                            .field("charge_source_kinds", &R::charge_source_kinds)
                            .build();
  return d;
}

const RecordDesc<ComponentInventoryItem>& json_record(Tag<ComponentInventoryItem>) {
  using R = ComponentInventoryItem;
  // This is the largest inventory entry. Besides its file paths it can nest a
  // TopologyGraphInventorySummary and a full PolymerBuildHandoffSummary, and aligned_euler is an
  // optional array of three floats.
  static const auto d = RecordBuilder<R>("ComponentInventoryItem")
                            .field("name", &R::name)
                            .field("count", &R::count)
                            .field("source_kind", &R::source_kind)
                            .field("kind", &R::kind)
                            .field("path", &R::path)
                            .field("topology", &R::topology)
                            .field("topology_graph", &R::topology_graph)
                            .field("topology_graph_summary", &R::topology_graph_summary)
                            .field("charge_manifest", &R::charge_manifest)
                            .field("build_manifest", &R::build_manifest)
                            .field("forcefield_ref", &R::forcefield_ref)
                            .field("connectivity_hint", &R::connectivity_hint)
                            .field("parameter_source", &R::parameter_source)
                            .field("aligned_euler", &R::aligned_euler)
                            .field("polymer_md_handoff", &R::polymer_md_handoff)
                            .build();
  return d;
}

const RecordDesc<SolventInventoryItem>& json_record(Tag<SolventInventoryItem>) {
  using R = SolventInventoryItem;
  // Solvent and ion entries share name, kind and molecule_count; only the solvent entry adds the
  // optional model.
  static const auto d = RecordBuilder<R>("SolventInventoryItem")
                            .field("name", &R::name)
                            .field("kind", &R::kind)
                            .field("model", &R::model)
                            .field("molecule_count", &R::molecule_count)
                            .build();
  return d;
}

const RecordDesc<IonInventoryItem>& json_record(Tag<IonInventoryItem>) {
  using R = IonInventoryItem;
  static const auto d = RecordBuilder<R>("IonInventoryItem")
                            .field("name", &R::name)
                            .field("kind", &R::kind)
                            .field("molecule_count", &R::molecule_count)
                            .build();
  return d;
}

// Unlike the record overloads, this descriptor is built by a direct constructor call instead of
// through RecordBuilder. Each of the variant's three alternatives supplies its own json_record
// above.
const vorn_json::VariantDesc<ManifestInventoryItem>& json_variant(Tag<ManifestInventoryItem>) {
  static const vorn_json::VariantDesc<ManifestInventoryItem> d{"ManifestInventoryItem", "", {}};
  return d;
}

const RecordDesc<CoordinatesOutputMetadata>& json_record(Tag<CoordinatesOutputMetadata>) {
  using R = CoordinatesOutputMetadata;
  // write_conect defaults to true in the struct, so a default-constructed record writes true
  // unless a caller clears the flag.
  static const auto d = RecordBuilder<R>("CoordinatesOutputMetadata")
                            .field("path", &R::path)
                            .field("format", &R::format)
                            .field("write_conect", &R::write_conect)
                            .build();
  return d;
}

const RecordDesc<PathFormatMetadata>& json_record(Tag<PathFormatMetadata>) {
  using R = PathFormatMetadata;
  // This two-key record serves as the manifest entry of OutputMetadata.
  static const auto d =
      RecordBuilder<R>("PathFormatMetadata").field("path", &R::path).field("format", &R::format).build();
  return d;
}

const RecordDesc<MdPackageOutputMetadata>& json_record(Tag<MdPackageOutputMetadata>) {
  using R = MdPackageOutputMetadata;
  // preserve_topology_graph also defaults to true in the struct.
  static const auto d = RecordBuilder<R>("MdPackageOutputMetadata")
                            .field("path", &R::path)
                            .field("format", &R::format)
                            .field("preserve_topology_graph", &R::preserve_topology_graph)
                            .build();
  return d;
}

const RecordDesc<OutputMetadata>& json_record(Tag<OutputMetadata>) {
  using R = OutputMetadata;
  // Nests the three output records above, one for each output, and each of those has its own
  // overload.
  static const auto d = RecordBuilder<R>("OutputMetadata")
                            .field("coordinates", &R::coordinates)
                            .field("manifest", &R::manifest)
                            .field("md_package", &R::md_package)
                            .build();
  return d;
}

const RecordDesc<OutputSummary>& json_record(Tag<OutputSummary>) {
  using R = OutputSummary;
  // Flattened counterpart of OutputMetadata: the three paths become plain strings, and a single
  // format plus both flags sit at the top level instead of inside per-output records.
  static const auto d = RecordBuilder<R>("OutputSummary")
                            .field("coordinates", &R::coordinates)
                            .field("manifest", &R::manifest)
                            .field("md_package", &R::md_package)
                            .field("format", &R::format)
                            .field("write_conect", &R::write_conect)
                            .field("preserve_topology_graph", &R::preserve_topology_graph)
                            .build();
  return d;
}

const RecordDesc<FinalBoxDimensions>& json_record(Tag<FinalBoxDimensions>) {
  using R = FinalBoxDimensions;
  // Three float edge lengths that default to zero, so an unset box reads as having zero size.
  static const auto d =
      RecordBuilder<R>("FinalBoxDimensions").field("lx", &R::lx).field("ly", &R::ly).field("lz", &R::lz).build();
  return d;
}

const RecordDesc<MorphologySummary>& json_record(Tag<MorphologySummary>) {
  using R = MorphologySummary;
  // mode is a required string, while alignment_axis and target_density_g_cm3 are optionals that
  // may be unset.
  static const auto d = RecordBuilder<R>("MorphologySummary")
                            .field("mode", &R::mode)
                            .field("alignment_axis", &R::alignment_axis)
                            .field("target_density_g_cm3", &R::target_density_g_cm3)
                            .build();
  return d;
}

const RecordDesc<OpenMmHelpers>& json_record(Tag<OpenMmHelpers>) {
  using R = OpenMmHelpers;
  // When polymer_build_handoff is set, it holds a whole PolymerBuildHandoffSummary, the same type
  // that ComponentInventoryItem nests as polymer_md_handoff.
  static const auto d = RecordBuilder<R>("OpenMmHelpers")
                            .field("coordinates", &R::coordinates)
                            .field("pack_manifest", &R::pack_manifest)
                            .field("polymer_build_handoff", &R::polymer_build_handoff)
                            .build();
  return d;
}

const RecordDesc<MdEngineHelpers>& json_record(Tag<MdEngineHelpers>) {
  // A one-field wrapper, written on one line without the R alias; its openmm member nests the
  // OpenMmHelpers record above.
  static const auto d = RecordBuilder<MdEngineHelpers>("MdEngineHelpers").field("openmm", &MdEngineHelpers::openmm).build();
  return d;
}

const RecordDesc<PackManifestPath>& json_record(Tag<PackManifestPath>) {
  // Follows the same one-field pattern and holds only the manifest path.
  static const auto d = RecordBuilder<PackManifestPath>("PackManifestPath").field("path", &PackManifestPath::path).build();
  return d;
}

}  // namespace vorn_pack::agent
