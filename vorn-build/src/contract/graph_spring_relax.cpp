/*
 * Relaxes a packed structure by moving each residue as a whole, without rotation. Springs along
 * plan edges and across cross-residue bond angles hold residues together, repulsion pushes apart
 * too-close atoms of different residues, and each non-root residue is shifted by its summed force.
 * After every step the whole structure is moved back to its starting centroid. The loop stops once
 * the worst remaining overlap is at most kConvergence or the step budget is spent. The report
 * records overlap before and after, plus atom displacement.
 */
#include "vorn-build/src/contract/graph_spring_relax.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/src/numeric.hpp"
#include "support/src/text.hpp"

namespace vorn_build::contract {

namespace {

// Keeps divisions by distance finite when two atoms coincide.
constexpr float kDistanceFloor = 0.0001f;
constexpr float kSpringStiffness = 0.18f;
constexpr float kRepulsionStiffness = 0.12f;
// Spring rest lengths are clamped to at least this and at most the layout spacing ceiling.
constexpr float kRestLengthFloor = 0.9f;
constexpr float kSpacingFloor = 1.5f;
constexpr float kConvergence = 0.01f;

// The forces go to the two residue slots, while the stretch is measured between the two atoms.
struct Spring {
  std::size_t first_slot, second_slot;
  std::size_t first_atom, second_atom;
  float rest;
};

float norm(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// An empty list divides by 1 and yields the origin.
Vec3f centroid(const std::vector<AtomRecord>& atoms) {
  double s[3] = {0, 0, 0};
  for (const AtomRecord& a : atoms)
    for (int k = 0; k < 3; ++k) s[k] += a.position[k];
  const double n = static_cast<double>(std::max<std::size_t>(atoms.size(), 1));
  return {static_cast<float>(s[0] / n), static_cast<float>(s[1] / n), static_cast<float>(s[2] / n)};
}

// The first atom of a slot whose trimmed name equals `name` trimmed.
std::optional<std::size_t> named_atom(const std::vector<std::size_t>& slot, const std::vector<AtomRecord>& atoms,
                                      const std::string& name) {
  const std::string_view want = vorn_support::trim(name);
  for (std::size_t i : slot)
    if (vorn_support::trim(atoms[i].name) == want) return i;
  return std::nullopt;
}

}  // namespace

RelaxReport relax_graph_spring_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                                      const std::optional<std::string>& raw_coordinates, float layout_spacing) {
  // Unset relax settings default to 64 steps, a step scale of 0.25 and a clash scale of 0.9.
  const std::size_t steps = spec.steps.value_or(64);
  const float step_scale = spec.step_scale.value_or(0.25f);
  const float clash = spec.clash_scale.value_or(0.9f);
  std::vector<AtomRecord>& atoms = structure.atoms;
  const std::size_t n = atoms.size();
  const std::vector<Vec3f> initial = positions_of(atoms);
  const RelaxTopologyContext ctx = build_relax_topology_context(n, structure.bonds);
  const OverlapStats before = collect_overlap_stats(atoms, initial, ctx.excluded_pairs(), clash, false);

  RelaxReport report;
  report.mode = "graph_spring";
  report.steps_requested = steps;
  report.initial_max_clash = before.max_overlap;
  report.initial_overlap_pairs = before.overlap_pairs;
  report.raw_coordinates = raw_coordinates;
  // With no atoms or zero steps the positions are untouched and steps_executed keeps its default.
  if (n == 0 || steps == 0) {
    report.final_max_clash = before.max_overlap;
    report.final_overlap_pairs = before.overlap_pairs;
    return report;
  }

  // Residue slots in plan node order.
  std::vector<std::size_t> slot_of(n);
  // Slots come from residue ids, counted from 1: resids 1, 1, 2 and 4 give four slots, with slot 2
  // left empty. Ids below 1 fall into slot 0. A slot index is used as the plan node index.
  std::size_t slots = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t resid = std::max<std::int32_t>(atoms[i].resid, 1);
    slot_of[i] = static_cast<std::size_t>(resid) - 1;
    slots = std::max(slots, slot_of[i] + 1);
  }
  std::vector<std::vector<std::size_t>> members(slots);
  for (std::size_t i = 0; i < n; ++i) members[slot_of[i]].push_back(i);

  // A layout spacing of 1.2 raises the ceiling to 1.5.
  const float ceiling = std::max(layout_spacing, kSpacingFloor);
  std::vector<Spring> springs;
  for (const CompiledBuildEdge& e : plan.edges) {
    // An edge is skipped without error when either node has no slot or either attach atom name is
    // not found.
    if (e.parent_node_index >= slots || e.child_node_index >= slots) continue;
    const std::size_t s = e.parent_node_index, t = e.child_node_index;
    const auto a = named_atom(members[s], atoms, e.parent_attach_atom);
    if (!a) continue;
    const auto b = named_atom(members[t], atoms, e.child_attach_atom);
    if (!b) continue;
    const float d = norm(sub(initial[*b], initial[*a]));
    // Example: a starting distance of 0.5 rests at 0.9; 3.0 with a ceiling of 2.0 rests at 2.0.
    springs.push_back(Spring{s, t, *a, *b, std::min(std::max(d, kRestLengthFloor), ceiling)});
  }
  // Bond angles across residues: two atoms of different residues bonded to a
  // common atom are held at their starting distance, so rigid moves keep the
  // junctions' angles instead of folding one residue onto the next.
  for (std::size_t m = 0; m < n; ++m) {
    // Every pair of neighbours of atom m that lie in different residues gets a spring at their
    // starting distance.
    const std::vector<std::uint64_t>& around = ctx.adjacency[m];
    for (std::size_t i = 0; i < around.size(); ++i)
      for (std::size_t j = i + 1; j < around.size(); ++j) {
        const std::size_t a = around[i], b = around[j];
        if (slot_of[a] == slot_of[b]) continue;
        springs.push_back(Spring{slot_of[a], slot_of[b], a, b, norm(sub(initial[b], initial[a]))});
      }
  }

