/*
 * Assembles one topology graph record from a built polymer and, when given, its compiled build
 * plan. The structure's atoms and bonds go through derive_atom_terms first; if that fails, no
 * record is made. Otherwise exclusions, residues and the build-plan summary are filled in. With a
 * plan, the unnamed-namespace helpers then turn plan nodes, edges, motif instances and caps into
 * connections, conformer edges, motif instances, open ports, port policies and cycle and alignment
 * data. Throughout, a plan node's zero-based position p becomes residue number p + 1.
 */
#include "vorn-build/src/contract/topology_graph_assembly.hpp"

#include <set>
#include <utility>

#include "vorn-topology-graph/src/derive.hpp"

namespace vorn_build::contract {

namespace tg = vorn_topology_graph;

// Copies the report's counts, clash values, displacement and raw-coordinate path field by field.
// The overlap metric is always the fixed kOverlapMetric name, not a value taken from the report.
tg::RelaxMetadata relax_metadata_of(const RelaxReport& r) {
  tg::RelaxMetadata m;
  m.mode = r.mode;
  m.steps_requested = r.steps_requested;
  m.steps_executed = r.steps_executed;
  m.initial_max_clash = r.initial_max_clash;
  m.final_max_clash = r.final_max_clash;
  m.initial_overlap_pairs = r.initial_overlap_pairs;
  m.final_overlap_pairs = r.final_overlap_pairs;
  m.overlap_metric = std::string(kOverlapMetric);
  m.rms_displacement = r.rms_displacement;
  m.raw_coordinates = r.raw_coordinates;
  return m;
}

namespace {

using MemberMap = std::map<std::string, std::pair<std::size_t, std::string>>;  // local id -> (position, node id)

// Keys a member by motif_local_id of its node id and stores its plan position and full node id. A
// later node with the same local id overwrites the earlier one, so the last position wins.
void add_member(MemberMap& members, std::size_t position, const CompiledBuildNode& node) {
  members[motif_local_id(node.node_id)] = {position, node.node_id};
}

// Gives one residue per applied residue name, numbered k + 1. built, sequence_tokens and
// applied_junctions are dereferenced unconditionally, so they must be set. Plan fields are copied
// only when a plan exists and has a node at position k. Head and tail ports are added only when
// the residue's sequence token has an applied junction summary.
std::vector<tg::Residue> residues_of(const TopologyGraphInputs& in) {
  const auto& names = in.built->applied_residue_resnames;
  const auto& atoms = in.built->structure.atoms;
  const std::vector<std::string>& tokens = *in.sequence_tokens;
  std::vector<tg::Residue> out(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    tg::Residue& r = out[k];
    r.resid = k + 1;
    r.resname = names[k];
    if (in.plan && k < in.plan->nodes.size()) {
      const CompiledBuildNode& n = in.plan->nodes[k];
      r.node_id = n.node_id;
      r.request_node_id = n.request_node_id;
      r.token_kind = n.token_kind;
      r.source_token = n.source_token;
      r.motif_instance_id = n.motif_instance_id;
      r.motif_token = n.motif_token;
      r.branch_depth = n.branch_depth;
      r.branch_path = n.branch_path;
    }
    if (k < tokens.size()) {
      r.sequence_token = tokens[k];
      if (const auto j = in.applied_junctions->find(tokens[k]); j != in.applied_junctions->end()) {
        r.ports.push_back(tg::ResiduePort{"head", j->second.head_attach_atom, j->second.head_leaving_atoms});
        r.ports.push_back(tg::ResiduePort{"tail", j->second.tail_attach_atom, j->second.tail_leaving_atoms});
      }
    }
  }
  // Atoms join the residue whose number they carry, in structure order.
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // Atoms whose resid lies outside 1..residue count are dropped. Indices are stored one-based:
    // for atom resids [1, 1, 2], residue 1 gets [1, 2] and residue 2 gets [3].
    const std::int32_t resid = atoms[i].resid;
    if (resid >= 1 && static_cast<std::uint64_t>(resid) <= out.size()) out[resid - 1].atom_indices.push_back(i + 1);
  }
  return out;
}

// Groups plan positions by motif instance id. Because a std::map is used, instances come out in id
// byte order, each with its positions ascending. The motif token and request node are taken from
// the instance's first member.
std::vector<tg::MotifInstance> motif_instances_of(const CompiledBuildPlan& plan,
                                                  const std::map<std::string, MotifEntry>& motifs) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i)
    if (plan.nodes[i].motif_instance_id) groups[*plan.nodes[i].motif_instance_id].push_back(i);
  std::vector<tg::MotifInstance> out;
  for (const auto& [id, positions] : groups) {
    const CompiledBuildNode& first = plan.nodes[positions.front()];
    // An instance whose first member has no motif token, or whose token is not in the library, is
    // left out entirely.
    if (!first.motif_token) continue;
    const auto entry = motifs.find(*first.motif_token);
    if (entry == motifs.end()) continue;
    tg::MotifInstance m;
    m.motif_instance_id = id;
    m.motif_token = *first.motif_token;
    m.request_node_id = first.request_node_id;
    MemberMap members;
    for (std::size_t p : positions) {
      m.expanded_node_ids.push_back(plan.nodes[p].node_id);
      m.expanded_resids.push_back(p + 1);
      add_member(members, p, plan.nodes[p]);
    }
    // An exposed port is bound only when its spec names a local id that is among this instance's
    // members. The binding carries that member's full node id.
    for (const auto& [port, spec] : entry->second.exposed_ports)
      if (const auto member = members.find(spec.node_id); member != members.end())
        m.exposed_ports.push_back(tg::MotifPortBinding{port, member->second.second, spec.junction});
    out.push_back(std::move(m));
  }
  return out;
}

