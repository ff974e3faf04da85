#pragma once
// The two steps around request validation: the normalisation of a request
// for execution (a linear homopolymer against a bundle whose sequence token
// support knows distinct head and tail units is rewritten into the explicit
// sequence those units need, or refused when they are ambiguous), and the
// preparation of a validated request for the polymer builder (the compiled
// plan, the junction atoms of every token, the builder's node and edge
// specifications, the base conformation mode, three phase timings).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/polymer/graph_spec.hpp"

namespace vorn_build::contract {

struct ExecutionNormalization {
  BuildRequest request;  // the input, rewritten only after a promotion
  std::optional<TargetNormalizationSummary> target_normalization;
  std::vector<ErrorDetail> warnings;  // the promotion warning, or nothing
};

// The request as executed, or E_TERMINAL_SEQUENCE_REQUIRED at /target (as a
// one-element list) when the bundle's terminal units are ambiguous.
vorn_support::Result<ExecutionNormalization, std::vector<ErrorDetail>> normalize_request_for_execution(
    const BuildRequest& request, const SourceBundle& bundle);

// "extended" for "extended" and "aligned", "random_walk" for "random_walk"
// and "ensemble" (exact texts); anything else is E_UNSUPPORTED_REALIZATION at
// /realization/conformation_mode.
PlanResult<std::string> base_conformation_mode(const std::string& conformation_mode);

struct PreparedBuildExecution {
  CompiledBuildPlan plan;
  std::vector<std::string> sequence_tokens;  // per compiled node
  std::string base_conformation_mode;
  std::vector<polymer::GraphNodeSpec> graph_nodes;
  std::vector<polymer::GraphEdgeSpec> graph_edges;
  std::map<std::string, AppliedJunctionSummary> applied_junctions;  // per distinct token
  std::uint64_t root_node_index = 0;
  BuildPhaseTimingsMs timings_ms;  // compile_plan, resolve_junctions, prepare_graph_specs
};

// Compiles and prepares a normalised, validated request with the resolved
// seed. Errors: the plan compiler's; E_INVALID_TARGET at /target for a
// target that expands to nothing; E_SOURCE_SCHEMA (no path) for a token whose
// head or tail junction cannot be resolved; the base mode's error.
PlanResult<PreparedBuildExecution> prepare_build_execution(const BuildRequest& request, const SourceBundle& bundle,
                                                           std::uint64_t seed);

}  // namespace vorn_build::contract
