#pragma once
// Expansion of one token into compiled nodes. A unit token becomes one node
// offering the unit's junction ports; a motif token becomes all its nodes
// (ids "{node_id}::{motif node id}") joined by its internal edges, offering
// its exposed ports. A name in both libraries is a unit; motifs do not nest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// One node built from unit `token` (E_UNKNOWN_TOKEN "sequence token '{}' not
// present in source unit_library" when it is none). Its template residue
// name is the unit's (even when empty), else the token; its applied residue
// name is the first three characters of `applied_resname`, or of the token
// when none is given or it is empty, with ASCII letters upper-cased.
PlanResult<CompiledBuildNode> compiled_node(std::string node_id, std::string request_node_id, std::string token,
                                            std::string token_kind, std::string source_token,
                                            std::optional<std::string> motif_instance_id,
                                            std::optional<std::string> motif_token,
                                            const std::map<std::string, UnitEntry>& unit_library,
                                            std::uint64_t branch_depth, std::string branch_path,
                                            const std::optional<std::string>& applied_resname);

// Appends the nodes (and a motif's internal edges) of `token` and gives its
// expansion. On failure what was appended stays; callers drop the plan. A
// plan that would grow beyond kMaxPlanNodes nodes is refused.
PlanResult<TokenExpansion> append_token_expansion(const SourceBundle& bundle, const std::string& token,
                                                  const std::string& request_node_id, const std::string& node_id,
                                                  const std::string& branch_path,
                                                  const std::optional<std::string>& applied_resname,
                                                  std::vector<CompiledBuildNode>& nodes,
                                                  std::vector<CompiledBuildEdge>& edges,
                                                  const std::optional<ConformerPolicy>& policy);

// The motif branch of the expansion, for a name of the motif library
// (E_UNKNOWN_TOKEN "motif token '{}' not present in source motif_library"
// otherwise).
PlanResult<TokenExpansion> append_motif_token(const SourceBundle& bundle, const std::string& motif,
                                              const std::string& request_node_id, const std::string& node_id,
                                              const std::string& branch_path, std::vector<CompiledBuildNode>& nodes,
                                              std::vector<CompiledBuildEdge>& edges,
                                              const std::optional<ConformerPolicy>& policy);

}  // namespace vorn_build::contract
