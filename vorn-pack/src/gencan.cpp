/*
 * Minimises the packing penalty over box-bounded variables. Each iteration evaluates the penalty
 * and its projected gradient, stops when the penalty or the gradient is small, and otherwise takes
 * either a spectral projected-gradient step or a truncated-Newton step on the interior variables,
 * with Hessian-vector products from gradient differences. The Objective is shared state: evaluate
 * reads the point set by the latest move_to, so every trial moves it first, and minimize ends by
 * moving it to the returned x. GencanStats counts each kind of evaluation for the trace lines.
 */
#include "vorn-pack/src/gencan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/env_switch.hpp"

namespace vorn_pack::gencan {

using gencan_objective::project_step_into;

namespace {

// Step of the Hessian-vector differences, as the largest move of a variable:
// 16 rounding units of the largest |x| (so that x + h p is not blurred by
// rounding in single precision), and at least 1e-4 (Angstrom or radian).
// A wider step reaches across the kinks of the penalty (an atom 0.005 past
// a region's face, a pair just inside the tolerance): the curvature it sees
// is then a fraction of the local one and the Newton step overshoots.
constexpr float kHessianStepRelative = 2e-6f;
// The two terms meet at a largest |x| of 50, since 2e-6 * 50 = 1e-4; coordinates beyond 50 get a
// proportionally wider step.
constexpr float kHessianStepFloor = 1e-4f;

// A call is stuck when kFlatSteps accepted steps in a row leave the penalty
// within kFlatRelative of the lowest it has reached: the line search then
// takes steps that change nothing (a molecule held in a crowd or against
// the kink of a face), and the rest of the iterations would change nothing
// either. The call ends there and the caller moves the worst molecules.
constexpr float kFlatRelative = 1e-5f;
constexpr int kFlatSteps = 3;

// Plain sums in index order over the first n entries.
float dot_n(std::span<const float> a, std::span<const float> b, std::size_t n) {
  // Single-precision accumulation in a fixed index order, so the same input always gives the same
  // sum.
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}
// Entries past the shorter span are left out, so a gradient shorter than x contributes only up to
// its own length.
float dot(std::span<const float> a, std::span<const float> b) { return dot_n(a, b, std::min(a.size(), b.size())); }
float norm2(std::span<const float> a) { return std::sqrt(dot(a, a)); }
// Largest absolute entry; NaN entries are ignored.
float sup_norm(std::span<const float> a) {
  // NaN fails the comparison t > m and never replaces m; an empty or all-NaN span gives 0.
  float m = 0.0f;
  for (float v : a) {
    const float t = std::fabs(v);
    if (t > m) m = t;
  }
  return m;
}
// Clamp that lets a NaN through.
float clamp_nan(float v, float lo, float hi) {
  // NaN fails both comparisons and is returned unchanged rather than pinned to a bound.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

std::string option_text(const std::optional<std::size_t>& v) {
  // Absent labels show as None and present ones as, for example, Some(3).
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

void write_stderr(const std::string& line) {
  // Flushes after each line so trace output is not held back if stderr is buffered.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The gradient check: forward/backward differences of the first variables
// against the gradient. On failure the system stays at the last difference point.
PStatus check_gradient(Objective& objective, std::span<const float> x, GencanStats& stats) {
  std::vector<float> g;
  // The reference gradient is taken at x itself; the nullptr evaluations below return only the
  // value.
  objective.move_to(x);
  ++stats.obj;
  (void)objective.evaluate(&g);
  // Only the first 20 variables are checked, which bounds the cost at 40 extra evaluations.
  const std::size_t count = std::min<std::size_t>(x.size(), 20);
  std::vector<float> xp(x.begin(), x.end());
  float worst = 0.0f;
  bool not_a_number = false;
  for (std::size_t i = 0; i < count; ++i) {
    xp[i] = x[i] + 0.0001f;
    objective.move_to(xp);
    ++stats.obj_only;
    const float fp = objective.evaluate(nullptr).f;
    xp[i] = x[i] - 0.0001f;
    objective.move_to(xp);
    ++stats.obj_only;
    const float fm = objective.evaluate(nullptr).f;
    xp[i] = x[i];
    // Central difference with a half-step of 1e-4: q = (f(x+1e-4) - f(x-1e-4)) / 2e-4.
    const float q = (fp - fm) / 0.0002f;
    const float gi = i < g.size() ? g[i] : 0.0f;
    // The error is relative to the larger magnitude, floored at 1e-6 so that two near-zero values
    // do not divide by zero. For example, q = 2.00 and gi = 2.03 give 0.03 / 2.03 ≈ 0.0148, which
    // fails the 1% limit.
    const float err = std::fabs(q - gi) / std::fmax(std::fmax(std::fabs(q), std::fabs(gi)), 0.000001f);
    if (std::isnan(err)) not_a_number = true;
    worst = std::fmax(worst, err);
  }
  // fmax returns the other argument when one is NaN, so a NaN error is flagged separately and
  // shown as NaN.
  if (not_a_number || worst > 0.01f) {
    const float shown = not_a_number ? std::numeric_limits<float>::quiet_NaN() : worst;
    return Err(PackError::InvalidConfig("chkgrad failed: max relative error " +
                                        vorn_support::num::exp_fixed(shown, 3)));
  }
  // On success the objective is left at x, the point the first iteration starts from.
  objective.move_to(x);
  return {};
}

}  // namespace

// ------------------------------------------------------------------ settings

GencanSettings GencanSettings::from_config(const config::PackConfig& config) {
  GencanSettings s;
  // The defaults are 20 iterations and a stop threshold of 0.01 on both the overlap and the
  // constraint penalty.
  s.maxit = config.gencan_maxit.value_or(20);
  s.precision = config.precision.value_or(0.01f);
  s.gencan_step = config.gencan_step;
  s.chkgrad = config.chkgrad;
  s.iprint1 = config.iprint1;
  return s;
}

// Written once per minimize call when VORN_PACK_TRACE_CALLS is set.
std::string call_line(const CallLabel& label, std::size_t nvars) {
  return "gencan call active_spec=" + option_text(label.active_spec) + " active_mol=" +
         option_text(label.active_mol) + " include_overlap=" + (label.include_overlap ? "true" : "false") +
         " nvars=" + std::to_string(nvars) + "\n";
}

// Written at the end of a call when VORN_PACK_TRACE_GENCAN_STATS is set, with the counters
// accumulated over the whole call.
std::string stats_line(const CallLabel& label, std::uint64_t iterations, const GencanStats& s) {
  return "gencan stats active_spec=" + option_text(label.active_spec) + " active_mol=" +
         option_text(label.active_mol) + " include_overlap=" + (label.include_overlap ? "true" : "false") +
         " iters=" + std::to_string(iterations) + " obj=" + std::to_string(s.obj) +
         " obj_only=" + std::to_string(s.obj_only) + " eval_grad=" + std::to_string(s.eval_grad) +
         " hess_vec=" + std::to_string(s.hess_vec) + " cg_iters=" + std::to_string(s.cg_iters) +
         " ls_trials=" + std::to_string(s.ls_trials) + "\n";
}

// -------------------------------------------------------------- line searches

std::optional<LineSearchPoint> line_search_spg(std::span<const float> x, std::span<const float> d,
                                               const Bounds& bounds, float gtd, float f, float f_ref,
                                               Objective& objective, GencanStats& stats) {
  // Only descent directions are searched; a NaN gtd also fails this test.
  if (!(gtd < 0.0f)) return std::nullopt;
  float alpha = 1.0f;
  LineSearchPoint p;
  for (int t = 0; t < 40; ++t) {
    ++stats.ls_trials;
    project_step_into(x, d, bounds, alpha, p.x);
    objective.move_to(p.x);
    ++stats.obj_only;
    p.f = objective.evaluate(nullptr).f;
    // Nonmonotone Armijo test: the decrease is measured against f_ref, the highest recent accepted
    // value, so an accepted step may lie above the current f.
    if (p.f <= f_ref + 0.0001f * alpha * gtd) return p;
    // From the fourth trial on, a step below 1e-12 is abandoned as making no progress.
    if (t >= 3 && alpha < 1e-12f) return std::nullopt;
    // Quadratic fit through f, slope gtd and the trial value, whose minimiser is -gtd·alpha²/q. It
    // falls back to halving when q is not positive or the minimiser lies outside [0.1, 0.9]·alpha.
    // For example, f = f_ref = 10, gtd = -4, alpha = 1 and p.f = 12 give q = 2(12 - 10 + 4) = 12
    // and aq = 4/12 ≈ 0.333.
    const float q = 2.0f * (p.f - f - gtd * alpha);
    const float aq = q > 0.0f ? -gtd * alpha * alpha / q : alpha / 2.0f;
    alpha = (aq < 0.1f * alpha || aq > 0.9f * alpha) ? alpha / 2.0f : aq;
  }
  return std::nullopt;
}

std::optional<LineSearchPoint> line_search_newton(std::span<const float> x, std::span<const float> d,
                                                  std::span<const float> g, std::span<const float> d_spg,
                                                  const Bounds& bounds, float gtd, float f, float f_ref,
                                                  Objective& objective, GencanStats& stats) {
  // Used when the Newton direction cannot make progress: it searches along the spectral direction
  // instead, but only if that direction descends.
  auto fallback = [&]() -> std::optional<LineSearchPoint> {
    const float gtd_spg = dot(g, d_spg);
    if (gtd_spg < 0.0f) return line_search_spg(x, d_spg, bounds, gtd_spg, f, f_ref, objective, stats);
    return std::nullopt;
  };

  // Largest step before some variable reaches a bound.
  const std::size_t n = std::min({x.size(), d.size(), bounds.lower.size(), bounds.upper.size()});
  // amax is the largest alpha that keeps every variable inside its bounds along d; for example, x
  // = 1, upper = 3 and d = 4 give 0.5.
  float amax = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    float a;
    if (d[i] > 0.0f) {
      a = (bounds.upper[i] - x[i]) / d[i];
    } else if (d[i] < 0.0f) {
      a = (bounds.lower[i] - x[i]) / d[i];
    } else {
      continue;
    }
    amax = std::fmin(amax, a);
  }
  // With no bound in the way (all d zero), the unit step is allowed; negative ratios are floored
  // at 0.
  amax = std::isfinite(amax) ? std::fmax(amax, 0.0f) : 1.0f;
  // A variable already on a bound in the direction of d blocks any step, so the spectral search
  // takes over.
  if (amax == 0.0f) return fallback();

  // The first trial is the full Newton step, shortened to amax when a bound comes first.
  float alpha = std::fmin(amax, 1.0f);
  LineSearchPoint cur;
  project_step_into(x, d, bounds, alpha, cur.x);
  ++stats.ls_trials;
  ++stats.obj_only;
  objective.move_to(cur.x);
  cur.f = objective.evaluate(nullptr).f;

  bool extrapolate = false;
  // When the unit step stays inside the bounds, it extrapolates only if the step passes Armijo and
  // the slope at the new point is still below half the initial slope, that is, the function is
  // still falling steeply.
  if (amax > 1.0f) {
    if (cur.f <= f + 0.0001f * alpha * gtd) {
      ++stats.eval_grad;
      objective.move_to(cur.x);
      ++stats.obj;
      std::vector<float> gt;
      (void)objective.evaluate(&gt);
      if (dot(gt, d) < 0.5f * gtd) {
        extrapolate = true;
      } else {
        return cur;
      }
    }
  } else {
    if (cur.f < f) {
      extrapolate = true;
    } else if (cur.f <= f + 0.0001f * alpha * gtd) {
      return cur;
    }
  }

  if (extrapolate) {
    LineSearchPoint ext;
    for (int c = 1;;) {
      // Alpha doubles, but the first doubling that would pass amax stops exactly at amax; after
      // that it doubles freely.
      alpha = alpha < amax ? std::fmin(amax, 2.0f * alpha) : 2.0f * alpha;
      project_step_into(x, d, bounds, alpha, ext.x);
      const std::size_t m = std::min(ext.x.size(), cur.x.size());
      bool moved = false;
      for (std::size_t i = 0; i < m; ++i) {
        // Extrapolation stops once a larger alpha no longer moves any variable by more than a
        // relative 1e-10 (1e-20 absolute near zero).
        if (std::fabs(ext.x[i] - cur.x[i]) > std::fmax(1e-10f * std::fabs(cur.x[i]), 1e-20f)) {
          moved = true;
          break;
        }
      }
      if (!moved) return cur;
      ++stats.ls_trials;
      ++stats.obj_only;
      objective.move_to(ext.x);
      ext.f = objective.evaluate(nullptr).f;
      // A point that is not lower (a NaN value included) ends the extrapolation.
      if (!(ext.f < cur.f)) return cur;
      // cur always holds the best point found so far; the swap reuses ext's buffer for the next
      // trial.
      std::swap(cur, ext);
      ++c;
      // This allows at most 39 extrapolation trials.
      if (c == 40) return cur;
    }
  }

  // Backtracking from the last trial.
  const std::size_t nd = std::min(x.size(), d.size());
  for (int c = 0;; ++c) {
    // After 39 backtracking rounds, the search hands over to the spectral direction.
    if (c == 39) return fallback();
    float next;
    // Below 0.1 the interpolation is skipped and alpha simply halves.
    if (alpha < 0.1f) {
      next = alpha / 2.0f;
    } else {
      const float q = 2.0f * (cur.f - f - gtd * alpha);
      const float aq = q > 0.0f ? -gtd * alpha * alpha / q : alpha / 2.0f;
      // This is the same quadratic fit as in the spectral search; here the lower safeguard is the
      // absolute value 0.1.
      next = (aq < 0.1f || aq > 0.9f * alpha) ? alpha / 2.0f : aq;
    }
    if (!(next > 0.0f) || !std::isfinite(next)) return fallback();
    // From the fourth round on, it gives up when next·d would no longer change any x_i beyond a
    // relative 1e-10.
    if (c > 2) {
      bool changes = false;
      for (std::size_t i = 0; i < nd; ++i) {
        if (std::fabs(next * d[i]) > std::fmax(1e-10f * std::fabs(x[i]), 1e-20f)) {
          changes = true;
          break;
        }
      }
      if (!changes) return fallback();
    }
    alpha = next;
    project_step_into(x, d, bounds, alpha, cur.x);
    ++stats.ls_trials;
    ++stats.obj_only;
    objective.move_to(cur.x);
    cur.f = objective.evaluate(nullptr).f;
    if (cur.f <= f + 0.0001f * alpha * gtd) return cur;
  }
}

// --------------------------------------------------------------- inner solver

CgSchedule CgSchedule::from_first_pg_sup(float pg_sup) {
  // Fits log10(cgeps) as a line in log10(pg_sup) that passes through 0.1 at pg_sup0 and through
  // 1e-5 at pg_sup = 1e-4. For example, pg_sup0 = 1 gives a = -4, acgeps = 1 and bcgeps = -1, so
  // cgeps = pg_sup / 10.
  CgSchedule s;
  // Floored at 1e-12 so the logarithms stay finite when the first projected gradient is zero.
  s.pg_sup0 = std::fmax(pg_sup, 1e-12f);
  const float a = std::log10(0.0001f / s.pg_sup0);
  if (std::isfinite(a) && std::fabs(a) > 1e-12f) {
    s.acgeps = -4.0f / a;
    s.bcgeps = -1.0f - s.acgeps * std::log10(s.pg_sup0);
  } else {
    // When pg_sup0 is 1e-4 the line is undefined, so a constant 1e-5 is used.
    s.acgeps = 0.0f;
    s.bcgeps = -5.0f;
  }
  return s;
}

float CgSchedule::cgeps(float pg_sup) const {
  const float v = std::pow(10.0f, acgeps * std::log10(pg_sup) + bcgeps);
  // A non-finite result gives the loosest tolerance 0.1; other results are clamped to [1e-5, 0.1].
  if (!std::isfinite(v)) return 0.1f;
  return clamp_nan(v, 0.00001f, 0.1f);
}

std::size_t CgSchedule::cgmaxit(float pg_sup, std::size_t n_int) const {
  // kappa places pg_sup on a log scale from pg_sup0 (kappa 0) to 1e-6 (kappa 1). The limit moves
  // from about 10·log10(n_int) toward n_int, is held to n_int, and is capped at 20. For example,
  // n_int = 5 at kappa 0 gives 10·log10 5 ≈ 7, held to 5.
  const float b = std::log10(0.000001f / pg_sup0);
  float kappa = 1.0f;
  if (std::isfinite(b) && std::fabs(b) > 1e-12f) {
    kappa = clamp_nan(std::log10(pg_sup / pg_sup0) / b, 0.0f, 1.0f);
  }
  if (!std::isfinite(kappa)) kappa = 1.0f;
  const float nf = static_cast<float>(n_int);
  const float small = std::fmax(1.0f, 10.0f * std::log10(std::fmax(nf, 1.0f)));
  float m = (1.0f - kappa) * small + kappa * nf;
  m = std::fmin(std::fmax(m, 1.0f), std::fmax(nf, 1.0f));
  std::size_t it = static_cast<std::size_t>(m);
  it = std::min<std::size_t>(it, 20);
  return std::max<std::size_t>(it, 1);
}

std::optional<NewtonDirection> truncated_newton_direction(std::span<const float> x, std::span<const float> g,
                                                          const Bounds& bounds, float pg_sup, std::uint64_t k,
                                                          std::span<const float> s_last,
                                                          std::span<const float> d_spg, const CgSchedule& schedule,
                                                          Objective& objective, GencanStats& stats) {
  const std::size_t n = x.size();
  // Trust radius in the sup-norm.
  const float delta = k == 0 ? std::fmax(0.01f, 0.1f * std::fmax(norm2(x), 1.0f))
                             : std::fmax(0.01f, 10.0f * norm2(s_last));

  // Interior variables (strictly inside their bounds).
  std::vector<unsigned char> interior(n, 0);
  std::size_t n_int = 0;
  {
    const std::size_t m = std::min({n, bounds.lower.size(), bounds.upper.size()});
    for (std::size_t i = 0; i < m; ++i) {
      if (bounds.lower[i] < x[i] && x[i] < bounds.upper[i]) {
        interior[i] = 1;
        ++n_int;
      }
    }
  }
  const std::size_t cgmaxit = schedule.cgmaxit(pg_sup, n_int);
  const float cgeps = schedule.cgeps(pg_sup);

  auto gi = [&](std::size_t i) { return i < g.size() ? g[i] : 0.0f; };
  std::vector<float> s(n, 0.0f), r(n, 0.0f), p(n, 0.0f), s_prev(n, 0.0f), hp(n, 0.0f), xh(n, 0.0f);
  std::vector<float> gh;
  float rr = 0.0f, gg = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (!interior[i]) continue;
    r[i] = -gi(i);
    p[i] = r[i];
    rr += r[i] * r[i];
    gg += gi(i) * gi(i);
  }
  // gthr is the threshold 1e-12·|g|² for the near-orthogonality test below.
  const float gthr = 1e-12f * std::fmax(gg, 0.0f);

  // When the interior residual is already below 1e-6, CG is skipped; s stays zero, g·s = 0, and
  // the spectral direction is chosen below.
  if (!(std::sqrt(rr) < 0.000001f)) {
    // The stopping residual is cgeps, clamped to [1e-8, 1], times the initial residual norm.
    const float tol = clamp_nan(cgeps, 1e-8f, 1.0f) * std::sqrt(rr);
    float q = 0.0f, qbest = 0.0f;
    int slow = 0;
    std::size_t done = 0;
    const float xsup = sup_norm(x);
    for (;;) {
      s_prev = s;
      ++stats.hess_vec;
      // h is divided by the largest |p_i| so that the largest variable moves by exactly the step
      // described at the constants.
      const float h = std::fmax(kHessianStepRelative * xsup, kHessianStepFloor) / std::fmax(sup_norm(p), 1e-20f);
      ++stats.cg_iters;
      for (std::size_t i = 0; i < n; ++i) xh[i] = x[i] + h * p[i];
      ++stats.eval_grad;
      objective.move_to(xh);
      ++stats.obj;
      (void)objective.evaluate(&gh);
      const std::size_t mg = std::min(gh.size(), g.size());
      // Hessian-vector product by a forward difference of gradients: Hp ≈ (g(x + h·p) - g(x)) / h.
      for (std::size_t i = 0; i < n; ++i) hp[i] = i < mg ? (gh[i] - g[i]) / h : 0.0f;

      float pap = 0.0f, rp = 0.0f;
      for (std::size_t i = 0; i < n; ++i)
        if (interior[i]) pap += p[i] * hp[i];
      // Stops on non-positive or tiny curvature along p; s keeps the steps already taken.
      if (pap <= 1e-8f) break;
      for (std::size_t i = 0; i < n; ++i)
        if (interior[i]) rp += r[i] * p[i];
      ++done;

      const float alpha = rr / pap;
      for (std::size_t i = 0; i < n; ++i) {
        if (!interior[i]) continue;
        s[i] += alpha * p[i];
        r[i] -= alpha * hp[i];
      }
      float smax = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        if (interior[i] && std::fabs(s[i]) > smax) smax = std::fabs(s[i]);
      }
      // Once s leaves the trust region, it is scaled back onto its sup-norm boundary and CG stops.
      if (smax >= delta) {
        const float scale = delta / smax;
        for (std::size_t i = 0; i < n; ++i)
          if (interior[i]) s[i] *= scale;
        break;
      }
      float rr_new = 0.0f;
      for (std::size_t i = 0; i < n; ++i)
        if (interior[i]) rr_new += r[i] * r[i];
      if (std::sqrt(rr_new) < tol) break;

      float gs = 0.0f, ss = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        if (!interior[i]) continue;
        gs += gi(i) * s[i];
        ss += s[i] * s[i];
      }
      // CG stops with the previous iterate when s no longer descends (g·s > 0) or has become
      // nearly orthogonal to g.
      if (ss > 0.0f && (gs > 0.0f || gs * gs < gthr * ss)) {
        s = s_prev;
        break;
      }
      // Model value after this step: q(s + αp) = q(s) - α·r·p + ½α²·p·Hp.
      const float q_new = q + 0.5f * alpha * alpha * pap - alpha * rp;

      bool changes = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (interior[i] && std::fabs(alpha * p[i]) > std::fmax(1e-10f * std::fabs(s[i]), 1e-20f)) {
          changes = true;
          break;
        }
      }
      if (!changes) break;

