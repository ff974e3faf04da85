#pragma once
// The one entry to the relaxation of built coordinates: "targeted_steric"
// (also spelled "targeted_stearic") runs the targeted-steric relax alone;
// every other mode text runs the graph-spring relax, followed by a
// targeted-steric fallback pass when overlaps remain. Positions change in
// place; a report always comes back.
//
// No pass may leave the structure worse by the build quality check's own
// measure than the pass found it: a pass that adds severe faults (non-bonded
// pairs under 0.8 angstrom, bonds stretched past the check's limit) is undone,
// and its report then shows the structure as the pass found it (final figures
// equal to the initial ones, no displacement; its steps still count).
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/polymer/qc.hpp"

namespace vorn_build::contract {

// The settings of the fallback pass: mode "targeted_steric", steps clamped to
// [24, 128] (64 when absent), step_scale (0.25 when absent) clamped to
// [0.2, 0.5], clash_scale as given (0.9 when absent).
RelaxSpec fallback_relax_spec(const RelaxSpec& spec);

// The severe faults of the build quality check, counted without the check's
// cap of eight: non-bonded pairs (pairs in the bond list aside) closer than
// 0.8 angstrom, and bonds longer than max(L + 2, 1.8 L) for the length L they
// had when the guard was made.
class QualityGuard {
 public:
  explicit QualityGuard(const PackOutput& structure);
  std::size_t severe_faults(const PackOutput& structure) const;
  // Keeps the structure when it has no more faults than `faults_before`;
  // otherwise puts `before` back, marks `report` as having changed nothing
  // and gives false.
  bool keep_unless_worse(PackOutput& structure, const std::vector<Vec3f>& before, std::size_t faults_before,
                         RelaxReport& report) const;

 private:
  polymer::BondLookup bonds_;
  std::vector<float> start_lengths_;  // per bond, in bond order
};

// With a fallback the report combines both passes, its displacement measured
// from the positions before the graph-spring pass.
RelaxReport relax_built_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                               const std::optional<std::string>& raw_coordinates, float layout_spacing);

}  // namespace vorn_build::contract
