/*
 * Assembles the builder's capabilities document as one JSON value tree, mostly from literals. The
 * version members and the target-mode list come from constants and functions of the request,
 * manifest, bundle, charge and topology-graph modules, so those answers follow their sources
 * without being restated here. Helper functions build the nested objects, and artifact_contract
 * and junction_selector_semantics are exported so other documents can reuse the same texts.
 * Nothing is read from a request or the environment.
 */
#include "vorn-build/src/contract/capabilities.hpp"

#include <string_view>

#include "vorn-build/src/contract/builder_version.hpp"
#include "vorn-build/src/contract/manifest_parts.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/contract/target.hpp"
#include "vorn-build/src/contract/value_builders.hpp"
#include "vorn-pack/src/charge.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_build::contract {

using vorn_json::Array;
using vorn_json::Value;

namespace {

// Copies kTargetModes in its own order into a fresh array, so each of the three members that lists
// target modes owns a separate value.
Value target_modes() {
  Array a;
  for (std::string_view m : kTargetModes) a.emplace_back(m);
  return Value(std::move(a));
}

}  // namespace

// Human-readable statements of when each coordinate artifact appears and what a topology output
// needs; editing a text changes every document that embeds this object.
Value artifact_contract() {
  Value v = Value::object();
  v["built_solute_debug"] =
      "*_built_solute.pdb may be staged during execution; treat it as a recovery/debug artifact, not the final "
      "contract output";
  v["coordinates"] = "final accepted coordinates written only after QC passes";
  v["raw_coordinates"] = "optional pre-relax snapshot when realization.relax is enabled";
  v["topology_transfer_requirement"] =
      "artifacts.topology requires bundle.artifacts.source_topology_ref to reference a transferable .prmtop";
  return v;
}

// One text per selector key of a junction; anchor atoms are described as hints only, so readers do
// not expect them to create bonds.
Value junction_selector_semantics() {
  Value v = Value::object();
  v["anchor_atoms"] = "orientation hints near the junction; they do not create bonds by themselves";
  v["attach_atom"] = "retained atom on the unit that forms the new inter-unit bond";
  v["leaving_atoms"] = "atoms removed from the unit before the new bond is created";
  return v;
}

Value capabilities() {
  Value doc = Value::object();

  Value agent = Value::object();
  agent["deterministic_seeded_output"] = true;
  agent["machine_readable_errors"] = true;
  // The four artifacts an agent should hand on, named with the same keys used in artifact_outputs.
  agent["preferred_handoff"] = string_array({"build_manifest", "charge_manifest", "topology", "topology_graph"});
  agent["streaming_events"] = true;
  doc["agent_contract"] = std::move(agent);

  doc["artifact_contract"] = artifact_contract();
  doc["artifact_outputs"] = string_array({"coordinates", "raw_coordinates", "build_manifest", "charge_manifest", "inpcrd",
                                     "topology", "topology_graph", "ensemble_manifest"});
  doc["base_conformation_modes"] = string_array({"extended", "random_walk"});
  doc["builder_version"] = kBuilderVersion;
  // One list of target modes under three names; they never diverge.
  doc["declared_target_modes"] = target_modes();
  doc["executable_target_modes"] = target_modes();
  doc["supported_target_modes"] = target_modes();
  // The default is taken from the request module rather than written here, so this member matches
  // whatever depth a request actually gets when it omits one.
  doc["default_validation_depth"] = default_validation_depth();
  doc["junction_selector_semantics"] = junction_selector_semantics();
  doc["parameter_outputs"] = string_array({"forcefield_ref"});

  // Maps each of the four supported realisation modes onto one of the two base conformation modes;
  // for example, "aligned" is built as "extended" and "ensemble" as "random_walk".
  Value realization = Value::object();
  realization["aligned"] = "extended";
  realization["ensemble"] = "random_walk";
  realization["extended"] = "extended";
  realization["random_walk"] = "random_walk";
  doc["realization_mode_map"] = std::move(realization);

  doc["schema_targets"] = string_array(
      {"source_bundle", "request", "result", "event", "build_manifest", "charge_manifest", "topology_graph"});

  // The charge manifest's version is the charge module's tag, and the graph version comes from the
  // graph library at call time, so a change in either is reported without edits here.
  Value versions = Value::object();
  versions["build_manifest"] = kBuildManifestSchemaVersion;
  versions["build_request"] = kBuildRequestSchemaVersion;
  versions["charge_manifest"] = vorn_pack::charge::kBuildManifestTag;
  versions["source_bundle"] = kSourceBundleSchemaVersion;
  versions["topology_graph"] = vorn_topology_graph::default_topology_graph_version();
  doc["schema_versions"] = std::move(versions);

  // These four names must stay the same as the keys of realization_mode_map above.
  doc["supported_realization_modes"] = string_array({"extended", "random_walk", "aligned", "ensemble"});
  doc["supported_tacticity_modes"] = string_array({"inherit", "training", "isotactic", "syndiotactic", "atactic"});
  doc["supported_termini_policies"] = string_array({"default", "source_default"});
  doc["supported_validation_depths"] = string_array({"shallow", "deep"});
  doc["supports_conformer_policy"] = true;
  doc["supports_motif_tokens"] = true;
  doc["supports_named_termini_tokens"] = true;
  doc["supports_port_cap_overrides"] = true;
  doc["supports_relax_modes"] = string_array({"graph_spring", "targeted_steric"});
  doc["topology_graph_features"] =
      string_array({"atom_neighbors", "bonds", "angles", "dihedrals", "impropers", "exclusions", "nonbonded_typing",
               "residue_connections", "branch_points", "connection_definitions", "graph_node_ids",
               "graph_cycle_metadata", "motif_instances", "open_ports", "port_policies", "applied_caps",
               "conformer_edges", "alignment_paths", "relax_metadata"});
  doc["topology_outputs"] = string_array({"inpcrd", "prmtop"});
  return doc;
}

}  // namespace vorn_build::contract