      const float dq = q - q_new;
      if (std::isfinite(dq)) {
        qbest = std::fmax(qbest, dq);
        // A step counts as slow when it lowers the model by at most 1e-4 of the best single-step
        // decrease; the fifth slow step in a row stops CG.
        if (qbest > 0.0f && dq <= 0.0001f * qbest) {
          if (slow > 3) break;
          ++slow;
        } else {
          slow = 0;
        }
      }
      const float beta = rr_new / rr;
      for (std::size_t i = 0; i < n; ++i)
        if (interior[i]) p[i] = r[i] + beta * p[i];
      rr = rr_new;
      q = q_new;
      // done counts completed CG steps, which the schedule caps at cgmaxit.
      if (done == cgmaxit) break;
    }
  }

  // Direction choice.
  NewtonDirection out;
  // The CG step is preferred when it descends over all variables; otherwise the spectral direction
  // is used, and there is no direction when that does not descend either.
  const float gs_all = dot(g, s);
  if (gs_all < 0.0f) {
    out.d = std::move(s);
    out.gtd = gs_all;
  } else {
    out.d.assign(d_spg.begin(), d_spg.end());
    out.gtd = dot(g, out.d);
    if (!(out.gtd < 0.0f)) return std::nullopt;
  }
  // Angle test.
  if (out.gtd > -0.000001f * norm2(g) * norm2(out.d)) {
    out.d.assign(d_spg.begin(), d_spg.end());
    out.gtd = dot(g, out.d);
    if (!(out.gtd < 0.0f)) return std::nullopt;
  }
  // Into the trust region.
  const float dsup = sup_norm(out.d);
  // Scales the direction into the trust radius and recomputes gtd for the scaled step.
  if (dsup > delta && dsup > 0.0f) {
    const float scale = delta / dsup;
    for (float& v : out.d) v *= scale;
    out.gtd = dot(g, out.d);
  }
  return out;
}

