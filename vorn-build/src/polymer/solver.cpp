/*
 * Improves a built polymer by turning the atoms beyond each rotatable edge to candidate torsion
 * angles and keeping the best-scoring trial. solver_candidate_angles gives each edge's angle list
 * from its torsion mode. score_of folds clashes, bond violations, close approaches and mean
 * distance from the origin into one number, where lower is better. TrialScorer scores trials
 * without a full report by reusing the base structure's close pairs; it needs set_base after every
 * adopted structure and prepare_edge before each edge's trials. solve_rotatable_edges sweeps all
 * edges per pass until the check is clean, no edge improves or the pass budget is spent, then
 * writes the adopted positions back.
 */
#include "vorn-build/src/polymer/solver.hpp"

#include <algorithm>
#include <cmath>

#include "zodi-core/src/vec3_math.hpp"

namespace vorn_build::polymer {

namespace {

using namespace zodi_core::vec3_math;

// Degrees to radians: pi / 180 in float.
constexpr float kDegToRad = 0.017453292f;

// No recorded clash and no stretched junction bond; the minimum distance alone never fails it.
bool clean(const BuildQcReport& q) {
  return q.severe_nonbonded_clash_count == 0 && q.severe_bond_violations.empty();
}

}  // namespace

// Every list starts with 0, the angle that reproduces the base, and the solver skips it. Example
// for "fixed_deg" with no angle given: {0, 0, 30, -30} sorts to {-30, 0, 0, 30}, and dropping the
// repeated 0 leaves {-30, 0, 30}. Any unrecognised mode gets the last list.
std::vector<float> solver_candidate_angles(const RotatableEdge& edge) {
  std::vector<float> c;
  const std::string& m = edge.torsion_mode;
  if (m == "cis") {
    c = {0.0f, 30.0f, -30.0f, 60.0f, -60.0f, 180.0f};
  } else if (m == "trans") {
    c = {0.0f, 180.0f, 120.0f, -120.0f, 60.0f, -60.0f};
  } else if (m == "fixed_deg") {
    const float t = edge.torsion_deg.value_or(0.0f);
    c = {0.0f, t, t + 30.0f, t - 30.0f};
  } else if (m == "gauche_plus") {
    c = {0.0f, 60.0f, 90.0f, 120.0f, -60.0f};
  } else if (m == "gauche_minus") {
    c = {0.0f, -60.0f, -90.0f, -120.0f, 60.0f};
  } else if (m == "sample_window") {
    // Without a window the full turn from -180 to 180 is sampled at seven evenly spaced points;
    // the ends differ by 360, so both are kept.
    const float lo = edge.torsion_window_deg ? (*edge.torsion_window_deg)[0] : -180.0f;
    const float hi = edge.torsion_window_deg ? (*edge.torsion_window_deg)[1] : 180.0f;
    const float span = hi - lo;
    // A zero-width window yields only its single angle besides 0.
    if (std::fabs(span) <= 1e-6f) {
      c = {0.0f, lo};
    } else {
      c = {0.0f, lo + span * 0.0f, lo + span * 0.16666667f, lo + span * 0.33333334f, lo + span * 0.5f,
           lo + span * 0.6666667f, lo + span * 0.8333333f, lo + span};
    }
  } else {
    c = {0.0f, 180.0f, 60.0f, -60.0f, 120.0f, -120.0f};
  }
  // Stable insertion sort (NaN never moves ahead of anything).
  for (std::size_t i = 1; i < c.size(); ++i)
    for (std::size_t j = i; j > 0 && c[j] < c[j - 1]; --j) std::swap(c[j], c[j - 1]);
  // A value within 1e-4 of the previous kept value is dropped; a NaN is never within, so it is
  // always kept.
  std::vector<float> kept;
  for (const float v : c)
    if (kept.empty() || !(std::fabs(v - kept.back()) <= 0.0001f)) kept.push_back(v);
  return kept;
}

namespace {

// Weights rank violations (1e6 each) over clashes (1e5 each) over bond stretch (1000 per A of
// deviation) over close approach (500 per A below 1.2 A) over 0.01 times the atoms' mean distance
// from the origin. Example: one clash, closest pair 0.5 A, no violations, mean radius 10 gives
// 100000 + 350 + 0.1 = 100350.1.
float score_of(const std::vector<Vec3>& positions, std::uint64_t clash_count,
               const std::vector<BondQcViolation>& violations, const std::optional<float>& min_distance) {
  float deviation = 0.0f;
  for (const auto& v : violations) deviation += std::fabs(v.measured_distance_angstrom - v.expected_distance_angstrom);
  const float bond_term = 1000.0f * deviation;
  const auto& m = min_distance;
  const float clash_term = m && *m < 1.2f ? (1.2f - *m) * 500.0f : 0.0f;
  float radius_sum = 0.0f;
  for (const auto& p : positions) radius_sum += std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // Dividing by at least 1 keeps an empty structure's radius term at zero.
  const float mean_radius = radius_sum / static_cast<float>(std::max<std::size_t>(positions.size(), 1));
  // The addition order is fixed here, and both the full-report path and TrialScorer reach this
  // function, so their scores round alike.
  return 0.01f * mean_radius + (((100000.0f * static_cast<float>(clash_count) +
                                  1000000.0f * static_cast<float>(violations.size())) +
                                 bond_term) +
                                clash_term);
}

bool finite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Scores the trials of one edge. A trial differs from the base structure
// only in its moving atoms, turned rigidly about the edge. The score needs
// the closest non-bonded pair only below 1.2 A and the clashes below 0.8 A,
// so only pairs that close are looked for:
// - fixed-fixed pairs keep their distances: taken once per edge from the
//   close pairs of the base;
// - moving-moving pairs change by rounding only: the few close in the base
//   are measured again in each trial;
// - moving-fixed pairs are searched in each trial, residue by residue: a
//   moving residue's atoms are compared with those of the fixed residues
//   whose bounding spheres come within 1.2 A of its own.
// The score is exactly that of the full quality report of the trial.
class TrialScorer {
 public:
  TrialScorer(const PackOutput& output, const BuildQcContext& context)
      : n_(output.atoms.size()), bonds_(output.bonds, n_), context_(context), full_(output.bonds, n_) {
    resid_.reserve(n_);
    for (const auto& a : output.atoms) resid_.push_back(a.resid);
  }

