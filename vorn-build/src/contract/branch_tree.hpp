#pragma once
// The branches of a "branched_polymer" tree: each child of a node is a chain
// (its sequence repeated repeat_count times) hung by child_junction on the
// parent's parent_junction, its tokens joined tail to head, optionally ended
// by a nested branch node with children of its own. Walked depth first in
// document order; for child i of a parent labelled P the chain tokens are
// "P.children[i].1", "P.children[i].2", ... and the nested node
// "P.children[i].branch".
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/graph_target.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// Appends the children of `parent` (and everything below them) to the plan's
// lists. Errors E_INVALID_TARGET at "{child path}.{field}": a blank parent or
// child junction, a parent junction already used by an earlier sibling
// ("junction '{}' reused on the same node"), an empty sequence, a zero
// repeat_count; chains beyond the plan's bounds are refused at repeat_count.
PlanStatus compile_branch_children(const SourceBundle& bundle, const TokenExpansion& parent,
                                   const std::vector<BranchChild>& children, const std::string& parent_path,
                                   std::vector<CompiledBuildNode>& nodes, std::vector<CompiledBuildEdge>& edges,
                                   const std::optional<ConformerPolicy>& policy);

}  // namespace vorn_build::contract
