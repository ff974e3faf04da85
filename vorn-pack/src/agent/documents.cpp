// The two documents a packing run writes beside the coordinates: the system
// manifest (what was packed, from which inputs, with which settings, counts
// and digests) and the MD-ready package (where everything is, for the MD
// set-up step).
#include "support/src/digest.hpp"
#include "support/src/document_path.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"

namespace vorn_pack::agent {

using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;

// Builds the field list once, on first call, in a function-local static, and hands back the same
// descriptor every time after that. Each string is the JSON key of the member beside it.
const RecordDesc<MdReadyCoordinates>& json_record(Tag<MdReadyCoordinates>) {
  using R = MdReadyCoordinates;
  static const auto d = RecordBuilder<R>("MdReadyCoordinates")
                            .field("path", &R::path)
                            .field("format", &R::format)
                            .field("write_conect", &R::write_conect)
                            .build();
  return d;
}

// The descriptor for the MD-ready package. Its keys and their order follow the `.field` calls
// below.
const RecordDesc<MdReadyPackageSchema>& json_record(Tag<MdReadyPackageSchema>) {
  using R = MdReadyPackageSchema;
  static const auto d = RecordBuilder<R>("MdReadyPackageSchema")
                            .field("schema_version", &R::schema_version)
                            .field("run_id", &R::run_id)
                            .field("coordinates", &R::coordinates)
                            .field("pack_manifest", &R::pack_manifest)
                            .field("md_package_path", &R::md_package_path)
                            .field("preserve_topology_graph", &R::preserve_topology_graph)
                            .field("topology_graphs", &R::topology_graphs)
                            .field("polymer_build_handoff", &R::polymer_build_handoff)
                            .field("component_inventory", &R::component_inventory)
                            .field("md_engine_helpers", &R::md_engine_helpers)
                            .field("packing_converged", &R::packing_converged, vorn_json::kDefault)
                            .build();
  return d;
}

// The descriptor for the system manifest. Every member written by `build_manifest` below has one
// key here.
const RecordDesc<PackManifestSchema>& json_record(Tag<PackManifestSchema>) {
  using R = PackManifestSchema;
  static const auto d = RecordBuilder<R>("PackManifestSchema")
                            .field("schema_version", &R::schema_version)
                            .field("run_id", &R::run_id)
                            .field("source_solute_artifact", &R::source_solute_artifact)
                            .field("built_solute_artifact", &R::built_solute_artifact)
                            .field("polymer_build_handoff", &R::polymer_build_handoff)
                            .field("md_ready_polymer_handoff", &R::md_ready_polymer_handoff)
                            .field("polymer_artifact", &R::polymer_artifact)
                            .field("polymer_controls", &R::polymer_controls)
                            .field("charge_manifest_path", &R::charge_manifest_path)
                            .field("charge_manifest_paths", &R::charge_manifest_paths)
                            .field("charge_source_kinds", &R::charge_source_kinds)
                            .field("component_charge_resolution", &R::component_charge_resolution)
                            .field("final_box_size_angstrom", &R::final_box_size_angstrom)
                            .field("final_box_vectors_angstrom", &R::final_box_vectors_angstrom)
                            .field("final_box_dimensions_angstrom", &R::final_box_dimensions_angstrom)
                            .field("component_inventory", &R::component_inventory)
                            .field("warnings", &R::warnings)
                            .field("polymer_chain_count", &R::polymer_chain_count)
                            .field("residue_counts", &R::residue_counts)
                            .field("water_count", &R::water_count)
                            .field("ion_counts", &R::ion_counts)
                            .field("net_charge_before_neutralization", &R::net_charge_before_neutralization)
                            .field("neutralization_policy_applied", &R::neutralization_policy_applied)
                            .field("target_salt_name", &R::target_salt_name)
                            .field("target_salt_concentration_molar", &R::target_salt_concentration_molar)
                            .field("target_salt_formula", &R::target_salt_formula)
                            .field("achieved_salt_count", &R::achieved_salt_count)
                            .field("achieved_salt_counts_by_species", &R::achieved_salt_counts_by_species)
                            .field("morphology_mode", &R::morphology_mode)
                            .field("morphology", &R::morphology)
                            .field("output_metadata", &R::output_metadata)
                            .field("artifact_digests", &R::artifact_digests)
                            .field("engine_decisions", &R::engine_decisions)
                            .field("outputs", &R::outputs)
                            .field("provenance", &R::provenance)
                            .field("summary", &R::summary)
                            .build();
  return d;
}

namespace {

// An absent path and a file that cannot be digested both give `std::nullopt`. A missing input
// therefore leaves its digest out of the manifest instead of failing the whole manifest.
std::optional<std::string> digest_or_none(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto d = sha256_file(*path);
  if (!d.ok()) return std::nullopt;
  return std::move(*d);
}

}  // namespace

// Hashes the compact text form of the request, so two requests with the same compact text get the
// same hash.
PResult<std::string> hash_value(const BuildRequest& request) {
  return vorn_support::digest::sha256_hex(to_compact_text(request));
}

// Hashes the JSON form of the configuration, as `config::to_json` renders it.
PResult<std::string> hash_value(const config::PackConfig& config) {
  return vorn_support::digest::sha256_hex(config::to_json(config));
}

// Turns the digest library's failure code into a `PackError::Io`, built from the code as an errno
// value. A successful result passes through unchanged.
PResult<std::string> sha256_file(const std::string& path) {
  auto d = vorn_support::digest::sha256_file_tagged(path);
  if (!d.ok()) return Err(PackError::Io(zodi_core::IoError::from_errno(d.error().code)));
  return std::move(*d);
}

MdReadyPackageSchema build_md_ready_package(const BuildRequest& request, const PackPlan& run_plan,
                                           const std::string& run_coordinates_path, const std::string& format,
                                           const std::string& run_package_path, bool packing_converged) {
  // Every path as the package names it, from its own folder.
  const auto here = [&run_package_path](const std::string& p) {
    return vorn_support::document_path::relative_to(run_package_path, p);
  };
  // Renames every path of the plan against the package's own file. The package path recorded in
  // `engine_details` is also named from that folder.
  const PackPlan plan = plan_named_from(run_package_path, run_plan, run_package_path);
  // `run_coordinates_path` is relative to the working folder. `here` re-expresses it from the
  // package's folder.
  const std::string coordinates_path = here(run_coordinates_path);
  const std::string manifest_path = here(request.outputs.manifest);
  const bool preserve = request.outputs.preserve_topology_graph;
  MdReadyPackageSchema p;
  p.run_id = request.run_id;
  p.coordinates = MdReadyCoordinates{coordinates_path, format, request.outputs.write_conect};
  p.pack_manifest = PackManifestPath{manifest_path};
  p.md_package_path = here(run_package_path);
  p.preserve_topology_graph = preserve;
  // Topology graphs and the polymer handoff are copied only when the request asks to preserve the
  // topology graph. Otherwise `topology_graphs` stays empty and `polymer_build_handoff` stays
  // unset.
  if (preserve) {
    for (const auto& item : plan.component_inventory)
      if (item.topology_graph) p.topology_graphs.push_back(*item.topology_graph);
    p.polymer_build_handoff = plan.polymer_build_handoff;
  }
  // The inventory is copied whether or not the graph is preserved, with its paths already renamed.
  p.component_inventory = plan.component_inventory;
  // `p.polymer_build_handoff` is read after the `preserve` branch, so the OpenMM helpers get a
  // handoff only when the graph is preserved.
  p.md_engine_helpers.openmm = OpenMmHelpers{coordinates_path, manifest_path, p.polymer_build_handoff};
  p.packing_converged = packing_converged;
  return p;
}

PResult<PackManifestSchema> build_manifest(const BuildRequest& request, const ChemistryCatalog& catalog,
                                           const config::PackConfig& config, const PackPlan& run_plan,
                                           std::uint64_t total_atoms, const std::string& run_coordinates_path,
                                           const std::string& format, const std::string& run_package_path,
                                           const std::optional<std::string>& package_digest) {
  // Any failure to normalise the requested salt returns early through `VORN_TRY`, before any file
  // is read. An empty result means no target salt, and the salt fields below keep their defaults.
  const std::optional<NormalizedSaltSpec> salt = VORN_TRY(normalized_salt_with(request.environment.ions, catalog));
  // The files are read where the run has them; every path is written as the
  // manifest names it, from its own folder.
  const std::string& manifest_path = request.outputs.manifest;
  const auto here = [&manifest_path](const std::string& p) {
    return vorn_support::document_path::relative_to(manifest_path, p);
  };
  PackManifestSchema m;
  // Digests are taken from `run_plan`, whose paths are relative to the working folder, so the
  // files can be opened. This loop must run before the plan is renamed, because the renamed paths
  // are relative to the manifest's folder.
  for (const ComponentInventoryItem& item : run_plan.component_inventory) {
    ComponentInputDigest d;
    d.name = item.name;
    d.coordinates = digest_or_none(item.path);
    d.topology = digest_or_none(item.topology);
    d.topology_graph = digest_or_none(item.topology_graph);
    d.charge_manifest = digest_or_none(item.charge_manifest);
    d.build_manifest = digest_or_none(item.build_manifest);
    m.artifact_digests.component_inputs.push_back(std::move(d));
  }
  const std::string request_hash = VORN_TRY(hash_value(request));
  const std::string config_hash = VORN_TRY(hash_value(config));
  // The coordinates are read at their run path, before that path is renamed. The package digest is
  // supplied by the caller.
  m.artifact_digests.coordinates = digest_or_none(run_coordinates_path);
  m.artifact_digests.md_package = package_digest;
  // Renames the plan against the manifest's file. The package path inside `engine_details` is
  // named from the manifest's folder, not from the package's.
  const PackPlan plan = plan_named_from(manifest_path, run_plan, run_package_path);
  const std::string coordinates_path = here(run_coordinates_path);
  const std::string package_path = here(run_package_path);
  m.engine_decisions = PackEngineDecisions{config_hash, plan.manifest_paths, plan.engine_details};

  // Inventory order is the components first, then one water entry when any water was placed, then
  // one entry per ion species with a non-zero count. Species with zero ions are left out.
  for (const ComponentInventoryItem& item : plan.component_inventory) m.component_inventory.emplace_back(item);
  if (plan.water_count != 0)
    m.component_inventory.emplace_back(
        SolventInventoryItem{"solvent", "water", request.environment.solvent.model, plan.water_count});
  for (const auto& [species, n] : plan.ion_counts)
    if (n != 0) m.component_inventory.emplace_back(IonInventoryItem{species, "ion", n});

  m.run_id = request.run_id;
  m.source_solute_artifact =
      to_manifest_artifact(plan.solute_source, plan.solute.atom_count, plan.built_solute_artifact);
  // When the configuration lists structures, the first one's path wins, renamed from the run's
  // working folder. Otherwise the renamed solute source path is kept.
  m.source_solute_artifact.path = config.structures.empty() ? plan.solute_source.path : here(config.structures.front().path);
  m.built_solute_artifact = plan.built_solute_artifact;
  m.polymer_build_handoff = plan.polymer_build_handoff;
  // Both handoff fields are filled from the same plan value.
  m.md_ready_polymer_handoff = plan.polymer_build_handoff;
  m.polymer_artifact = plan.polymer_artifact;
  m.polymer_controls = plan.polymer_controls;
  m.charge_manifest_path = plan.charge_manifest_path;
  m.charge_manifest_paths = plan.manifest_paths;
  m.charge_source_kinds = plan.source_kinds;
  m.component_charge_resolution = plan.component_resolution;
  const Vec3& b = plan.final_box;
  m.final_box_size_angstrom = b;
  // The box is orthorhombic, so the cell vectors are its diagonal. For example, b = (30, 40, 50)
  // gives the rows {30,0,0}, {0,40,0} and {0,0,50}.
  m.final_box_vectors_angstrom = {{{b[0], 0, 0}, {0, b[1], 0}, {0, 0, b[2]}}};
  m.final_box_dimensions_angstrom = FinalBoxDimensions{b[0], b[1], b[2]};
  m.warnings = plan.warnings;
  m.polymer_chain_count = plan.solute.chain_count;
  for (const auto& [name, n] : plan.solute.residue_counts) m.residue_counts[name] = n;
  m.water_count = plan.water_count;
  m.ion_counts = plan.ion_counts;
  m.net_charge_before_neutralization = plan.net_charge_before_neutralization;
  m.neutralization_policy_applied = plan.neutralization_policy;
  if (salt) {
    m.target_salt_name = salt->name;
    m.target_salt_concentration_molar = salt->molar;
    m.target_salt_formula = salt->formula;
  }
  m.achieved_salt_count = plan.salt_pair_count;
  // The achieved per-species salt counts are the plan's ion counts, the same map written to
  // `ion_counts`.
  m.achieved_salt_counts_by_species = plan.ion_counts;
  const MorphologyRequest& morph = request.environment.morphology;
  m.morphology_mode = morph.mode;
  m.morphology = MorphologySummary{morph.mode, morph.alignment_axis, morph.target_density_g_cm3};
  const OutputRequest& o = request.outputs;
  m.output_metadata.coordinates = CoordinatesOutputMetadata{coordinates_path, format, o.write_conect};
  m.output_metadata.manifest = PathFormatMetadata{here(o.manifest), "json"};
  m.output_metadata.md_package = MdPackageOutputMetadata{package_path, "json", o.preserve_topology_graph};
  m.outputs = OutputSummary{coordinates_path, here(o.manifest), package_path, format, o.write_conect, o.preserve_topology_graph};
  m.provenance.request_hash = request_hash;
  m.provenance.engine_config_hash = config_hash;
  m.summary.component_count = component_count(plan);
  m.summary.total_atoms = total_atoms;
  m.summary.water_count = plan.water_count;
  m.summary.ion_counts = plan.ion_counts;
  return m;
}

}  // namespace vorn_pack::agent