  // The close pairs of the structure that trials start from; again after
  // every adopted move.
  void set_base(const std::vector<Vec3>& base) {
    // Any non-finite coordinate sends every trial to the full quality report, because the grid and
    // sphere tests need finite numbers.
    exact_ = !std::all_of(base.begin(), base.end(), finite);
    close_.clear();
    if (exact_) return;
    // Above the rounding of a rotation, which grows with the coordinates.
    float extent = 0.0f;
    for (const auto& p : base) extent = std::max({extent, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    // Example: coordinates up to 100 A give a margin of 0.001 + 0.001 = 0.002 A.
    margin_ = kMargin + 1e-5f * extent;
    // Keeps every non-bonded base pair within reach plus margin, so a pair that rounding brings
    // below 1.2 A in a trial is not missed.
    grid_.build(base, nullptr, kReach + margin_);
    for (std::size_t i = 0; i < n_; ++i)
      grid_.for_each_near(base[i], [&](std::size_t j) {
        if (j <= i) return;
        const float d = qc_distance(base[i], base[j]);
        if (d < kReach + margin_ && !bonds_.bonded(i, j))
          close_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), d});
      });
  }

  // Splits the base close pairs by the edge's moving flags. Fixed-fixed pairs are folded once into
  // fixed_min_ and fixed_clashes_. Moving-moving pairs are kept to be measured again. Mixed pairs
  // are dropped because the group search finds them in each trial.
  void prepare_edge(const std::vector<Vec3>& base, const std::vector<std::uint8_t>& moving) {
    if (exact_) return;
    fixed_min_.reset();
    fixed_clashes_ = 0;
    moving_pairs_.clear();
    for (const auto& c : close_) {
      if (moving[c.i] != moving[c.j]) continue;
      if (moving[c.i]) {
        moving_pairs_.emplace_back(c.i, c.j);
      } else if (c.d < kReach) {
        fixed_min_ = fixed_min_ ? std::fmin(*fixed_min_, c.d) : c.d;
        fixed_clashes_ += c.d < kSevereClashAngstrom;
      }
    }
    // Residue groups, each wholly moving or wholly fixed.
    groups_.clear();
    members_.clear();
    for (std::size_t i = 0; i < n_; ++i) {
      // A group starts at every change of residue or moving flag. A residue split by the edge
      // gives one moving and one fixed group, and a residue whose atoms are not contiguous gives
      // several.
      if (groups_.empty() || resid_[i] != resid_[i - 1] || moving[i] != moving[i - 1])
        groups_.push_back({members_.size(), members_.size(), moving[i] != 0, {}, 0.0f});
      members_.push_back(static_cast<std::uint32_t>(i));
      ++groups_.back().end;
    }
    fixed_groups_.clear();
    moving_groups_.clear();
    float fixed_reach = 0.0f, moving_reach = 0.0f;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Group& G = groups_[g];
      Vec3 c{0.0f, 0.0f, 0.0f};
      for (std::size_t k = G.begin; k < G.end; ++k) c = add(c, base[members_[k]]);
      // Every group has at least one member, so this never divides by zero.
      G.centre = scale(c, 1.0f / static_cast<float>(G.end - G.begin));
      for (std::size_t k = G.begin; k < G.end; ++k) G.radius = std::max(G.radius, norm(sub(base[members_[k]], G.centre)));
      // The margin absorbs the rounding of turning the centre rather than the atoms.
      G.radius += margin_;
      (G.moving ? moving_groups_ : fixed_groups_).push_back(static_cast<std::uint32_t>(g));
      (G.moving ? moving_reach : fixed_reach) = std::max(G.moving ? moving_reach : fixed_reach, G.radius);
    }
    centres_.resize(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) centres_[g] = groups_[g].centre;
    // The cells are wide enough that every fixed group whose sphere can come within reach of a
    // moving group's sphere lies in the cells around that group's turned centre.
    group_grid_.build(centres_, &fixed_groups_, fixed_reach + moving_reach + kReach);
  }

