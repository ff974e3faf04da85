/*
 * Compiles a polymer_graph target into a build plan in three passes. It validates the node ids,
 * expands every node's token into plan nodes and edges keyed by request node id, then joins
 * expansions along the target's edges while allowing each junction at most once per node. The root
 * is resolved last, and the plan then passes through finalize_plan_metrics. A failure returns
 * either an E_INVALID_TARGET detail whose path points at the failing member, or the error
 * forwarded by VORN_TRY.
 */
#include "vorn-build/src/contract/graph_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "support/src/text.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/plan_metrics.hpp"
#include "vorn-build/src/contract/token_expansion.hpp"

namespace vorn_build::contract {

PlanResult<CompiledBuildPlan> compile_graph_plan(const BuildRequest& request, const SourceBundle& bundle) {
  using vorn_support::Err;
  const BuildTarget& target = request.target;
  const std::optional<ConformerPolicy>& policy = request.conformer_policy;
  auto invalid = [](std::string path, std::string message) {
    return Err(error_detail("E_INVALID_TARGET", std::move(path), std::move(message)));
  };
  if (!target.graph_nodes) return invalid("/target/graph_nodes", "polymer_graph requires graph_nodes");
  const std::vector<GraphTargetNode>& graph_nodes = *target.graph_nodes;
  if (graph_nodes.empty()) return invalid("/target/graph_nodes", "graph_nodes must be non-empty");
  // Checked before any expansion; its error, if any, is returned unchanged.
  VORN_TRY(plan_room(0, graph_nodes.size()));

  // A whitespace-only graph_root counts as blank and falls back to the first node. A non-blank
  // root is kept untrimmed, so " n1" does not match node "n1" and fails at the root check.
  const std::string root_id = target.graph_root && !vorn_support::trim(*target.graph_root).empty()
                                  ? *target.graph_root
                                  : graph_nodes.front().id;
  // Whitespace-only ids are rejected. With two nodes named "n1", the error points at the second
  // one's index.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < graph_nodes.size(); ++i) {
    const std::string& id = graph_nodes[i].id;
    const std::string at = "/target/graph_nodes/" + std::to_string(i) + "/id";
    if (vorn_support::trim(id).empty()) return invalid(at, "graph node id must be non-empty");
    if (!ids.insert(id).second) return invalid(at, "duplicate graph node id '" + id + "'");
  }

  CompiledBuildPlan plan;
  std::map<std::string, TokenExpansion> expansions;
  for (const GraphTargetNode& node : graph_nodes) {
    // Node "n1" expands under "graph.n1".
    const std::string compiled_id = "graph." + node.id;
    // Keyed by request node id; ids are already known to be unique, so no emplace is skipped.
    expansions.emplace(node.id, VORN_TRY(append_token_expansion(bundle, node.token, node.id, compiled_id, compiled_id,
                                                                node.applied_resname, plan.nodes, plan.edges, policy)));
  }

  // Tracks each node's junctions across both edge ends. If n2 is the "to" side of one edge on tail
  // and the "from" side of another on tail, the second use fails.
  std::map<std::string, std::set<std::string>> junctions_used;
  if (target.graph_edges) {
    const std::vector<GraphTargetEdge>& graph_edges = *target.graph_edges;
    for (std::size_t i = 0; i < graph_edges.size(); ++i) {
      const GraphTargetEdge& e = graph_edges[i];
      const std::string at = "/target/graph_edges/" + std::to_string(i);
      if (e.from == e.to) return invalid(at, "graph edge may not connect a node to itself");
      const auto from = expansions.find(e.from);
      if (from == expansions.end()) return invalid(at + "/from", "graph edge references unknown node '" + e.from + "'");
      const auto to = expansions.find(e.to);
      if (to == expansions.end()) return invalid(at + "/to", "graph edge references unknown node '" + e.to + "'");
      if (!junctions_used[e.from].insert(e.from_junction).second)
        return invalid(at + "/from_junction", "junction '" + e.from_junction + "' reused on graph node '" + e.from + "'");
      if (!junctions_used[e.to].insert(e.to_junction).second)
        return invalid(at + "/to_junction", "junction '" + e.to_junction + "' reused on graph node '" + e.to + "'");
      // Example: the first edge, from n1 tail to n2 head, gets edge_id_text("n1", "tail", "n2",
      // "head", 1) as its id.
      std::string edge_id = e.id ? *e.id : edge_id_text(e.from, e.from_junction, e.to, e.to_junction, i + 1);
      const EdgeConformerOverride* edge_override = find_edge_override(policy, edge_id);
      VORN_TRY(connect_token_expansions(bundle, plan.nodes, plan.edges, from->second, e.from_junction, to->second,
                                        e.to_junction, std::move(edge_id), policy, edge_override, at));
      // plan.edges.back() is the edge the connect call just appended; only its bond order is
      // raised.
      plan.edges.back().bond_order = std::max(plan.edges.back().bond_order, e.bond_order);
    }
  }

  // The root is checked after all edges, so edge errors are reported before a bad root.
  const auto root = expansions.find(root_id);
  if (root == expansions.end())
    return invalid("/target/graph_root", "graph_root '" + root_id + "' not present in graph_nodes");
  plan.request_root_node_id = root_id;
  // The expanded root is the plan node at the root expansion's root_node_index.
  plan.expanded_root_node_id = plan.nodes[root->second.root_node_index].node_id;
  for (const GraphTargetNode& node : graph_nodes) {
    if (node.id == root_id) {
      plan.root_token = node.token;
      break;
    }
  }
  return finalize_plan_metrics(std::move(plan));
}

}  // namespace vorn_build::contract
