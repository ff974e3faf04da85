/*
 * Runs the relaxation of built coordinates and guards each pass with a fault count. The guard is
 * made once, before any pass, and its bond lengths are the reference for every later check. After
 * each pass, keep_unless_worse compares the count with the one taken just before that pass and
 * puts the saved positions back when the count rose.
 */
#include "vorn-build/src/contract/relax.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vorn-build/src/contract/graph_spring_relax.hpp"
#include "vorn-build/src/contract/targeted_steric_relax.hpp"
#include "vorn-build/src/polymer/qc.hpp"

namespace vorn_build::contract {

RelaxSpec fallback_relax_spec(const RelaxSpec& spec) {
  RelaxSpec f;
  f.mode = "targeted_steric";
  // Example: steps 200 gives 128 and steps 10 gives 24; a step_scale of 0.1 gives 0.2.
  f.steps = spec.steps ? std::clamp<std::size_t>(*spec.steps, 24, 128) : 64;
  f.step_scale = std::clamp(spec.step_scale.value_or(0.25f), 0.2f, 0.5f);
  f.clash_scale = spec.clash_scale.value_or(0.9f);
  return f;
}

namespace {

float distance(const Vec3f& a, const Vec3f& b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

QualityGuard::QualityGuard(const PackOutput& structure) : bonds_(structure.bonds, structure.atoms.size()) {
  const std::vector<Vec3f> p = positions_of(structure.atoms);
  for (const auto& [a, b] : structure.bonds)
    start_lengths_.push_back(a < p.size() && b < p.size() ? distance(p[a], p[b]) : 0.0f);
}

std::size_t QualityGuard::severe_faults(const PackOutput& structure) const {
  const std::vector<Vec3f> p = positions_of(structure.atoms);
  std::size_t faults = 0;
  for_each_close_pair(std::span<const Vec3f>(p), polymer::kSevereClashAngstrom, [&](std::size_t i, std::size_t j) {
    // The distance test repeats the cutoff, so only pairs strictly under it count.
    if (distance(p[i], p[j]) < polymer::kSevereClashAngstrom && !bonds_.bonded(i, j)) ++faults;
  });
  for (std::size_t k = 0; k < structure.bonds.size(); ++k) {
    const auto& [a, b] = structure.bonds[k];
    if (a >= p.size() || b >= p.size()) continue;
    // Indexed by bond position, so the structure must carry the bond list the guard was made from.
    // Example: start 1.5 gives a limit of max(3.5, 2.7) = 3.5; start 3.0 gives max(5.0, 5.4) =
    // 5.4.
    const float start = start_lengths_[k];
    if (distance(p[a], p[b]) > std::max(start + 2.0f, 1.8f * start)) ++faults;
  }
  return faults;
}

bool QualityGuard::keep_unless_worse(PackOutput& structure, const std::vector<Vec3f>& before,
                                     std::size_t faults_before, RelaxReport& report) const {
  if (severe_faults(structure) <= faults_before) return true;
  for (std::size_t i = 0; i < structure.atoms.size() && i < before.size(); ++i) structure.atoms[i].position = before[i];
  report.final_max_clash = report.initial_max_clash;
  report.final_overlap_pairs = report.initial_overlap_pairs;
  report.rms_displacement = 0.0f;
  report.max_atom_displacement_angstrom = 0.0f;
  return false;
}

RelaxReport relax_built_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                               const std::optional<std::string>& raw_coordinates, float layout_spacing) {
  const QualityGuard guard(structure);
  const std::vector<Vec3f> before = positions_of(structure.atoms);
  const std::size_t faults_before = guard.severe_faults(structure);

  if (spec.mode == "targeted_steric" || spec.mode == "targeted_stearic") {
    RelaxReport only = relax_targeted_steric_output(structure, spec, raw_coordinates);
    guard.keep_unless_worse(structure, before, faults_before, only);
    return only;
  }
  RelaxReport first = relax_graph_spring_output(structure, plan, spec, raw_coordinates, layout_spacing);
  guard.keep_unless_worse(structure, before, faults_before, first);
  // This reads the report after the guard, so a first pass that was undone shows its initial pair
  // count here.
  if (first.final_overlap_pairs == 0) return first;

  // These become the baseline for the fallback's guard, so undoing the fallback keeps the first
  // pass's result rather than the original positions.
  const std::vector<Vec3f> between = positions_of(structure.atoms);
  const std::size_t faults_between = guard.severe_faults(structure);
  RelaxReport fallback = relax_targeted_steric_output(structure, fallback_relax_spec(spec), first.raw_coordinates);
  guard.keep_unless_worse(structure, between, faults_between, fallback);

  const Displacement moved = displacement_between(before, positions_of(structure.atoms));
  return combine_with_fallback(first, fallback, moved.rms, moved.largest);
}

}  // namespace vorn_build::contract
