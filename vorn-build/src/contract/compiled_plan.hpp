#pragma once
// The compiled build plan: the residue graph a build target compiles into.
// Nodes are residues in creation order (node index + 1 is the residue
// number), edges the inter-residue bonds between node indices, applied caps
// the caps put on open exposed ports of motif instances. Plain values, made
// only by the plan compiler (plan_compiler.hpp and the steps it calls) and
// read by build preparation, relaxation and the topology graph.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/graph_target.hpp"

namespace vorn_build::contract {

// Every step of the plan compiler gives a value or one coded error.
template <class T>
using PlanResult = vorn_support::Result<T, ErrorDetail>;
using PlanStatus = vorn_support::Status<ErrorDetail>;

// Bounds of a compiled plan. A target that would need more residues (or
// token copies on the way to them) is refused with E_INVALID_TARGET before
// anything of that size is allocated; so is a graph whose branch paths (the
// root-to-node id chains every node records) would exceed the byte budget,
// which is what limits long unbranched chains (their paths grow with the
// square of the length: about 6,000 residues of a linear chain).
inline constexpr std::size_t kMaxPlanNodes = 100000;
inline constexpr std::size_t kMaxBranchPathBytes = std::size_t{256} << 20;

// E_INVALID_TARGET at `path`: "target expands to more than {kMaxPlanNodes} residues".
inline ErrorDetail too_many_residues(std::string path) {
  return error_detail("E_INVALID_TARGET", std::move(path),
                      "target expands to more than " + std::to_string(kMaxPlanNodes) + " residues");
}

// Whether `more` nodes still fit beside `present` ones (refused at "/target" when not).
inline PlanStatus plan_room(std::size_t present, std::size_t more) {
  if (more > kMaxPlanNodes || present > kMaxPlanNodes - more) return vorn_support::Err(too_many_residues("/target"));
  return {};
}

// The local id of a motif node: its node id after the last "::" (motif nodes
// are named "{request node}::{motif node id}"); an id without "::" is its own.
inline std::string motif_local_id(const std::string& node_id) {
  const std::size_t cut = node_id.rfind("::");
  return cut == std::string::npos ? node_id : node_id.substr(cut + 2);
}

// One residue of the plan.
struct CompiledBuildNode {
  std::string node_id;          // unique in the plan
  std::string request_node_id;  // the request position it came from; shared by a motif instance
  std::string sequence_token;   // the unit it is built from
  std::string token_kind;       // "unit" or "motif"
  std::string source_token;     // the token as the request named it (the motif for motif nodes)
  std::optional<std::string> motif_instance_id;  // "motif::{request_node_id}" for motif nodes
  std::optional<std::string> motif_token;
  std::string template_resname;
  std::string applied_resname;  // at most three characters, ASCII upper-cased
  std::uint64_t branch_depth = 0;
  std::string branch_path;
  bool operator==(const CompiledBuildNode&) const = default;
};

// One port an expanded token offers, bound to one node of the plan.
struct ResolvedTokenPort {
  std::string node_id;
  std::string junction;  // the port on that node's unit
  std::string request_node_id;
  std::string port_name;  // the key under which the token offers it
  std::optional<std::string> port_class;
  std::optional<CapBinding> default_cap;
  std::vector<CapBinding> allowed_caps;
  std::uint64_t node_index = 0;
  bool operator==(const ResolvedTokenPort&) const = default;
};

// What one token expanded into.
struct TokenExpansion {
  std::string request_node_id;
  std::string token;
  std::optional<std::string> motif_instance_id;
  std::optional<std::string> motif_token;
  std::uint64_t root_node_index = 0;  // the node that stands for the token
  std::map<std::string, ResolvedTokenPort> ports;
  bool operator==(const TokenExpansion&) const = default;
};

// One inter-residue bond: the parent side is the side the connection starts
// from (the earlier chain position, the node a branch hangs on, the "from"
// node of a motif or graph edge).
struct CompiledBuildEdge {
  std::string edge_id;
  std::string parent_node_id;
  std::string child_node_id;
  std::string parent_port;
  std::string child_port;
  std::string parent_junction;  // junction_library names
  std::string child_junction;
  std::string parent_attach_atom;
  std::vector<std::string> parent_leaving_atoms;
  std::string child_attach_atom;
  std::vector<std::string> child_leaving_atoms;
  std::string layout_mode;
  std::string branch_spread;
  std::string torsion_mode;
  std::optional<std::string> ring_mode;
  std::optional<float> torsion_deg;
  std::uint64_t parent_node_index = 0;
  std::uint64_t child_node_index = 0;
  std::optional<std::array<float, 2>> torsion_window_deg;
  std::uint8_t bond_order = 0;
  bool operator==(const CompiledBuildEdge&) const = default;
};

// One cap put on an open exposed port of a motif instance.
struct CompiledAppliedCap {
  std::string node_id;          // the capped node
  std::string request_node_id;  // of the motif instance
  std::string port_name;
  std::string junction;  // the port used on the capped node
  CapBinding cap;        // as chosen, unresolved
  std::string application_source;  // "request_override" or "bundle_default"
  std::string cap_node_id;
  std::uint64_t resid = 0;
  std::uint64_t cap_resid = 0;
  bool operator==(const CompiledAppliedCap&) const = default;
};

// Invariants of a plan the compiler returns: edges name existing nodes, the
// node `expanded_root_node_id` exists, the node graph is connected, and every
// node's branch depth and path come from the breadth-first walk from it.
struct CompiledBuildPlan {
  std::vector<CompiledBuildNode> nodes;
  std::vector<CompiledBuildEdge> edges;
  std::vector<CompiledAppliedCap> applied_caps;
  std::string request_root_node_id;
  std::string expanded_root_node_id;
  std::string root_token;
  std::uint64_t arm_count = 0;         // edge ends at the root
  std::uint64_t max_branch_depth = 0;  // largest depth from the root
  bool graph_has_cycle = false;        // at least as many edges as nodes
  bool operator==(const CompiledBuildPlan&) const = default;
};

}  // namespace vorn_build::contract