// Policies are taken by value so their strings can be moved into the result. used collects, per
// zero-based node index, the port names that plan edges occupy on either end. capped collects
// (node id, port name) pairs of applied caps.
std::vector<tg::OpenPort> open_ports_of(const CompiledBuildPlan& plan, std::vector<tg::PortPolicy> policies) {
  std::map<std::size_t, std::set<std::string>> used;
  for (const CompiledBuildEdge& e : plan.edges) {
    used[e.parent_node_index].insert(e.parent_port);
    used[e.child_node_index].insert(e.child_port);
  }
  std::set<std::pair<std::string, std::string>> capped;
  for (const CompiledAppliedCap& c : plan.applied_caps) capped.emplace(c.node_id, c.port_name);
  std::vector<tg::OpenPort> out;
  for (tg::PortPolicy& p : policies) {
    // resid 0 is mapped to position 0 so that the unsigned resid - 1 cannot wrap. For example,
    // resid 3 looks up position 2.
    const std::size_t position = p.resid == 0 ? 0 : p.resid - 1;
    // A policy is dropped when the set of ports used at its position contains its junction string,
    // or when a cap sits on its node and port.
    if (const auto u = used.find(position); u != used.end() && u->second.count(p.junction)) continue;
    if (capped.count({p.node_id, p.port_name})) continue;
    out.push_back(tg::OpenPort{std::move(p.node_id), std::move(p.request_node_id), p.resid, std::move(p.port_name),
                               std::move(p.junction), std::move(p.port_class)});
  }
  return out;
}

// Builds the reduced plan shape: node ids in plan order, and edges given as parent and child
// indices with their edge id. This shape feeds both plan_cycle_basis and plan_alignment_paths.
tg::PlanGraph plan_graph_of(const CompiledBuildPlan& plan) {
  tg::PlanGraph g;
  g.node_ids.reserve(plan.nodes.size());
  for (const CompiledBuildNode& n : plan.nodes) g.node_ids.push_back(n.node_id);
  g.edges.reserve(plan.edges.size());
  for (const CompiledBuildEdge& e : plan.edges) g.edges.push_back(tg::PlanEdgeRef{e.parent_node_index, e.child_node_index, e.edge_id});
  g.expanded_root_node_id = plan.expanded_root_node_id;
  g.graph_has_cycle = plan.graph_has_cycle;
  return g;
}

}  // namespace

// Groups members by the pair (request node id, motif token), not by motif instance id. Two
// instances sharing both values therefore merge into one member map, where later positions
// overwrite earlier ones with the same local id. The residue number given is the member's position
// + 1.
std::vector<tg::PortPolicy> port_policies_from_plan(const CompiledBuildPlan* plan,
                                                    const std::map<std::string, MotifEntry>& motifs) {
  std::vector<tg::PortPolicy> out;
  if (!plan || motifs.empty()) return out;
  std::map<std::pair<std::string, std::string>, MemberMap> instances;  // (request node, motif) -> members
  for (std::size_t i = 0; i < plan->nodes.size(); ++i) {
    const CompiledBuildNode& n = plan->nodes[i];
    if (n.motif_token) add_member(instances[{n.request_node_id, *n.motif_token}], i, n);
  }
  for (const auto& [key, members] : instances) {
    const auto entry = motifs.find(key.second);
    if (entry == motifs.end()) continue;
    for (const auto& [port, spec] : entry->second.exposed_ports) {
      const auto member = members.find(spec.node_id);
      if (member == members.end()) continue;
      out.push_back(tg::PortPolicy{member->second.second, key.first, member->second.first + 1, port, spec.junction,
                                   spec.port_class, spec.default_cap, spec.allowed_caps});
    }
  }
  return out;
}

