#include "vorn-build/src/polymer/solver.hpp"

#include <cmath>

#include "zodi-core/src/vec3_math.hpp"

namespace vorn_build::polymer {

namespace {

using namespace zodi_core::vec3_math;

constexpr float kDegToRad = 0.017453292f;

bool clean(const BuildQcReport& q) {
  return q.severe_nonbonded_clash_count == 0 && q.severe_bond_violations.empty();
}

}  // namespace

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
    const float lo = edge.torsion_window_deg ? (*edge.torsion_window_deg)[0] : -180.0f;
    const float hi = edge.torsion_window_deg ? (*edge.torsion_window_deg)[1] : 180.0f;
    const float span = hi - lo;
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
  std::vector<float> kept;
  for (const float v : c)
    if (kept.empty() || !(std::fabs(v - kept.back()) <= 0.0001f)) kept.push_back(v);
  return kept;
}

float solver_score(const std::vector<Vec3>& positions, const BuildQcReport& q) {
  float deviation = 0.0f;
  for (const auto& v : q.severe_bond_violations)
    deviation += std::fabs(v.measured_distance_angstrom - v.expected_distance_angstrom);
  const float bond_term = 1000.0f * deviation;
  const auto& m = q.min_nonbonded_distance_angstrom;
  const float clash_term = m && *m < 1.2f ? (1.2f - *m) * 500.0f : 0.0f;
  float radius_sum = 0.0f;
  for (const auto& p : positions) radius_sum += std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const float mean_radius = radius_sum / static_cast<float>(std::max<std::size_t>(positions.size(), 1));
  return 0.01f * mean_radius + (((100000.0f * static_cast<float>(q.severe_nonbonded_clash_count) +
                                  1000000.0f * static_cast<float>(q.severe_bond_violations.size())) +
                                 bond_term) +
                                clash_term);
}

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
  const auto write_back = [&] {
    for (std::size_t i = 0; i < n; ++i) output.atoms[i].position = current[i];
  };

  if (edges.empty()) {
    report.passes_executed = 1;
    report.termination_reason = clean(q) ? "qc_passed" : "no_improvement";
    report.best_score = score;
    return report;
  }

  std::vector<Vec3> best, trial;
  std::uint64_t passes = 0;
  for (;;) {
    if (passes == kSolverPasses) {
      report.termination_reason = "pass_budget_exhausted";
      break;
    }
    ++passes;
    bool improved = false;
    for (const RotatableEdge& edge : edges) {
      // The base is `current`; a trial differs from it only by the moving
      // atoms, and the zero angle reproduces it, so it cannot win.
      bool have_best = false;
      BuildQcReport best_q;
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
        if (!(len > 1e-6f) || edge.moving_atoms.empty()) continue;  // the trial equals the base
        const Vec3 k{ab[0] / len, ab[1] / len, ab[2] / len};
        const float theta = a * kDegToRad;
        const float ct = std::cos(theta), st = std::sin(theta);
        trial = current;
        for (const auto idx : edge.moving_atoms) {
          if (idx >= n) continue;
          const Vec3 v = sub(trial[idx], A);
          trial[idx] = add(A, add(add(scale(v, ct), scale(cross(k, v), st)), scale(k, dot(k, v) * (1.0f - ct))));
        }
        BuildQcReport tq = scanner.report(trial, context);
        const float ts = solver_score(trial, tq);
        if (best_score > ts + 0.0001f) {
          best_score = ts;
          best_q = std::move(tq);
          best.swap(trial);
          have_best = true;
        }
      }
      if (have_best && score > best_score + 0.0001f) {
        current.swap(best);
        q = std::move(best_q);
        score = best_score;
        ++report.accepted_moves;
        improved = true;
      }
    }
    if (clean(q)) {
      report.termination_reason = "qc_passed";
      break;
    }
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
