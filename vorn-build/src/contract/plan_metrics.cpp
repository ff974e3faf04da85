/*
 * Computes whole-graph figures for a compiled plan: locates the root node by id, takes each node's
 * depth and tree parent from the plan search tree, then gives every node a ">" joined path from
 * the root. Paths are sized and checked against kMaxBranchPathBytes in full before any is built,
 * and the arm count, largest depth and cycle flag are set last.
 */
#include "vorn-build/src/contract/plan_metrics.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vorn-topology-graph/src/derive.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

ErrorDetail branch_paths_too_long() {
  return error_detail("E_INVALID_TARGET", std::string("/target"),
                      "compiled build graph is too deep: its branch paths would exceed " +
                          std::to_string(kMaxBranchPathBytes) + " bytes");
}

}  // namespace

PlanResult<CompiledBuildPlan> finalize_plan_metrics(CompiledBuildPlan plan) {
  const std::size_t n = plan.nodes.size();
  std::size_t root = n;
  // The first node with the root id is used; any later node with the same id is ignored here.
  for (std::size_t i = 0; i < n; ++i) {
    if (plan.nodes[i].node_id == plan.expanded_root_node_id) {
      root = i;
      break;
    }
  }
  if (root == n)
    return Err(error_detail("E_RUNTIME_BUILD", std::nullopt,
                            "compiled root '" + plan.expanded_root_node_id + "' not present in expanded node set"));

  vorn_topology_graph::PlanGraph graph;
  graph.node_ids.reserve(n);
  for (const CompiledBuildNode& node : plan.nodes) graph.node_ids.push_back(node.node_id);
  graph.edges.reserve(plan.edges.size());
  for (const CompiledBuildEdge& e : plan.edges)
    graph.edges.push_back({static_cast<std::size_t>(e.parent_node_index), static_cast<std::size_t>(e.child_node_index), {}});
  graph.expanded_root_node_id = plan.expanded_root_node_id;
  const vorn_topology_graph::PlanSearchTree tree = vorn_topology_graph::plan_search_tree(graph);

  // Nodes in order of depth, so that every parent's path is known before its children's.
  std::uint64_t max_depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A node without a depth was not reached from the root, and the whole plan fails.
    if (!tree.depth[i])
      return Err(error_detail("E_INVALID_TARGET", std::string("/target/graph_edges"),
                              "compiled build graph must be connected"));
    max_depth = std::max<std::uint64_t>(max_depth, *tree.depth[i]);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Sorting by depth puts each node after its tree parent one level up; stable_sort keeps index
  // order among nodes of equal depth.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return *tree.depth[a] < *tree.depth[b]; });

  // The paths' total size is known before any is built.
  std::vector<std::size_t> length(n, 0);
  std::size_t total = 0;
  for (std::size_t i : order) {
    // A child's path is its parent's path, one '>' and its own id: root "root" (4 bytes) and child
    // "arm1.1" give 4 + 1 + 6 = 11 bytes, "root>arm1.1".
    length[i] = tree.parent[i] ? length[*tree.parent[i]] + 1 + plan.nodes[i].node_id.size() : plan.nodes[i].node_id.size();
    // Comparing against the room left rather than adding first keeps the total from overflowing;
    // the limit is on the sum of all paths, not on each.
    if (length[i] > kMaxBranchPathBytes - total) return Err(branch_paths_too_long());
    total += length[i];
  }
  for (std::size_t i : order) {
    CompiledBuildNode& node = plan.nodes[i];
    node.branch_depth = *tree.depth[i];
    if (tree.parent[i]) {
      std::string path;
      path.reserve(length[i]);
      path += plan.nodes[*tree.parent[i]].branch_path;
      path.push_back('>');
      path += node.node_id;
      node.branch_path = std::move(path);
    } else {
      node.branch_path = node.node_id;
    }
  }

  std::uint64_t arm_count = 0;
  // Each edge end on the root adds one, so an edge from the root to itself adds two.
  for (const CompiledBuildEdge& e : plan.edges) arm_count += (e.parent_node_index == root) + (e.child_node_index == root);
  plan.arm_count = arm_count;
  plan.max_branch_depth = max_depth;
  // A connected graph of n nodes is a tree with n - 1 edges; any further edge, a repeated one
  // included, closes a cycle.
  plan.graph_has_cycle = plan.edges.size() >= n;
  return plan;
}

}  // namespace vorn_build::contract
