#pragma once
// What a build derives for its topology graph: the atom records and bonded
// terms from the built structure's atoms and bond list, and the shape
// measures, branch paths, cycle basis and alignment path of the compiled
// build plan's node graph.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-topology-graph/src/atoms.hpp"
#include "vorn-topology-graph/src/connections.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_topology_graph {

// One atom of the built structure, as the graph takes it.
struct StructureAtom {
  std::string name;
  std::string element;
  std::int32_t resid = 0;
  std::string resname;
  float charge_e = 0.0f;
  std::array<float, 3> position{};
};

// The atom-level lists of a graph.
struct AtomTerms {
  std::vector<Atom> atoms;
  std::vector<Pair> bonds;
  std::vector<Angle> angles;
  std::vector<Torsion> dihedrals;
  std::vector<Torsion> impropers;
  std::vector<Exclusion> exclusions;
  std::vector<BranchPoint> branch_points;
  std::vector<InterResidueBond> inter_residue_bonds;
  std::vector<Pair> residue_connections;
  NonbondedTyping nonbonded_typing;

  // Moves every list into the graph's fields of the same names.
  void move_into(TopologyGraph& g) &&;
};

// The numeric atom type of an element text: its first byte, or 88 ('X') for
// an empty text.
std::int32_t atom_type_index_of(const std::string& element);

// Derives every atom-level list from the atoms (in structure order) and the
// bond list (atom positions counted from 0, in list order and orientation).
// Neighbour sets count each bonded atom once; a bond of an atom to itself
// stays in "bonds" but bonds it to nothing. A bond naming an atom beyond the
// structure fails with "bond {k} names atom {n} but the structure has {m} atoms"
// (k and n counted from 1).
vorn_support::Result<AtomTerms, std::string> derive_atom_terms(
    const std::vector<StructureAtom>& atoms, const std::vector<std::array<std::uint64_t, 2>>& bonds);

// Exclusion lists, one per atom in atom order, from the atoms' "neighbors":
// the atoms one or two bonds away (1-2 and 1-3 partners), which
// derive_atom_terms gives ...
std::vector<Exclusion> exclusions_within_two_bonds(const std::vector<Atom>& atoms);
// ... or every atom within three bonds (1-4 partners too), the excluded-atom
// lists of an AMBER topology, which a build's graph carries.
std::vector<Exclusion> exclusions_within_three_bonds(const std::vector<Atom>& atoms);

// The node graph of a compiled build plan: node ids in plan order (node n is
// residue n+1) and edges in plan order between node positions counted from 0.
struct PlanEdgeRef {
  std::size_t parent = 0;
  std::size_t child = 0;
  std::string id;
};
struct PlanGraph {
  std::vector<std::string> node_ids;
  std::vector<PlanEdgeRef> edges;
  // Where the searches start: the node with this id, else the first node.
  std::optional<std::string> expanded_root_node_id;
  // The plan's cycle flag, which names the alignment path's kind.
  bool graph_has_cycle = false;
};

// The plan's three shape measures from its root.
struct PlanShape {
  std::uint64_t arm_count = 0;         // edge ends at the root
  std::uint64_t max_branch_depth = 0;  // largest breadth-first distance from the root
  bool graph_has_cycle = false;        // at least as many edges as nodes
};
// Fails with "plan node '{}' is not reachable from the root node '{}'" when
// the graph is not connected, and with "the plan has no nodes" when empty.
vorn_support::Result<PlanShape, std::string> plan_shape(const PlanGraph& plan);

// Per node, its distance from the root in the breadth-first search tree and
// the ids on the tree path from the root joined by ">"; none for a node the
// search does not reach.
struct BranchPlace {
  std::uint64_t depth = 0;
  std::string path;
};
std::vector<std::optional<BranchPlace>> plan_branch_places(const PlanGraph& plan);

// The breadth-first search tree from the plan's root that the measures above
// walk: per node its distance from the root and its parent in the tree; the
// root has no parent and nodes the search does not reach have neither.
struct PlanSearchTree {
  std::size_t root = 0;
  std::vector<std::optional<std::size_t>> depth;
  std::vector<std::optional<std::size_t>> parent;
};
PlanSearchTree plan_search_tree(const PlanGraph& plan);

// One record per closing edge of the breadth-first spanning tree, when the
// plan has at least as many edges as nodes.
std::vector<CycleRecord> plan_cycle_basis(const PlanGraph& plan);
// At most one path: from the node farthest from the root to the node
// farthest from that one.
std::vector<AlignmentPath> plan_alignment_paths(const PlanGraph& plan);

// The ConnectionDefinition records are the plan's edges copied field for
// field; the plan compiler owns that copy.

}  // namespace vorn_topology_graph
