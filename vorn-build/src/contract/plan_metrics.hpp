#pragma once
// The whole-graph pass that ends every plan compilation: finds the root
// residue, checks that every residue is reachable from it, and records each
// node's place in the breadth-first tree from the root (depth, and the ids
// on the tree path joined by ">") with the plan's arm count, largest depth
// and cycle flag.
#include "vorn-build/src/contract/compiled_plan.hpp"

namespace vorn_build::contract {

// Fails with E_RUNTIME_BUILD "compiled root '{}' not present in expanded node
// set" when no node has the id `expanded_root_node_id` (checked first), and
// with E_INVALID_TARGET at /target/graph_edges "compiled build graph must be
// connected" when some node cannot be reached from it. Neighbours are visited
// in edge order, so parallel edges count twice in the arm count; the plan has
// a cycle when it has at least as many edges as nodes.
PlanResult<CompiledBuildPlan> finalize_plan_metrics(CompiledBuildPlan plan);

}  // namespace vorn_build::contract