  // The score of a trial (the moving atoms turned by the rotation that
  // `turn` applies) and whether its quality check is clean.
  template <class Turn>
  std::pair<float, bool> score(const std::vector<Vec3>& trial, Turn&& turn) {
    // Non-finite trials also take the full report, which then compares every pair.
    if (exact_ || !std::all_of(trial.begin(), trial.end(), finite)) {
      const BuildQcReport q = full_.report(trial, context_);
      return {solver_score(trial, q), q.severe_nonbonded_clash_count == 0 && q.severe_bond_violations.empty()};
    }
    const std::vector<BondQcViolation> violations = bond_violations(trial, context_);
    std::optional<float> min = fixed_min_;
    std::uint64_t clashes = fixed_clashes_;
    // An empty minimum and any minimum of 1.2 A or more give the same zero clash term, so farther
    // pairs are not recorded.
    const auto note = [&](float d) {
      if (!(d < kReach)) return;
      min = min ? std::fmin(*min, d) : d;
      clashes += d < kSevereClashAngstrom;
    };
    for (const auto& [i, j] : moving_pairs_) note(qc_distance(trial[i], trial[j]));
    for (const std::uint32_t gm : moving_groups_) {
      const Group& M = groups_[gm];
      // The turn is rigid, so turning only the centre carries the group's sphere along with its
      // atoms.
      const Vec3 c = turn(M.centre);
      group_grid_.for_each_near(c, [&](std::size_t gf) {
        const Group& F = groups_[gf];
        if (!(norm(sub(c, F.centre)) < M.radius + F.radius + kReach)) return;
        for (std::size_t a = M.begin; a < M.end; ++a)
          for (std::size_t b = F.begin; b < F.end; ++b) {
            const std::uint32_t m = members_[a], f = members_[b];
            // The lower index is measured first, as in the full scan, so the float distance is
            // identical bit for bit.
            const float d = m < f ? qc_distance(trial[m], trial[f]) : qc_distance(trial[f], trial[m]);
            if (d < kReach && !bonds_.bonded(m, f)) note(d);
          }
      });
    }
    // Capped as the full report caps its recorded clashes, so both paths give the same count.
    const std::uint64_t count = std::min<std::uint64_t>(clashes, kMaxClashExamples);
    return {score_of(trial, count, violations, min), count == 0 && violations.empty()};
  }

