#pragma once
// Targeted-steric relaxation: moves only the atoms within a bonded shell
// around the overlapping pairs, holding them near where each stage started
// and every bond length and bond angle near its value at that moment (an
// angle is held through the distance of its two outer atoms). Three stages
// widen the shell (depth 2, 3, 4); each takes backtracking gradient steps on
// a penalty of overlaps, bond and angle strain and anchoring, then pushes
// overlapping pairs apart while restoring the held distances. A polish pass
// removes residual overlaps of at most 0.02 angstrom. Deterministic:
// coincident atoms separate along a direction made from their indices.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/reports.hpp"

namespace vorn_build::contract {

struct BondTarget {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  float target_length = 0.0f;  // at least 0.001
  bool operator==(const BondTarget&) const = default;
};

// Bonded-graph distance from the nearest seed, for atoms within `max_depth`
// (none beyond); seeds outside the structure are ignored.
std::vector<std::optional<std::uint64_t>> movable_overlap_shell_depths(
    std::size_t atom_count, const std::vector<std::vector<std::uint64_t>>& adjacency,
    const std::set<std::uint64_t>& seeds, std::uint64_t max_depth);

// One target per bond inside the structure, in bond order: its current length (at least 0.001).
std::vector<BondTarget> bond_targets(const std::vector<vorn_structure::model::Bond>& bonds,
                                     std::span<const Vec3f> positions);

// One target per bond angle, as the distance of its two outer atoms: for every
// atom, every two of its neighbours in list order (at least 0.001).
std::vector<BondTarget> angle_targets(const std::vector<std::vector<std::uint64_t>>& adjacency,
                                      std::span<const Vec3f> positions);

// Two sweeps over the targets moving the shell atoms of strained bonds back
// toward their targets by half the error per visit, at most `bound`.
void restore_targeted_steric_bonds(std::vector<Vec3f>& positions, const std::vector<BondTarget>& targets,
                                   const std::vector<std::optional<std::uint64_t>>& depths, float bound);

// Overlap, bond and anchor penalty of one state.
float targeted_steric_objective(const std::vector<OverlapPair>& pairs, std::span<const Vec3f> positions,
                                std::span<const Vec3f> reference, float k_overlap, float k_anchor,
                                const std::vector<std::optional<std::uint64_t>>& depths,
                                const std::vector<std::uint64_t>& movable, const std::vector<BondTarget>& targets);

// Settings: steps (64), clash_scale (0.9), step_scale (0.25; at least 0.05
// when given, 0.05 for a NaN). Positions are rewritten once at the end; a
// structure without overlaps is left untouched. Never fails.
RelaxReport relax_targeted_steric_output(PackOutput& structure, const RelaxSpec& spec,
                                         const std::optional<std::string>& raw_coordinates);

}  // namespace vorn_build::contract
