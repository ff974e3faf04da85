/*
 * Removes steric overlaps from a packed structure by moving only atoms near them. The structure is
 * measured, then up to three stages run with shell depths 2, 3 and 4. Each stage grows a movable
 * shell by breadth-first search from the overlapping atoms, runs backtracking gradient descent,
 * then runs a push phase that moves overlapping pairs apart directly. The descent objective sums
 * squared overlaps, strain of held bond and angle distances, and anchoring to the stage's start
 * positions. A last polish handles a few small leftover overlaps. The final positions are written
 * back into the structure, and a RelaxReport records before and after counts and displacement.
 */
#include "vorn-build/src/contract/targeted_steric_relax.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "support/src/random.hpp"

namespace vorn_build::contract {

namespace {

using Depths = std::vector<std::optional<std::uint64_t>>;

// A candidate must lower the objective by more than this to count as progress, so float rounding
// alone never keeps a step going.
constexpr float kAcceptMargin = 0.00001f;
// Below this distance, two atoms are treated as coincident, and no direction is computed from
// their difference.
constexpr float kCoincident = 0.000001f;
// Vectors shorter than this are left unscaled by cap_length, which keeps it from dividing by a
// length near zero.
constexpr float kTiny = 1e-8f;

float length(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Anchor weight by shell depth.
float anchor_weight(std::uint64_t depth) { return depth == 0 ? 0.02f : depth == 1 ? 0.07f : 0.14f; }

// Unit direction from b to a of an overlapping pair.
Vec3f pair_direction(const OverlapPair& pr, std::span<const Vec3f> p) {
  // The difference is divided by the pair's recorded distance, not a recomputed length.
  if (pr.distance > kCoincident) {
    const Vec3f& a = p[pr.a];
    const Vec3f& b = p[pr.b];
    return {(a[0] - b[0]) / pr.distance, (a[1] - b[1]) / pr.distance, (a[2] - b[2]) / pr.distance};
  }
  // The atoms are too close for a usable difference, so the direction is taken from the two atom
  // indices.
  return vorn_support::rng::mmix_pair_direction(pr.a, pr.b);
}

// `v` scaled down to length `cap` when it is longer (and not negligible).
void cap_length(Vec3f& v, float cap) {
  const float len = length(v);
  // Example: length 0.3 with cap 0.1 gives f = 1/3, so the vector keeps its direction and gets
  // length 0.1.
  if (len > kTiny && len > cap) {
    const float f = cap / len;
    for (float& c : v) c *= f;
  }
}

// Positions together with the stats measured on exactly those positions; candidates start with
// empty stats and are measured before they are compared.
struct State {
  std::vector<Vec3f> positions;
  OverlapStats stats;
};

class Relaxer {
 public:
  // Holds references to the atoms and bonds of `s`, so the PackOutput must outlive the Relaxer.
  // The topology context is built once here and reused by every stage.
  Relaxer(const PackOutput& s, float clash)
      : atoms_(s.atoms), bonds_(s.bonds), clash_(clash), ctx_(build_relax_topology_context(s.atoms.size(), s.bonds)) {}

  OverlapStats measure(std::span<const Vec3f> p, bool with_pairs) const {
    // Pairs the topology context excludes are never reported. with_pairs decides whether the pair
    // list is filled or only the totals are kept.
    return collect_overlap_stats(atoms_, p, ctx_.excluded_pairs(), clash_, with_pairs);
  }

  // Seeds, shell depths and the ascending movable list around the current overlaps.
  std::pair<Depths, std::vector<std::uint64_t>> shell(const OverlapStats& stats, std::uint64_t max_depth) const {
    // The std::set makes the seeds unique and sorted before the breadth-first search.
    std::set<std::uint64_t> seeds;
    for (const OverlapPair& pr : stats.pairs) {
      seeds.insert(pr.a);
      seeds.insert(pr.b);
    }
    Depths depths = movable_overlap_shell_depths(atoms_.size(), ctx_.adjacency, seeds, max_depth);
    std::vector<std::uint64_t> movable;
    // Walked in index order, so the movable list is ascending.
    for (std::uint64_t i = 0; i < depths.size(); ++i)
      if (depths[i]) movable.push_back(i);
    return {std::move(depths), std::move(movable)};
  }

  // The push-phase candidate: each overlapping pair pushed apart along its
  // direction, every movable displacement capped at `cap`, then the bonds restored.
  std::vector<Vec3f> pushed(const State& cur, const Depths& depths, const std::vector<std::uint64_t>& movable,
                            const std::vector<BondTarget>& targets, float gain, float offset, float cap,
                            float restore_bound) const {
    std::vector<Vec3f> disp(atoms_.size(), Vec3f{0, 0, 0});
    for (const OverlapPair& pr : cur.stats.pairs) {
      // A pair with neither atom movable is skipped. When only one atom can move, it takes the
      // whole push.
      const bool ma = depths[pr.a].has_value(), mb = depths[pr.b].has_value();
      if (!ma && !mb) continue;
      const Vec3f u = pair_direction(pr, cur.positions);
      // Example: gain 0.55, overlap 0.2 and offset 0.001 give 0.111, then cut to cap. A NaN
      // overlap passes through std::min unchanged, which is why the next line replaces it.
      float push = std::min(gain * pr.overlap + offset, cap);
      if (std::isnan(push)) push = cap;
      // Split evenly when both atoms move, so the pair still separates by the full push.
      const float share = ma && mb ? push / 2.0f : push;
      for (int c = 0; c < 3; ++c) {
        // Atom a moves along u, away from b, and b moves the opposite way.
        if (ma) disp[pr.a][c] += u[c] * share;
        if (mb) disp[pr.b][c] -= u[c] * share;
      }
    }
    std::vector<Vec3f> cand = cur.positions;
    for (std::uint64_t i : movable) {
      // The cap applies to the summed displacement, so an atom caught in several pairs still moves
      // at most `cap`.
      cap_length(disp[i], cap);
      for (int c = 0; c < 3; ++c) cand[i][c] += disp[i][c];
    }
    // The push stretches bonds and angles, so the held distances are pulled back, each correction
    // limited to restore_bound.
    restore_targeted_steric_bonds(cand, targets, depths, restore_bound);
    return cand;
  }

  // One stage at shell depth `depth`; returns the accepted steps, or none when
  // the current state has no overlaps (which ends the schedule).
  std::optional<std::size_t> stage(State& cur, std::uint64_t depth, std::size_t stage_steps, float s,
                                   std::size_t& largest_movable) const {
    // Measured again with pairs, because the shell and the gradient need the pair list of the
    // positions this stage starts from.
    cur.stats = measure(cur.positions, true);
    // No overlaps left: nullopt tells the caller to skip the remaining stages.
    if (cur.stats.overlap_pairs == 0) return std::nullopt;
    const auto [depths, movable] = shell(cur.stats, depth);
    // No atom can move: the stage counts zero steps, and the schedule moves on to the next depth.
    if (movable.empty()) return std::size_t{0};
    // depth is unsigned, so depth must be at least 2; the schedule passes 2, 3 and 4, giving k =
    // 0, 1 and 2.
    const float k = static_cast<float>(depth - 2);
    // Worked example, depth 3 and s = 0.25: k = 1, k_overlap = 3.6, k_anchor = 0.7, eta =
    // 1.2*0.18*0.25 = 0.054, step_cap = 1.3*0.14*0.25 = 0.0455, push_cap = 1.4*0.0455 ≈ 0.0637.
    const float k_overlap = 3.0f * (1.0f + 0.2f * k);
    const float k_anchor = depth < 3 ? 1.0f : depth == 3 ? 0.7f : 0.5f;
    const float eta = (1.0f + 0.2f * k) * 0.18f * s;
    const float step_cap = (1.0f + 0.3f * k) * 0.14f * s;
    const float push_cap = (1.25f + 0.15f * k) * step_cap;
    // Example: 64 steps give 21 pushes, 12 steps give 4, raised to 8, and 200 steps give 66, cut
    // to 32.
    const std::size_t push_iterations = std::clamp<std::size_t>(stage_steps / 3, 8, 32);

    // A copy of the stage's start: the anchors and held distances stay fixed at these positions
    // for the whole stage.
    const std::vector<Vec3f> reference = cur.positions;
    const std::vector<BondTarget> targets = held_distances(reference);
    auto objective = [&](const State& st) {
      return targeted_steric_objective(st.stats.pairs, st.positions, reference, k_overlap, k_anchor, depths, movable,
                                       targets);
    };
    float e = objective(cur);
    std::size_t executed = 0;

    // Also stops as soon as a step clears every overlap.
    for (std::size_t step = 0; step < stage_steps && cur.stats.overlap_pairs != 0; ++step) {
      const std::vector<Vec3f> grad = gradient(cur, reference, k_overlap, k_anchor, depths, movable, targets);
      bool accepted = false;
      float alpha = 1.0f;
      // Backtracking line search: alpha takes the values 1, 1/2, ... down to 1/128, and the first
      // accepted trial wins.
      for (int trial = 0; trial < 8 && !accepted; ++trial, alpha *= 0.5f) {
        State cand{cur.positions, {}};
        for (std::uint64_t i : movable) {
          Vec3f d{-alpha * eta * grad[i][0], -alpha * eta * grad[i][1], -alpha * eta * grad[i][2]};
          // The step cap shrinks together with alpha, so a smaller trial is also a shorter move.
          cap_length(d, alpha * step_cap);
          for (int c = 0; c < 3; ++c) cand.positions[i][c] += d[c];
        }
        cand.stats = measure(cand.positions, true);
        const float e_new = objective(cand);
        // Accepted when the objective falls by more than the margin, or when all overlaps vanish
        // even though the bond or anchor terms rose.
        if (e > e_new + kAcceptMargin || cand.stats.overlap_pairs == 0) {
          cur = std::move(cand);
          e = e_new;
          ++executed;
          accepted = true;
        }
      }
      // No trial lowered the objective, so the descent phase ends and the push phase takes over.
      if (!accepted) break;
    }

    for (std::size_t it = 0; it < push_iterations && cur.stats.overlap_pairs != 0; ++it) {
      // Push gain 0.55 and offset 0.001, with the bond restoration limited to half the push cap.
      State cand{pushed(cur, depths, movable, targets, 0.55f, 0.001f, push_cap, push_cap / 2.0f), {}};
      cand.stats = measure(cand.positions, true);
      const float e_new = objective(cand);
      // The first push that does not help ends the phase, and that candidate is discarded.
      if (!(e > e_new + kAcceptMargin || cand.stats.overlap_pairs == 0)) break;
      cur = std::move(cand);
      e = e_new;
      ++executed;
    }
    largest_movable = std::max(largest_movable, movable.size());
    // Counts accepted descent steps and accepted pushes together.
    return executed;
  }

  std::size_t polish(State& cur, std::size_t& largest_movable) const {
    // Relies on cur.stats holding the pair list of the current positions, which each stage leaves
    // behind.
    if (cur.stats.overlap_pairs == 0) return 0;
    // Uses the widest shell, depth 4.
    const auto [depths, movable] = shell(cur.stats, 4);
    if (movable.empty()) return 0;
    const std::vector<BondTarget> targets = held_distances(cur.positions);
    std::size_t accepted = 0;
    for (int it = 0; it < 15 && cur.stats.overlap_pairs > 0; ++it) {
      // Example: a max overlap of 0.015 gives q = 0.025. The clamp keeps q between 0.01 and 0.08,
      // and the bond restoration is limited to 0.35*q.
      const float q = std::max(std::min(cur.stats.max_overlap + 0.01f, 0.08f), 0.01f);
      State cand{pushed(cur, depths, movable, targets, 0.75f, 0.0025f, q, 0.35f * q), {}};
      cand.stats = measure(cand.positions, true);
      // The objective is not used here: a push counts only if it removes a pair, or keeps the
      // count and cuts the largest overlap by more than the margin.
      const bool better = cand.stats.overlap_pairs < cur.stats.overlap_pairs ||
                          (cand.stats.overlap_pairs == cur.stats.overlap_pairs &&
                           cand.stats.max_overlap < cur.stats.max_overlap - kAcceptMargin);
      if (!better) break;
      cur = std::move(cand);
      ++accepted;
    }
    largest_movable = std::max(largest_movable, movable.size());
    return accepted;
  }

 private:
  // The distances a pass holds: every bond, then every bond angle (as the
  // distance of its two outer atoms), at their lengths in `reference`. The
  // overlap measure never sees the two outer atoms of an angle, so without
  // them nothing would stop two hydrogens of one carbon from being pushed
  // onto each other while their bonds keep length.
  std::vector<BondTarget> held_distances(std::span<const Vec3f> reference) const {
    // Bond targets come first and angle targets after them, and both are measured on the same
    // reference positions.
    std::vector<BondTarget> targets = bond_targets(bonds_, reference);
    const std::vector<BondTarget> angles = angle_targets(ctx_.adjacency, reference);
    targets.insert(targets.end(), angles.begin(), angles.end());
    return targets;
  }

  // Gradient of targeted_steric_objective. The overlap term adds -k_overlap*overlap along u, and
  // each held distance adds 4*strain along its unit vector. The anchor term adds 2*w*k_anchor*(p -
  // reference). Only atoms with a depth are updated; the caller then moves only atoms in the
  // movable list.
  std::vector<Vec3f> gradient(const State& cur, std::span<const Vec3f> reference, float k_overlap, float k_anchor,
                              const Depths& depths, const std::vector<std::uint64_t>& movable,
                              const std::vector<BondTarget>& targets) const {
    std::vector<Vec3f> g(atoms_.size(), Vec3f{0, 0, 0});
    const std::vector<Vec3f>& p = cur.positions;
    for (const OverlapPair& pr : cur.stats.pairs) {
      const Vec3f u = pair_direction(pr, p);
      const float gain = -pr.overlap * k_overlap;
      for (int c = 0; c < 3; ++c) {
        if (depths[pr.a]) g[pr.a][c] += gain * u[c];
        if (depths[pr.b]) g[pr.b][c] -= gain * u[c];
      }
    }
    for (const BondTarget& t : targets) {
      const bool ma = depths[t.a].has_value(), mb = depths[t.b].has_value();
      if (!ma && !mb) continue;
      const Vec3f delta{p[t.a][0] - p[t.b][0], p[t.a][1] - p[t.b][1], p[t.a][2] - p[t.b][2]};
      // The floor at kCoincident keeps the division finite when the two atoms coincide.
      const float d = std::max(length(delta), kCoincident);
      const float c4 = 4.0f * (d - t.target_length);
      for (int c = 0; c < 3; ++c) {
        const float v = delta[c] / d;
        if (ma) g[t.a][c] += c4 * v;
        if (mb) g[t.b][c] -= c4 * v;
      }
    }
    for (std::uint64_t i : movable) {
      // Derivative of w*k_anchor*|p - reference|²; the weight depends on the atom's shell depth:
      // 0.02 at depth 0, 0.07 at depth 1, 0.14 beyond.
      const float w2 = 2.0f * anchor_weight(*depths[i]) * k_anchor;
      for (int c = 0; c < 3; ++c) g[i][c] += w2 * (p[i][c] - reference[i][c]);
    }
    return g;
  }

  // References into the PackOutput given to the constructor; no copy of the atoms or bonds is
  // made.
  const std::vector<AtomRecord>& atoms_;
  const std::vector<vorn_structure::model::Bond>& bonds_;
  float clash_;
  RelaxTopologyContext ctx_;
};

}  // namespace

// Breadth-first search from the seeds over the adjacency lists; nullopt marks an atom outside the
// shell. Seeds beyond atom_count are ignored. Atoms at max_depth are included but not expanded.
// Example: chain 0-1-2-3-4, seed {0} and max_depth 2 give 0, 1, 2, none, none.
std::vector<std::optional<std::uint64_t>> movable_overlap_shell_depths(
    std::size_t atom_count, const std::vector<std::vector<std::uint64_t>>& adjacency,
    const std::set<std::uint64_t>& seeds, std::uint64_t max_depth) {
  Depths depth(atom_count);
  std::deque<std::uint64_t> queue;
  for (std::uint64_t s : seeds) {
    if (s >= atom_count) continue;
    depth[s] = 0;
    queue.push_back(s);
  }
  while (!queue.empty()) {
    const std::uint64_t u = queue.front();
    queue.pop_front();
    // Every queued atom was given a depth before it was pushed, so this dereference always has a
    // value.
    const std::uint64_t d = *depth[u];
    // An atom without an adjacency row keeps its depth but cannot extend the shell.
    if (d >= max_depth || u >= adjacency.size()) continue;
    for (std::uint64_t v : adjacency[u]) {
      // A neighbour that already has a depth no greater than d+1 is left alone. This stops
      // re-queuing, and breadth-first order keeps the first depth set as the smallest.
      if (v >= atom_count || (depth[v] && *depth[v] <= d + 1)) continue;
      depth[v] = d + 1;
      queue.push_back(v);
    }
  }
  return depth;
}

// Each bond becomes a held distance at its current length. Bonds that name an index beyond the
// positions are dropped.
std::vector<BondTarget> bond_targets(const std::vector<vorn_structure::model::Bond>& bonds,
                                     std::span<const Vec3f> positions) {
  std::vector<BondTarget> out;
  out.reserve(bonds.size());
  for (const auto& [a, b] : bonds) {
    if (a >= positions.size() || b >= positions.size()) continue;
    const Vec3f d{positions[a][0] - positions[b][0], positions[a][1] - positions[b][1], positions[a][2] - positions[b][2]};
    // The 0.001 floor keeps every target length positive, even for atoms that coincide.
    out.push_back(BondTarget{a, b, std::max(length(d), 0.001f)});
  }
  return out;
}

// For each atom, every pair of its neighbours becomes a held distance between those two outer
// atoms. An atom with n neighbours gives n(n-1)/2 targets, for example 6 for four neighbours.
std::vector<BondTarget> angle_targets(const std::vector<std::vector<std::uint64_t>>& adjacency,
                                      std::span<const Vec3f> positions) {
  std::vector<BondTarget> out;
  for (std::size_t m = 0; m < adjacency.size() && m < positions.size(); ++m) {
    const std::vector<std::uint64_t>& around = adjacency[m];
    for (std::size_t i = 0; i < around.size(); ++i)
      for (std::size_t j = i + 1; j < around.size(); ++j) {
        const std::uint64_t a = around[i], b = around[j];
        if (a >= positions.size() || b >= positions.size()) continue;
        const Vec3f d{positions[a][0] - positions[b][0], positions[a][1] - positions[b][1],
                      positions[a][2] - positions[b][2]};
        out.push_back(BondTarget{a, b, std::max(length(d), 0.001f)});
      }
  }
  return out;
}

// Two sweeps over all targets, each correction applied at once so later targets see earlier moves.
// Each target is pulled toward its length by half its error, limited to ±bound. The correction is
// split when both atoms move, or given to the one movable atom. depths must cover every index in
// targets.
void restore_targeted_steric_bonds(std::vector<Vec3f>& p, const std::vector<BondTarget>& targets,
                                   const std::vector<std::optional<std::uint64_t>>& depths, float bound) {
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (const BondTarget& t : targets) {
      const bool ma = depths[t.a].has_value(), mb = depths[t.b].has_value();
      if (!ma && !mb) continue;
      // delta points from a to b. A positive error means the pair is too long, so a moves toward b
      // and b toward a.
      const Vec3f delta{p[t.b][0] - p[t.a][0], p[t.b][1] - p[t.a][1], p[t.b][2] - p[t.a][2]};
      const float d = std::max(length(delta), kCoincident);
      const float error = d - t.target_length;
      // Errors within 0.0001 are left as they are.
      if (std::fabs(error) <= 0.0001f) continue;
      // Example: an error of 0.1 with bound 0.03 gives a correction of 0.03 rather than 0.05.
      const float correction = std::clamp(0.5f * error, -bound, bound);
      for (int c = 0; c < 3; ++c) {
        const float u = delta[c] / d;
        if (ma && mb) {
          p[t.a][c] += u * correction / 2.0f;
          p[t.b][c] -= u * correction / 2.0f;
        } else if (ma) {
          p[t.a][c] += u * correction;
        } else {
          p[t.b][c] -= u * correction;
        }
      }
    }
  }
}

float targeted_steric_objective(const std::vector<OverlapPair>& pairs, std::span<const Vec3f> p,
                                std::span<const Vec3f> reference, float k_overlap, float k_anchor,
                                const std::vector<std::optional<std::uint64_t>>& depths,
                                const std::vector<std::uint64_t>& movable, const std::vector<BondTarget>& targets) {
  float overlap = 0.0f;
  // Every listed pair counts here, even one whose atoms both lie outside the shell.
  for (const OverlapPair& pr : pairs) overlap += 0.5f * k_overlap * pr.overlap * pr.overlap;
  float bond = 0.0f;
  for (const BondTarget& t : targets) {
    // A target with neither atom movable cannot change within the stage, so it is left out.
    if (!depths[t.a] && !depths[t.b]) continue;
    const Vec3f d{p[t.a][0] - p[t.b][0], p[t.a][1] - p[t.b][1], p[t.a][2] - p[t.b][2]};
    const float strain = length(d) - t.target_length;
    bond += 2.0f * strain * strain;
  }
  float anchor = 0.0f;
  for (std::uint64_t i : movable) {
    const Vec3f d{p[i][0] - reference[i][0], p[i][1] - reference[i][1], p[i][2] - reference[i][2]};
    // The 2 is a fallback only; every atom in movable has a depth from the shell search.
    anchor += anchor_weight(depths[i].value_or(2)) * k_anchor * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  return overlap + bond + anchor;
}

RelaxReport relax_targeted_steric_output(PackOutput& structure, const RelaxSpec& spec,
                                         const std::optional<std::string>& raw_coordinates) {
  // Defaults: 64 steps and clash scale 0.9. A given step scale is raised to at least 0.05, and NaN
  // becomes 0.05; without one, s stays 0.25.
  const std::size_t steps = spec.steps.value_or(64);
  const float clash = spec.clash_scale.value_or(0.9f);
  float s = 0.25f;
  if (spec.step_scale) s = std::isnan(*spec.step_scale) ? 0.05f : std::max(*spec.step_scale, 0.05f);

  // The Relaxer refers to structure's atoms and bonds, and positions are written back only after
  // every stage and the polish have run.
  const Relaxer relaxer(structure, clash);
  const std::vector<Vec3f> initial = positions_of(structure.atoms);
  State cur{initial, relaxer.measure(initial, true)};

  RelaxReport report;
  report.mode = "targeted_steric";
  report.steps_requested = steps;
  report.initial_max_clash = cur.stats.max_overlap;
  report.initial_overlap_pairs = cur.stats.overlap_pairs;
  report.raw_coordinates = raw_coordinates;
  // Nothing to relax: only the final counts and the movable count are filled; steps_executed and
  // the displacement fields keep their defaults.
  if (cur.stats.overlap_pairs == 0 || structure.atoms.empty() || steps == 0) {
    report.final_max_clash = cur.stats.max_overlap;
    report.final_overlap_pairs = cur.stats.overlap_pairs;
    report.movable_atom_count = 0;
    return report;
  }

  // Later stages get half the steps, but at least 16: 64 steps give 32, and 10 steps give 16.
  const std::size_t later = std::max<std::size_t>(steps / 2, 16);
  const std::pair<std::uint64_t, std::size_t> schedule[] = {{2, steps}, {3, later}, {4, later}};
  std::size_t executed = 0;
  std::size_t largest_movable = 0;
  for (const auto& [depth, stage_steps] : schedule) {
    const auto done = relaxer.stage(cur, depth, stage_steps, s, largest_movable);
    // nullopt means the overlaps are gone, so deeper stages are skipped.
    if (!done) break;
    executed += *done;
  }
  // The polish runs only when overlaps remain and the largest is at most 0.02.
  if (cur.stats.overlap_pairs > 0 && cur.stats.max_overlap <= 0.02f) executed += relaxer.polish(cur, largest_movable);

  for (std::size_t i = 0; i < structure.atoms.size(); ++i) structure.atoms[i].position = cur.positions[i];
  // Measured without the pair list, since only the totals are reported.
  const OverlapStats final_stats = relaxer.measure(cur.positions, false);
  const Displacement moved = displacement_between(initial, cur.positions);
  report.steps_executed = executed;
  report.final_max_clash = final_stats.max_overlap;
  report.final_overlap_pairs = final_stats.overlap_pairs;
  report.rms_displacement = moved.rms;
  report.max_atom_displacement_angstrom = moved.largest;
  // The largest shell seen in any stage or in the polish; a count for one shell, not a union of
  // all of them.
  report.movable_atom_count = largest_movable;
  return report;
}

}  // namespace vorn_build::contract
