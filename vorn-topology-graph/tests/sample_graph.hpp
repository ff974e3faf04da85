/*
 * Builds one fixed graph in which each optional field appears both set and unset, and several
 * values are awkward: a name holding a double quote, coordinates from 0.00012 to 1e16, a
 * displacement of 2.5e-7. Each call to small_graph assembles and returns a new value, so a test
 * can change its copy without affecting other tests.
 */
#pragma once
// A small topology graph with every record kind present: three residues of a
// motif and a cap, four atoms, one of each plan record.
#include <string>

#include "vorn-topology-graph/src/topology_graph.hpp"

namespace tg_sample {

using namespace vorn_topology_graph;

inline TopologyGraph small_graph() {
  TopologyGraph g;
  g.request_id = "req-1";
  g.bundle_id = "bundle-7";
  g.build_plan.target_mode = "linear_sequence_polymer";
  g.build_plan.realization_mode = "random_walk";
  g.build_plan.resolved_sequence = {"EO", "EO"};
  g.build_plan.request_root_node_id = "linear.1";
  g.build_plan.expanded_root_node_id = "linear.1::a";
  g.build_plan.root_token = "PEG2";
  g.build_plan.arm_count = 1;
  g.build_plan.max_branch_depth = 1;
  g.build_plan.graph_has_cycle = false;
  g.build_plan.requested_termini = {"default", "OH"};

  Atom a1;
  a1.index = 1;
  a1.name = "C1";
  a1.element = "C";
  a1.resid = 1;
  a1.resname = "EO";
  a1.charge_e = 0.1f;
  a1.mass = 12.0f;
  a1.atom_type_index = 67;
  a1.amber_atom_type = "C";
  a1.lj_class = "C";
  a1.position = {1.0f, -2.5f, 0.00012f};
  a1.neighbors = {2};
  // a2 begins as a copy of a1, so its resname and mass are the ones set on a1.
  Atom a2 = a1;
  a2.index = 2;
  // The embedded double quote is repeated verbatim in branch_points and child_attach_atom below;
  // change all three together.
  a2.name = "O\"2";
  a2.element = "O";
  a2.resid = 2;
  a2.charge_e = -0.4f;
  a2.atom_type_index = 79;
  a2.amber_atom_type = "O";
  a2.lj_class = "O";
  a2.position = {1e16f, 0.0f, -3.0f};
  a2.neighbors = {1};
  g.atoms = {a1, a2};
  g.bonds = {{1, 2}};
  g.exclusions = {{1, {2}}, {2, {1}}};
  g.branch_points = {{2, 3, 2, std::string("O\"2")}};
  g.residue_connections = {{1, 2}};
  g.inter_residue_bonds = {{1, 2, 1, 2}};
  // The angle, dihedral and improper records name atom indices 3 and 4, beyond the two atoms
  // defined here.
  g.angles = {{1, 2, 3}};
  g.dihedrals = {{1, 2, 3, 4}};
  g.impropers = {{2, 1, 3, 4}};
  ConnectionDefinition c;
  c.edge_id = "e1";
  c.parent_resid = 1;
  c.child_resid = 2;
  c.parent_port = "tail";
  c.child_port = "head";
  c.parent_junction = "ether_tail";
  c.child_junction = "ether_head";
  c.parent_attach_atom = "C1";
  c.child_attach_atom = "O\"2";
  c.parent_leaving_atoms = {"H1"};
  c.child_leaving_atoms = {};
  c.bond_order = 1;
  g.connection_definitions = {c};
  g.nonbonded_typing = {{67, 79}, {"C", "O"}, {"C", "O"}};

  Residue r1;
  r1.resid = 1;
  r1.resname = "EO";
  r1.node_id = "linear.1::a";
  r1.request_node_id = "linear.1";
  r1.sequence_token = "EO";
  r1.token_kind = "motif";
  r1.source_token = "PEG2";
  r1.motif_instance_id = "motif::linear.1";
  r1.motif_token = "PEG2";
  r1.branch_depth = 0;
  r1.branch_path = "linear.1::a";
  r1.atom_indices = {1};
  // One port of each shape: head with no attach atom and no leaving atoms, tail with attach atom
  // C1 and two leaving atoms.
  r1.ports = {{"head", std::nullopt, {}}, {"tail", std::string("C1"), {"H1", "H2"}}};
  // Only resid, resname and atom_indices are set; every other field of this residue keeps its
  // default.
  Residue r2;
  r2.resid = 2;
  r2.resname = "EO";
  r2.atom_indices = {2};
  g.residues = {r1, r2};
  g.sequence = {"EO", "EO"};
  g.template_sequence_resnames = {"EO", "EO"};
  g.applied_residue_resnames = {"EO", "EO"};

  MotifInstance m;
  m.motif_instance_id = "motif::linear.1";
  m.motif_token = "PEG2";
  m.request_node_id = "linear.1";
  m.expanded_node_ids = {"linear.1::a", "linear.1::b"};
  m.expanded_resids = {1, 2};
  m.exposed_ports = {{"left", "linear.1::a", "ether_head"}};
  g.motif_instances = {m};
  g.cycle_basis = {{"cycle.3", {"n3", "n2"}, {3, 2}, {"e2", "e3"}}};
  g.open_ports = {{"linear.1::b", std::string("linear.1"), 2, "right", "ether_tail", std::nullopt}};
  PortPolicy p;
  p.node_id = "linear.1::a";
  p.request_node_id = "linear.1";
  p.resid = 1;
  p.port_name = "left";
  p.junction = "ether_head";
  p.port_class = "hydroxyl";
  // The default cap equals the first allowed cap, while the second allowed cap fills the other
  // optional instead, so each optional appears both set and empty.
  p.default_cap = CapBinding{"OH", std::nullopt, std::string("j1")};
  p.allowed_caps = {CapBinding{"OH", std::nullopt, std::string("j1")}, CapBinding{"ME", std::string("p"), std::nullopt}};
  g.port_policies = {p};
  // This cap binding leaves both of its optionals empty.
  g.applied_caps = {{"linear.1::a", std::string("linear.1"), 1, "left", "ether_head", CapBinding{"OH", {}, {}},
                     "bundle_default", "cap.1", 3}};
  g.conformer_edges = {{"e1", "auto", "fixed_deg", 0.1f, std::array<float, 2>{-60.0f, 60.0f}, std::nullopt}};
  g.alignment_paths = {{"terminal_path", {2, 1}, {"linear.1::b", "linear.1::a"}}};
  RelaxMetadata rm;
  rm.mode = "graph_spring";
  rm.steps_requested = 200;
  rm.steps_executed = 150;
  rm.initial_max_clash = 1.25f;
  rm.final_max_clash = 0.0f;
  rm.initial_overlap_pairs = 4;
  rm.final_overlap_pairs = 0;
  rm.rms_displacement = 2.5e-7f;
  g.relax_metadata = rm;
  // Metadata is a JSON object with two integer entries.
  vorn_json::Value meta = vorn_json::Value::object();
  meta["token_junction_count"] = vorn_json::Value(2);
  meta["motif_library_size"] = vorn_json::Value(1);
  g.metadata = meta;
  return g;
}

}  // namespace tg_sample
