#pragma once
// The residue graph handed to the polymer builder: one node per residue, one
// edge per inter-residue bond, with the conformer settings of each bond.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_build::polymer {

// One residue; its index in the node list is its position in the chain, and
// its atoms get residue number index + 1.
struct GraphNodeSpec {
  std::string sequence_token;
  std::string template_resname;  // training residue whose template is used
  std::string applied_resname;   // residue name written to the node's atoms
  bool operator==(const GraphNodeSpec&) const = default;
};

// One bond from atom `parent_attach_atom` of node `from` to atom
// `child_attach_atom` of node `to`; the leaving atoms of both sides are
// removed before the bond is made.
struct GraphEdgeSpec {
  std::string edge_id;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string parent_port;
  std::string child_port;
  std::string parent_attach_atom;
  std::vector<std::string> parent_leaving_atoms;
  std::string child_attach_atom;
  std::vector<std::string> child_leaving_atoms;
  std::uint8_t bond_order = 1;
  std::string layout_mode;
  std::string branch_spread = "even";  // "even" or "staggered"
  std::string torsion_mode = "trans";
  std::optional<std::string> ring_mode;
  std::optional<float> torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;  // low, high
  bool operator==(const GraphEdgeSpec&) const = default;
};

}  // namespace vorn_build::polymer