  // Index of the expanded root in plan node order; if no node matches, slot 0 stays fixed.
  std::size_t root = 0;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    if (plan.nodes[i].node_id == plan.expanded_root_node_id) {
      root = i;
      break;
    }
  }
  const Vec3f start = centroid(atoms);
  std::vector<float> radius(n);
  for (std::size_t i = 0; i < n; ++i) radius[i] = contact_radius_angstrom(atoms[i].element);
  // Pairs within three bonds are held by the springs (or by the residue
  // itself), not pushed apart: a junction's bonded neighbours sit inside
  // contact distance in correct geometry.
  const ExcludedPairs bonded = ctx.excluded_pairs();
  // Twice the largest contact radius times the clash scale, the largest threshold any pair can
  // have, so the pair search visits every pair that could overlap.
  const float reach = 2.0f * kLargestContactRadius * clash;

  std::vector<Vec3f> force(slots);
  std::vector<Vec3f> p(n);
  std::size_t taken = 0;
  for (;;) {
    std::fill(force.begin(), force.end(), Vec3f{0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) p[i] = atoms[i].position;
    for (const Spring& sp : springs) {
      const Vec3f v = sub(p[sp.second_atom], p[sp.first_atom]);
      const float d = std::max(norm(v), kDistanceFloor);
      // Positive when stretched, pulling the first slot toward the second: rest 1.5 at distance
      // 2.0 gives 0.18 × 0.5 = 0.09 along the unit vector.
      const float k = kSpringStiffness * (d - sp.rest);
      for (int c = 0; c < 3; ++c) {
        const float f = k * v[c] / d;
        force[sp.first_slot][c] += f;
        force[sp.second_slot][c] -= f;
      }
    }
    for_each_close_pair(std::span<const Vec3f>(p), reach, [&](std::size_t j, std::size_t k) {
      // Atoms of the same residue never push each other; the residue moves as a whole.
      if (atoms[j].resid == atoms[k].resid) return;
      const Vec3f v = sub(p[k], p[j]);
      const float d = std::max(norm(v), kDistanceFloor);
      const float threshold = (radius[j] + radius[k]) * clash;
      if (!(d < threshold) || bonded.contains(j, k)) return;
      // The push grows with the depth: a threshold of 3.0 at distance 2.5 gives 0.12 × 0.5 = 0.06.
      const float m = kRepulsionStiffness * (threshold - d);
      for (int c = 0; c < 3; ++c) {
        const float f = m * v[c] / d;
        force[slot_of[j]][c] -= f;
        force[slot_of[k]][c] += f;
      }
    });
    for (std::size_t s = 0; s < slots; ++s) {
      // The root slot is not moved by forces, and empty slots are skipped.
      if (s == root || members[s].empty()) continue;
      // Dividing by the atom count treats the summed force as acting on the whole residue: a force
      // of (1, 0, 0) on 10 atoms at scale 0.25 shifts each atom by 0.025 in x.
      const float w = step_scale / static_cast<float>(members[s].size());
      const Vec3f shift{w * force[s][0], w * force[s][1], w * force[s][2]};
      for (std::size_t i : members[s])
        for (int c = 0; c < 3; ++c) atoms[i].position[c] += shift[c];
    }
    // Re-centring moves every atom, the root's included, so the centroid stays where it started.
    const Vec3f now = centroid(atoms);
    const Vec3f back = sub(now, start);
    for (AtomRecord& a : atoms)
      for (int c = 0; c < 3; ++c) a.position[c] -= back[c];

    // Worst cross-residue overlap after the move, ignoring pairs within three bonds. Pairs that do
    // not overlap give negative depths and leave it at 0.
    float worst = 0.0f;
    for (std::size_t i = 0; i < n; ++i) p[i] = atoms[i].position;
    for_each_close_pair(std::span<const Vec3f>(p), reach, [&](std::size_t a, std::size_t b) {
      if (atoms[a].resid == atoms[b].resid) return;
      const float depth = (radius[a] + radius[b]) * clash - norm(sub(p[b], p[a]));
      if (depth > worst && !bonded.contains(a, b)) worst = depth;
    });
    ++taken;
    // At least one step always runs before convergence can stop the loop.
    if (worst <= kConvergence || taken == steps) break;
  }

  const std::vector<Vec3f> final_positions = positions_of(atoms);
  // Final overlap is counted the same way as the initial one, so the before and after figures are
  // comparable.
  const OverlapStats after = collect_overlap_stats(atoms, final_positions, ctx.excluded_pairs(), clash, false);
  const Displacement moved = displacement_between(initial, final_positions);
  report.steps_executed = taken;
  report.final_max_clash = after.max_overlap;
  report.final_overlap_pairs = after.overlap_pairs;
  report.rms_displacement = moved.rms;
  report.max_atom_displacement_angstrom = moved.largest;
  return report;
}

}  // namespace vorn_build::contract
