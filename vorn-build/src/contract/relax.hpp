#pragma once
// The one entry to the relaxation of built coordinates: "targeted_steric"
// (also spelled "targeted_stearic") runs the targeted-steric relax alone;
// every other mode text runs the graph-spring relax, followed by a
// targeted-steric fallback pass when overlaps remain. Positions change in
// place; a report always comes back.
#include <optional>
#include <string>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/reports.hpp"

namespace vorn_build::contract {

// The settings of the fallback pass: mode "targeted_steric", steps clamped to
// [24, 128] (64 when absent), step_scale (0.25 when absent) clamped to
// [0.2, 0.5], clash_scale as given (0.9 when absent).
RelaxSpec fallback_relax_spec(const RelaxSpec& spec);

// With a fallback the report combines both passes, its displacement measured
// from the positions before the graph-spring pass.
RelaxReport relax_built_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                               const std::optional<std::string>& raw_coordinates, float layout_spacing);

}  // namespace vorn_build::contract