// ------------------------------------------------------------------ optimiser

PResult<GencanOutcome> minimize(Objective& objective, std::vector<float>& x, const Bounds& bounds,
                                const GencanSettings& settings, const CallLabel& label,
                                const streaming::StreamEmitter& emitter) {
  const std::size_t n = x.size();
  if (env_switch_set("VORN_PACK_TRACE_CALLS")) write_stderr(call_line(label, n));

  GencanOutcome out;
  GencanStats& stats = out.stats;
  // The gradient check runs once before any iteration; its failure ends the call with an
  // invalid-configuration error.
  if (settings.chkgrad) {
    if (auto st = check_gradient(objective, x, stats); !st) return Err(std::move(st.error()));
  }
  const auto start = std::chrono::steady_clock::now();

  // The f values of the most recent accepted steps, oldest first.
  float fmem[10];
  // At most 10 values are kept; when the memory is full, the oldest drops out.
  std::size_t fmem_len = 0;

  std::vector<float> g, pg(n, 0.0f), x_prev, g_prev, d_spg, proj, s_last;
  CgSchedule schedule;
  float f_low = std::numeric_limits<float>::infinity();
  int flat = 0;
  const std::size_t nb = std::min({n, bounds.lower.size(), bounds.upper.size()});

  for (std::uint64_t k = 0; k < settings.maxit; ++k) {
    out.iterations = k + 1;
    // The objective is moved to x at the start of each iteration, because the line searches leave
    // it at their last trial point.
    objective.move_to(x);
    ++stats.obj;
    const std::uint64_t elapsed = streaming::elapsed_ms(std::chrono::steady_clock::now() - start);
    const PenaltyValue v = objective.evaluate(&g);
    // Success: both penalty parts are at or below precision, so the loop breaks before taking a
    // step.
    if (v.overlap <= settings.precision && v.constraint <= settings.precision) break;

    // Projected gradient and its interior part.
    std::fill(pg.begin(), pg.end(), 0.0f);
    const std::size_t m = std::min(nb, g.size());
    float pg_sup = 0.0f, pg_sq = 0.0f, pg_int = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
      const float lo = bounds.lower[i], hi = bounds.upper[i];
      // pg = P(x - g) - x, which is -g for an interior variable and 0 for one pushed against its
      // bound. For example, x = 0 at lower 0 with g = 3 gives clamp(-3, 0, hi) - 0 = 0.
      pg[i] = clamp_nan(x[i] - g[i], lo, hi) - x[i];
      const float a = std::fabs(pg[i]);
      if (a > pg_sup) pg_sup = a;
      const float sq = pg[i] * pg[i];
      pg_sq += sq;
      if (lo < x[i] && x[i] < hi) pg_int += sq;
    }
    const float pg_norm = std::sqrt(pg_sq);

    if (emitter.enabled()) {
      streaming::GencanIteration rec;
      rec.iteration = k;
      rec.max_iterations = settings.maxit;
      rec.elapsed_ms = elapsed;
      rec.obj_value = v.f;
      rec.obj_overlap = v.overlap;
      rec.obj_constraint = v.constraint;
      rec.pg_sup = pg_sup;
      rec.pg_norm = pg_norm;
      streaming::emit_gencan_iteration(emitter, rec);
    }
    // The CG schedule and the lowest penalty are fixed from the first iteration.
    if (k == 0) {
      schedule = CgSchedule::from_first_pg_sup(pg_sup);
      f_low = v.f;
    }
    // Stationary point: the projected gradient has vanished.
    if (pg_sup <= 0.000001f || pg_norm < 0.000001f) break;

    // The Newton step is used when the interior variables hold more than roughly a hundredth of
    // |pg|²; otherwise a projected-gradient step is taken.
    const bool stay = pg_int > 0.0100000044f * (pg_norm * pg_norm);

    // Spectral step length.
    float lambda = 0.0f;
    bool spectral = false;
    if (k > 0) {
      const std::size_t m4 = std::min({n, x_prev.size(), g.size(), g_prev.size()});
      float ss = 0.0f, sy = 0.0f;
      for (std::size_t i = 0; i < m4; ++i) {
        const float si = x[i] - x_prev[i];
        const float yi = g[i] - g_prev[i];
        ss += si * si;
        sy += si * yi;
      }
      // Spectral length ss/sy from the last step and gradient change, used only when the curvature
      // sy is positive.
      if (sy > 0.0f) {
        lambda = std::fabs(ss / sy);
        spectral = true;
      }
    }
    // Otherwise the length is max(|x|, 1) / |pg|; for example, |x| = 10 and |pg| = 5 give 2.
    if (!spectral) lambda = std::fmax(norm2(x), 1.0f) / std::sqrt(std::fmax(pg_sq, 1e-12f));
    // gencan_step, when set, overrides the first step length.
    if (k == 0 && settings.gencan_step) lambda = std::fabs(*settings.gencan_step);
    lambda = clamp_nan(lambda, 1e-10f, 1e10f);

    // d_spg = P(x - λg) - x, the projected spectral step, which is also the Newton search's
    // fallback.
    project_step_into(x, g, bounds, -lambda, proj);
    d_spg.assign(n, 0.0f);
    for (std::size_t i = 0; i < std::min(n, proj.size()); ++i) d_spg[i] = proj[i] - x[i];

    // f_ref is the highest of the current value and the remembered accepted values.
    float f_ref = v.f;
    for (std::size_t i = 0; i < fmem_len; ++i) f_ref = std::fmax(f_ref, fmem[i]);

    std::optional<LineSearchPoint> accepted;
    if (stay) {
      // s_last is the previous accepted step; its length sets the Newton trust radius.
      s_last.assign(n, 0.0f);
      if (k > 0) {
        for (std::size_t i = 0; i < std::min(n, x_prev.size()); ++i) s_last[i] = x[i] - x_prev[i];
      }
      auto dir = truncated_newton_direction(x, g, bounds, pg_sup, k, s_last, d_spg, schedule, objective, stats);
      if (!dir || !(dir->gtd < 0.0f)) break;
      accepted = line_search_newton(x, dir->d, g, d_spg, bounds, dir->gtd, v.f, f_ref, objective, stats);
    } else {
      const float gtd = dot(g, d_spg);
      if (!(gtd < 0.0f)) break;
      accepted = line_search_spg(x, d_spg, bounds, gtd, v.f, f_ref, objective, stats);
    }
    // A failed line search ends the call at the current x.
    if (!accepted) break;

    if (fmem_len == 10) {
      std::copy(fmem + 1, fmem + 10, fmem);
      --fmem_len;
    }
    fmem[fmem_len++] = accepted->f;
    // x_prev and g_prev keep this iteration's point and gradient for the next spectral length.
    x_prev.swap(x);
    g_prev.swap(g);
    x = std::move(accepted->x);
    // A step up (the line search accepts one against the recent highest
    // value) is a move, not a stall.
    if (accepted->f < (1.0f - kFlatRelative) * f_low) {
      f_low = accepted->f;
      flat = 0;
    } else if (accepted->f <= (1.0f + kFlatRelative) * f_low) {
      if (++flat == kFlatSteps) break;
    } else {
      flat = 0;
    }

    // A progress line every iprint1 iterations, with k converted to a 32-bit signed value before
    // the remainder.
    if (settings.iprint1 && *settings.iprint1 > 0 &&
        static_cast<std::int32_t>(static_cast<std::uint32_t>(k)) % *settings.iprint1 == 0) {
      write_stderr("gencan iter " + std::to_string(k) + " f=" + vorn_support::num::fixed(accepted->f, 6) +
                   " pg=" + vorn_support::num::fixed(pg_norm, 6) + "\n");
    }
  }

  // Final evaluation at the returned x, so out.value and the objective's position both match x.
  objective.move_to(x);
  ++stats.obj;
  out.value = objective.evaluate(&g);
  if (env_switch_set("VORN_PACK_TRACE_GENCAN_STATS")) write_stderr(stats_line(label, out.iterations, stats));
  return out;
}

}  // namespace vorn_pack::gencan
