#pragma once
// Compilation of a "polymer_graph" target: named nodes, each one token
// (compiled as "graph.{id}"), and edges joining a port of one node's
// expansion to a port of another's; every port may be used once per node.
#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// The plan of a graph target after one metrics pass (no motif-port caps yet).
// All node checks come before any token is expanded; the root (graph_root when
// not blank, else the first node) is checked after all edges. An edge without
// an id is named "{from}:{from_junction}->{to}:{to_junction}#{position from 1}";
// the first conformer override with that id applies to it; its bond order is
// raised to the edge's own when that is higher.
PlanResult<CompiledBuildPlan> compile_graph_plan(const BuildRequest& request, const SourceBundle& bundle);

}  // namespace vorn_build::contract