 private:
  static constexpr float kReach = 1.2f;    // closest approach that still scores
  static constexpr float kMargin = 1e-3f;
  float margin_ = kMargin;
  struct Close {
    std::uint32_t i, j;
    float d;
  };
  struct Group {
    std::size_t begin, end;  // into members_
    bool moving;
    Vec3 centre;
    float radius;
  };
  std::size_t n_;
  BondLookup bonds_;
  const BuildQcContext& context_;
  QcScanner full_;
  std::vector<std::int32_t> resid_;
  bool exact_ = false;
  std::vector<Close> close_;
  std::optional<float> fixed_min_;
  std::uint64_t fixed_clashes_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moving_pairs_;
  std::vector<Group> groups_;
  std::vector<std::uint32_t> members_, fixed_groups_, moving_groups_;
  std::vector<Vec3> centres_;
  CellGrid grid_, group_grid_;
};

}  // namespace

// Score of a structure taken from its full quality report.
float solver_score(const std::vector<Vec3>& positions, const BuildQcReport& q) {
  return score_of(positions, q.severe_nonbonded_clash_count, q.severe_bond_violations,
                  q.min_nonbonded_distance_angstrom);
}

// Greedy search: each edge in turn tries every non-zero candidate angle on the current structure.
// The best trial is adopted only if it beats the current score by more than 1e-4, so later edges
// see earlier moves.
vorn_pack::PResult<BuildSolverReport> solve_rotatable_edges(PackOutput& output, const BuildQcContext& context,
                                                            const std::vector<RotatableEdge>& edges,
                                                            std::uint64_t seed) {
  const std::size_t n = output.atoms.size();
  std::vector<Vec3> current(n);
  for (std::size_t i = 0; i < n; ++i) current[i] = output.atoms[i].position;
  QcScanner scanner(output.bonds, n);
  BuildQcReport q = scanner.report(current, context);
  float score = solver_score(current, q);

  BuildSolverReport report;
  report.seed = seed;
  report.rotatable_edge_count = edges.size();
  // Copies current into the caller's atoms; every return after the edge loop starts goes through
  // it, error returns included.
  const auto write_back = [&] {
    for (std::size_t i = 0; i < n; ++i) output.atoms[i].position = current[i];
  };

  // With no edges nothing moves, and one pass is reported.
  if (edges.empty()) {
    report.passes_executed = 1;
    report.termination_reason = clean(q) ? "qc_passed" : "no_improvement";
    report.best_score = score;
    return report;
  }

  TrialScorer scorer(output, context);
  scorer.set_base(current);
  bool clean_now = clean(q);
  std::vector<Vec3> best, trial;
  // Flags are set for one edge at a time and cleared after its trials.
  std::vector<std::uint8_t> moving(n, 0);
  std::uint64_t passes = 0;
  for (;;) {
    // Tested before the increment, so at most kSolverPasses passes run.
    if (passes == kSolverPasses) {
      report.termination_reason = "pass_budget_exhausted";
      break;
    }
    ++passes;
    bool improved = false;
    for (const RotatableEdge& edge : edges) {
      // The base is `current`; a trial differs from it only by the moving
      // atoms, and the zero angle reproduces it, so it cannot win.
      bool have_best = false, best_clean = false, prepared = false;
      float best_score = score;
      const std::vector<float> angles = solver_candidate_angles(edge);
      report.candidate_evaluations += angles.size();
      for (const float a : angles) {
        if (!(std::fabs(a) > 1e-6f)) continue;
        // The moves adopted so far stay in the caller's structure.
        if (edge.parent_atom_index >= n) {
          write_back();
          return vorn_pack::Err(PackError::InvalidConfig("solver parent attach atom index out of range"));
        }
        if (edge.child_atom_index >= n) {
          write_back();
          return vorn_pack::Err(PackError::InvalidConfig("solver child attach atom index out of range"));
        }
        const Vec3 A = current[edge.parent_atom_index];
        const Vec3 B = current[edge.child_atom_index];
        const Vec3 ab = sub(B, A);
        const float len = norm(ab);
        // A zero-length axis or an empty moving set leaves the trial equal to the base, so it is
        // skipped before any preparation.
        if (!(len > 1e-6f) || edge.moving_atoms.empty()) continue;  // the trial equals the base
        // Preparation waits for the first real trial, so an edge that yields none costs nothing.
        if (!prepared) {
          for (const auto idx : edge.moving_atoms)
            if (idx < n) moving[idx] = 1;
          scorer.prepare_edge(current, moving);
          prepared = true;
        }
        const Vec3 k{ab[0] / len, ab[1] / len, ab[2] / len};
        const float theta = a * kDegToRad;
        const float ct = std::cos(theta), st = std::sin(theta);
        // Rodrigues' rotation by theta about the axis through A along k, the unit vector from the
        // parent atom to the child atom.
        const auto turn = [&](const Vec3& p) {
          const Vec3 v = sub(p, A);
          return add(A, add(add(scale(v, ct), scale(cross(k, v), st)), scale(k, dot(k, v) * (1.0f - ct))));
        };
        trial = current;
        // Indices at or past the atom count are skipped.
        for (const auto idx : edge.moving_atoms)
          if (idx < n) trial[idx] = turn(trial[idx]);
        const auto [ts, trial_clean] = scorer.score(trial, turn);
        // best_score starts at the current score, so only a trial better by more than 1e-4 is
        // kept; ties keep the earlier angle.
        if (best_score > ts + 0.0001f) {
          best_score = ts;
          best_clean = trial_clean;
          // The swap hands the old best buffer to trial, and the next copy from current overwrites
          // it.
          best.swap(trial);
          have_best = true;
        }
      }
      if (prepared)
        for (const auto idx : edge.moving_atoms)
          if (idx < n) moving[idx] = 0;
      if (have_best && score > best_score + 0.0001f) {
        current.swap(best);
        // The moved atoms change the close pairs, so they are found again.
        scorer.set_base(current);
        clean_now = best_clean;
        score = best_score;
        ++report.accepted_moves;
        improved = true;
      }
    }
    // Tested only after a whole pass, so even a structure that is clean at the start goes through
    // one pass of trials.
    if (clean_now) {
      report.termination_reason = "qc_passed";
      break;
    }
    // A pass with no adopted move would repeat exactly, so the search stops.
    if (!improved) {
      report.termination_reason = "no_improvement";
      break;
    }
  }
  report.passes_executed = passes;
  report.best_score = score;
  write_back();
  return report;
}

// The field names are the JSON keys; the descriptor is built on the first call and reused.
const vorn_json::RecordDesc<BuildSolverReport>& json_record(vorn_json::Tag<BuildSolverReport>) {
  using T = BuildSolverReport;
  using vorn_json::Usize;
  static const auto d = vorn_json::RecordBuilder<T>("BuildSolverReport")
                            .field("enabled", &T::enabled)
                            .field("mode", &T::mode)
                            .field("seed", &T::seed)
                            .field<Usize>("passes_requested", &T::passes_requested)
                            .field<Usize>("passes_executed", &T::passes_executed)
                            .field<Usize>("rotatable_edge_count", &T::rotatable_edge_count)
                            .field<Usize>("candidate_evaluations", &T::candidate_evaluations)
                            .field<Usize>("accepted_moves", &T::accepted_moves)
                            .field("termination_reason", &T::termination_reason)
                            .field("best_score", &T::best_score)
                            .field("hard_fail_reason", &T::hard_fail_reason, vorn_json::kDefault)
                            .build();
  return d;
}

}  // namespace vorn_build::polymer
