#pragma once
// Graph-spring relaxation: whole residues move as rigid bodies to separate
// overlapping residues, while springs keep bonded residues together: one along
// each of the compiled plan's inter-residue bonds, and one across each bond
// angle that spans two residues (held at its starting distance). Pairs within
// three bonds are the springs' business and never repel. The plan's root
// residue stays put and the structure is recentred on its starting centroid
// after every step. It stops when no pair of atoms in different residues
// (pairs within three bonds aside) overlaps by more than 0.01 angstrom, or
// when the step budget is spent.
#include <optional>
#include <string>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/reports.hpp"

namespace vorn_build::contract {

// Settings: steps (64), step_scale (0.25), clash_scale (0.9) when absent. The
// residue slot of an atom is its resid - 1 (resid below 1 taken as 1); a
// plan edge gives a spring when both node indices are slots and each slot
// has an atom named (trimmed) as the edge's attach atom; its rest length is
// the starting distance clamped to [0.9, max(layout_spacing, 1.5)]. The
// report's overlap figures are those of collect_overlap_stats at the clash
// scale. Positions are rewritten in place; never fails.
RelaxReport relax_graph_spring_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                                      const std::optional<std::string>& raw_coordinates, float layout_spacing);

}  // namespace vorn_build::contract
