#pragma once
// Compilation of a build request's target into the compiled build plan that
// the polymer builder places. Seven modes: the four single-chain modes
// (sequence expansion, termini substitution, tokens "linear.{i}" joined tail
// to head), "star_polymer" (a core "root" with one arm "arm{j}.{k}" per core
// junction), "branched_polymer" (a branch tree from "root") and
// "polymer_graph". Star and branched plans receive termini caps; every mode
// then caps the open exposed ports of its motif instances and ends in the
// metrics pass. Pure: reads the request and the bundle, keeps no state.
#include <cstdint>
#include <optional>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// The plan, or none (without an error) when a single-chain target expands to
// no tokens at all, or the first error met. `seed` orders a random copolymer.
PlanResult<std::optional<CompiledBuildPlan>> compile_build_plan(const BuildRequest& request, const SourceBundle& bundle,
                                                                std::uint64_t seed);

}  // namespace vorn_build::contract