// Requires built, bundle, sequence_tokens and applied_junctions to be non-null, since each is
// dereferenced without a check.
std::optional<tg::TopologyGraph> assemble_topology_graph(const TopologyGraphInputs& in) {
  const vorn_structure::PackOutput& structure = in.built->structure;
  std::vector<tg::StructureAtom> atoms;
  atoms.reserve(structure.atoms.size());
  for (const vorn_structure::AtomRecord& a : structure.atoms)
    atoms.push_back(tg::StructureAtom{a.name, a.element, a.resid, a.resname, a.charge, a.position});
  std::vector<std::array<std::uint64_t, 2>> bonds;
  bonds.reserve(structure.bonds.size());
  for (const auto& [x, y] : structure.bonds) bonds.push_back({x, y});
  auto terms = tg::derive_atom_terms(atoms, bonds);
  // A failed derivation of the atom terms yields no record; nothing after this point runs.
  if (!terms.ok()) return std::nullopt;

  tg::TopologyGraph g;
  // Must run before the exclusions are computed, because exclusions_within_three_bonds reads
  // g.atoms, which move_into fills.
  std::move(*terms).move_into(g);
  // A build excludes every atom within three bonds, as its AMBER topology does.
  g.exclusions = tg::exclusions_within_three_bonds(g.atoms);
  g.residues = residues_of(in);

  g.schema_version = std::string(tg::default_topology_graph_version());
  g.request_id = in.request_id;
  g.bundle_id = in.bundle->bundle_id;
  tg::BuildPlan& bp = g.build_plan;
  bp.target_mode = in.target_mode;
  bp.realization_mode = in.realization_mode;
  bp.resolved_sequence = *in.sequence_tokens;
  bp.requested_termini = tg::TerminiRequest{in.requested_termini.head, in.requested_termini.tail};
  g.sequence = *in.sequence_tokens;
  g.template_sequence_resnames = in.built->template_sequence_resnames;
  g.applied_residue_resnames = in.built->applied_residue_resnames;
  g.relax_metadata = in.relax_metadata;

  // Without a plan, the plan-derived fields and the plan's root and arm fields keep their
  // defaults.
  if (const CompiledBuildPlan* plan = in.plan) {
    bp.request_root_node_id = plan->request_root_node_id;
    bp.expanded_root_node_id = plan->expanded_root_node_id;
    bp.root_token = plan->root_token;
    bp.arm_count = plan->arm_count;
    bp.max_branch_depth = plan->max_branch_depth;
    bp.graph_has_cycle = plan->graph_has_cycle;

    for (const CompiledBuildEdge& e : plan->edges) {
      // Zero-based node indices are turned into one-based residue numbers, matching the residues'
      // numbering.
      g.connection_definitions.push_back(tg::ConnectionDefinition{
          e.edge_id, e.parent_node_index + 1, e.child_node_index + 1, e.parent_port, e.child_port, e.parent_junction,
          e.child_junction, e.parent_attach_atom, e.child_attach_atom, e.parent_leaving_atoms, e.child_leaving_atoms,
          e.bond_order});
      g.conformer_edges.push_back(
          tg::ConformerEdge{e.edge_id, e.layout_mode, e.torsion_mode, e.torsion_deg, e.torsion_window_deg, e.ring_mode});
    }
    const auto& motifs = in.bundle->motif_library;
    g.motif_instances = motif_instances_of(*plan, motifs);
    // The shape is computed once and serves both the cycle basis and the alignment paths below.
    const tg::PlanGraph shape = plan_graph_of(*plan);
    g.cycle_basis = tg::plan_cycle_basis(shape);
    // Policies are derived twice: open_ports_of consumes this copy by moving its strings out, and
    // the second call fills the stored policies.
    g.open_ports = open_ports_of(*plan, port_policies_from_plan(plan, motifs));
    g.port_policies = port_policies_from_plan(plan, motifs);
    for (const CompiledAppliedCap& c : plan->applied_caps)
      g.applied_caps.push_back(tg::AppliedCap{c.node_id, c.request_node_id, c.resid, c.port_name, c.junction, c.cap,
                                              c.application_source, c.cap_node_id, c.cap_resid});
    g.alignment_paths = tg::plan_alignment_paths(shape);
  }

  // Records only two counts: the bundle's motif library size and the number of applied token
  // junctions.
  vorn_json::Value metadata = vorn_json::Value::object();
  metadata["motif_library_size"] = vorn_json::Value(in.bundle->motif_library.size());
  metadata["token_junction_count"] = vorn_json::Value(in.applied_junctions->size());
  g.metadata = std::move(metadata);
  return g;
}

}  // namespace vorn_build::contract
