// Bound-constrained optimiser: line searches, inner solver schedule, whole
// runs on standard problems (minima cross-checked with SciPy's L-BFGS-B and TNC).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn-pack/src/gencan.hpp"
#include "zodi-core/src/geom.hpp"

using namespace vorn_pack::gencan;
using vorn_pack::gencan_objective::project_step;

namespace {

// An objective from plain functions of the variables; counts its calls and
// records every point it is moved to.
class FnObjective : public Objective {
 public:
  using Value = std::function<float(const std::vector<float>&)>;
  using Grad = std::function<void(const std::vector<float>&, std::vector<float>&)>;
  FnObjective(Value f, Grad g) : f_(std::move(f)), g_(std::move(g)) {}

  void move_to(std::span<const float> x) override {
    at_.assign(x.begin(), x.end());
    moves.push_back(at_);
  }
  PenaltyValue evaluate(std::vector<float>* grad) override {
    const float f = f_(at_);
    if (grad) {
      grad->assign(at_.size(), 0.0f);
      g_(at_, *grad);
      ++with_grad;
    } else {
      ++without_grad;
    }
    // The overlap measure is the penalty itself; no constraint term.
    return PenaltyValue{f, f, 0.0f};
  }
  std::vector<std::vector<float>> moves;
  int with_grad = 0;
  int without_grad = 0;

 private:
  Value f_;
  Grad g_;
  std::vector<float> at_;
};

FnObjective rosenbrock() {
  return FnObjective(
      [](const std::vector<float>& x) {
        float s = 0.0f;
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
          const float a = x[i + 1] - x[i] * x[i];
          const float b = 1.0f - x[i];
          s += 100.0f * a * a + b * b;
        }
        return s;
      },
      [](const std::vector<float>& x, std::vector<float>& g) {
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
          const float a = x[i + 1] - x[i] * x[i];
          g[i] += -400.0f * x[i] * a - 2.0f * (1.0f - x[i]);
          g[i + 1] += 200.0f * a;
        }
      });
}

// 0.5 (x - c)^T A (x - c) with a fixed symmetric positive definite A.
FnObjective quadratic() {
  static const float A[3][3] = {{4, 1, 0}, {1, 3, 0.5f}, {0, 0.5f, 2}};
  static const float c[3] = {1, -2, 3};
  return FnObjective(
      [](const std::vector<float>& x) {
        float s = 0.0f;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) s += 0.5f * (x[i] - c[i]) * A[i][j] * (x[j] - c[j]);
        return s;
      },
      [](const std::vector<float>& x, std::vector<float>& g) {
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) g[i] += A[i][j] * (x[j] - c[j]);
      });
}

// Points in the plane with unit radius: sum over pairs of max(0, 1 - d^2)^2.
FnObjective overlap_pairs() {
  return FnObjective(
      [](const std::vector<float>& x) {
        float s = 0.0f;
        const std::size_t n = x.size() / 2;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t k = i + 1; k < n; ++k) {
            const float dx = x[2 * i] - x[2 * k], dy = x[2 * i + 1] - x[2 * k + 1];
            const float v = 1.0f - (dx * dx + dy * dy);
            if (v > 0.0f) s += v * v;
          }
        return s;
      },
      [](const std::vector<float>& x, std::vector<float>& g) {
        const std::size_t n = x.size() / 2;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t k = i + 1; k < n; ++k) {
            const float dx = x[2 * i] - x[2 * k], dy = x[2 * i + 1] - x[2 * k + 1];
            const float v = 1.0f - (dx * dx + dy * dy);
            if (v <= 0.0f) continue;
            const float c = -4.0f * v;
            g[2 * i] += c * dx;
            g[2 * i + 1] += c * dy;
            g[2 * k] -= c * dx;
            g[2 * k + 1] -= c * dy;
          }
      });
}

// 0.5 (x - c)^T A (x - c) for a dense symmetric A given row by row.
FnObjective quadratic_n(std::vector<std::vector<float>> A, std::vector<float> c) {
  return FnObjective(
      [A, c](const std::vector<float>& x) {
        float s = 0.0f;
        for (std::size_t i = 0; i < c.size(); ++i)
          for (std::size_t j = 0; j < c.size(); ++j) s += 0.5f * (x[i] - c[i]) * A[i][j] * (x[j] - c[j]);
        return s;
      },
      [A, c](const std::vector<float>& x, std::vector<float>& g) {
        for (std::size_t i = 0; i < c.size(); ++i)
          for (std::size_t j = 0; j < c.size(); ++j) g[i] += A[i][j] * (x[j] - c[j]);
      });
}

FnObjective linear_descent() {
  return FnObjective([](const std::vector<float>& x) { return -x[0]; },
                     [](const std::vector<float>&, std::vector<float>& g) { g[0] = -1.0f; });
}

FnObjective constant() {
  return FnObjective([](const std::vector<float>&) { return 1.0f; },
                     [](const std::vector<float>&, std::vector<float>&) {});
}

Bounds box(std::vector<float> lo, std::vector<float> hi) { return Bounds{std::move(lo), std::move(hi)}; }
Bounds unbounded(std::size_t n) {
  return box(std::vector<float>(n, -1e20f), std::vector<float>(n, 1e20f));
}

GencanSettings run_settings(std::uint64_t maxit) {
  GencanSettings s;
  s.maxit = maxit;
  s.precision = -1.0f;  // never stop on the measures
  return s;
}

GencanOutcome run(Objective& obj, std::vector<float>& x, const Bounds& b, const GencanSettings& s) {
  auto r = minimize(obj, x, b, s, CallLabel{}, vorn_pack::streaming::StreamEmitter(false));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : GencanOutcome{};
}

}  // namespace

TEST(GencanProjection, ClipsIntoBoundsAndCopiesTail) {
  const Bounds b = box({0, -1}, {1, 1});
  EXPECT_EQ(project_step(std::vector<float>{0.5f, 0.0f, 7.0f}, std::vector<float>{1, -3}, b, 1.0f),
            (std::vector<float>{1.0f, -1.0f, 7.0f}));
  EXPECT_EQ(project_step(std::vector<float>{0.5f, 0.0f}, std::vector<float>{1, -3}, b, -0.1f),
            (std::vector<float>{0.4f, 0.3f}));
  // A pinned variable never moves.
  EXPECT_EQ(project_step(std::vector<float>{2.0f}, std::vector<float>{5.0f}, box({2}, {2}), 3.0f),
            (std::vector<float>{2.0f}));
}

// Minima of the standard problems. SciPy 1.17 (L-BFGS-B and TNC, same
// starting points and bounds) gives the same points:
//   bounded Rosenbrock      (0.5, 0.25), f = 0.25
//   Rosenbrock              (1, 1), f = 0
//   extended Rosenbrock 4   (0.8, 0.6509191, 0.4294018, 0.1843859), f = 0.5026184
//   quadratic, all active   (0.5, -1, 2), f = 2
//   quadratic, one interior (0.5, -1, 2.75), f = 1.4375
//   quadratic, 6 variables  (-1, -1.1485623, 0, 0.5, 0.0974441, -0.5), f = 87.65615
TEST(GencanMinimize, StandardProblemsMatchPeerMinima) {
  struct Case {
    const char* name;
    FnObjective obj;
    std::vector<float> x0;
    Bounds bounds;
    std::vector<float> x_min;
    float f_min;
    float tol;
  };
  std::vector<Case> cases;
  cases.push_back({"rosenbrock bounded", rosenbrock(), {-1.2f, 1.0f}, box({-2, -2}, {0.5f, 2}), {0.5f, 0.25f}, 0.25f,
                   1e-3f});
  cases.push_back({"rosenbrock", rosenbrock(), {-1.2f, 1.0f}, unbounded(2), {1.0f, 1.0f}, 0.0f, 2e-3f});
  cases.push_back({"rosenbrock 4", rosenbrock(), {0.5f, 0.5f, 0.5f, 0.5f}, box(std::vector<float>(4, -2.0f),
                   std::vector<float>(4, 0.8f)), {0.8f, 0.6509191f, 0.4294018f, 0.1843859f}, 0.5026184f, 2e-3f});
  cases.push_back({"quadratic active", quadratic(), {0, 0, 0}, box({-1, -1, 0}, {0.5f, 1, 2}), {0.5f, -1, 2}, 2.0f,
                   1e-5f});
  cases.push_back({"quadratic interior", quadratic(), {0, 0, 0}, box({-1, -1, 0}, {0.5f, 1, 5}), {0.5f, -1, 2.75f},
                   1.4375f, 1e-4f});
  cases.push_back({"quadratic 6",
                   quadratic_n({{27, 2, 13, -15, 7, 18}, {2, 33, 22, -15, -1, 1}, {13, 22, 37, -12, 12, 7},
                                {-15, -15, -12, 21, 0, -12}, {7, -1, 12, 0, 19, 2}, {18, 1, 7, -12, 2, 20}},
                               {2, 1, -1, 4, 0, -3}),
                   std::vector<float>(6, 0.0f),
                   box({-1, -2, 0, -3, -1, -0.5f}, {1, 2, 3, 0.5f, 4, 0.5f}),
                   {-1, -1.1485623f, 0, 0.5f, 0.0974441f, -0.5f},
                   87.65615f,
                   1e-3f});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = c.x0;
    const GencanOutcome out = run(c.obj, x, c.bounds, run_settings(500));
    ASSERT_EQ(x.size(), c.x_min.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(x[i], c.x_min[i], c.tol) << i;
      EXPECT_GE(x[i], c.bounds.lower[i]);
      EXPECT_LE(x[i], c.bounds.upper[i]);
    }
    EXPECT_NEAR(out.value.f, c.f_min, c.tol * 10);
    // The objective is left at the point returned, evaluated there last.
    EXPECT_EQ(c.obj.moves.back(), x);
  }
}

TEST(GencanMinimize, OverlapPenaltyStopsAtPrecision) {
  // Four unit discs crowded at the centre of [0, 2]^2; the L-BFGS-B and TNC
  // peers both reach f = 0 from here.
  FnObjective obj = overlap_pairs();
  std::vector<float> x = {0.9f, 1.0f, 1.1f, 1.0f, 1.0f, 0.9f, 1.0f, 1.1f};
  GencanSettings s = run_settings(200);
  s.precision = 1e-4f;
  const GencanOutcome out = run(obj, x, box(std::vector<float>(8, 0.0f), std::vector<float>(8, 2.0f)), s);
  EXPECT_LE(out.value.overlap, 1e-4f);
  EXPECT_LT(out.iterations, 200u);
  for (float v : x) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 2.0f);
  }
}

TEST(GencanMinimize, BudgetsAndEarlyStops) {
  {  // No iteration: only the final evaluation.
    FnObjective obj = quadratic();
    std::vector<float> x = {0, 0, 0};
    const GencanOutcome out = run(obj, x, unbounded(3), run_settings(0));
    EXPECT_EQ(out.iterations, 0u);
    EXPECT_EQ(out.stats.obj, 1u);
    EXPECT_EQ(out.stats.ls_trials, 0u);
    EXPECT_EQ(x, (std::vector<float>{0, 0, 0}));
    EXPECT_FLOAT_EQ(out.value.f, 12.0f);
  }
  {  // Already within precision: one iteration begun, no line search.
    FnObjective obj = quadratic();
    std::vector<float> x = {1, -2, 3};
    GencanSettings s = run_settings(20);
    s.precision = 0.01f;
    const GencanOutcome out = run(obj, x, unbounded(3), s);
    EXPECT_EQ(out.iterations, 1u);
    EXPECT_EQ(out.stats.obj, 2u);
    EXPECT_EQ(out.stats.ls_trials, 0u);
  }
  {  // Empty variable vector: stops on the zero projected gradient.
    FnObjective obj = constant();
    std::vector<float> x;
    const GencanOutcome out = run(obj, x, Bounds{}, run_settings(20));
    EXPECT_EQ(out.iterations, 1u);
    EXPECT_EQ(out.stats.obj, 2u);
  }
  {  // Every variable pinned: projected gradient zero, no step.
    FnObjective obj = quadratic();
    std::vector<float> x = {0, 0, 0};
    const GencanOutcome out = run(obj, x, box({0, 0, 0}, {0, 0, 0}), run_settings(20));
    EXPECT_EQ(out.iterations, 1u);
    EXPECT_EQ(x, (std::vector<float>{0, 0, 0}));
  }
  {  // Stuck: the slope never lowers the value (a kink, or a molecule held
     // in a crowd), so every step accepted leaves it where it was. The call
     // ends after three such steps instead of spending its budget.
    FnObjective obj([](const std::vector<float>&) { return 1.0f; },
                    [](const std::vector<float>&, std::vector<float>& g) { std::fill(g.begin(), g.end(), 0.01f); });
    std::vector<float> x = {0, 0, 0};
    const GencanOutcome out = run(obj, x, unbounded(3), run_settings(20));
    EXPECT_EQ(out.iterations, 3u);
    EXPECT_FLOAT_EQ(out.value.f, 1.0f);
  }
}

TEST(GencanMinimize, GradientCheck) {
  GencanSettings s = run_settings(0);
  s.chkgrad = true;
  {  // Passes: base point and two difference points per variable, then back to x.
    FnObjective obj = quadratic();
    std::vector<float> x = {0.1f, 0.2f, 0.3f};
    auto r = minimize(obj, x, unbounded(3), s, CallLabel{}, vorn_pack::streaming::StreamEmitter(false));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stats.obj, 2u);
    EXPECT_EQ(r->stats.obj_only, 6u);
    EXPECT_EQ(obj.moves[1], (std::vector<float>{0.1f + 0.0001f, 0.2f, 0.3f}));
    EXPECT_EQ(obj.moves[2], (std::vector<float>{0.1f - 0.0001f, 0.2f, 0.3f}));
    EXPECT_EQ(obj.moves[7], x);
  }
  {  // A gradient off by a factor of 2 in the first variable: 2 - 1 over 2.
    FnObjective obj([](const std::vector<float>& x) { return x[0] * x[0]; },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = 4.0f * x[0]; });
    std::vector<float> x = {1.0f};
    auto r = minimize(obj, x, unbounded(1), s, CallLabel{}, vorn_pack::streaming::StreamEmitter(false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), vorn_pack::PackErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().detail().substr(0, 35), "chkgrad failed: max relative error ");
    EXPECT_NEAR(std::stof(r.error().detail().substr(35)), 0.5f, 1e-2f);
    EXPECT_NE(r.error().detail().find("e-1"), std::string::npos);
    // Left at the last difference point.
    EXPECT_EQ(obj.moves.back(), (std::vector<float>{1.0f - 0.0001f}));
  }
}

TEST(GencanMinimize, FirstSpectralStepFromSetting) {
  // Leaving the face at once (the minimiser lies beyond an upper bound, so x
  // starts with its projected gradient on the bound): the first trial point
  // is x - |gencan_step| g clipped.
  FnObjective obj = FnObjective([](const std::vector<float>& x) { return (x[0] - 5) * (x[0] - 5); },
                                [](const std::vector<float>& x, std::vector<float>& g) { g[0] = 2 * (x[0] - 5); });
  std::vector<float> x = {0.0f};
  GencanSettings s = run_settings(1);
  s.gencan_step = -0.05f;
  const GencanOutcome out = run(obj, x, box({0}, {1}), s);
  ASSERT_GE(obj.moves.size(), 2u);
  // Bound at 0 is the lower one; x = 0 is not interior, so the spectral branch runs.
  EXPECT_FLOAT_EQ(obj.moves[1][0], 0.5f);
  EXPECT_EQ(out.stats.hess_vec, 0u);
}

TEST(GencanLineSearch, SpectralSearch) {
  {  // Not a descent direction: nothing evaluated.
    FnObjective obj = constant();
    GencanStats st;
    auto p = line_search_spg(std::vector<float>{0}, std::vector<float>{1}, unbounded(1), 0.0f, 1.0f, 1.0f, obj, st);
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(st.ls_trials, 0u);
    EXPECT_EQ(st.obj_only, 0u);
    EXPECT_TRUE(obj.moves.empty());
  }
  {  // A penalty that rises along d although the slope claims descent.
    FnObjective rising([](const std::vector<float>& x) { return x[0]; },
                       [](const std::vector<float>&, std::vector<float>& g) { g[0] = 1.0f; });
    GencanStats st;
    // Weak claimed slope: the interpolated step is too short, so every step halves; 40 trials.
    auto p = line_search_spg(std::vector<float>{0}, std::vector<float>{1}, unbounded(1), -1e-6f, 0.0f, 0.0f, rising,
                             st);
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(st.ls_trials, 40u);
    EXPECT_EQ(st.obj_only, 40u);
    EXPECT_EQ(rising.moves[1][0], 0.5f);
    EXPECT_EQ(rising.moves[39][0], std::ldexp(1.0f, -39));
    // Slope -1: the interpolation quarters the step; below 1e-12 after 21 trials.
    GencanStats st2;
    auto p2 = line_search_spg(std::vector<float>{0}, std::vector<float>{1}, unbounded(1), -1.0f, 0.0f, 0.0f, rising,
                              st2);
    EXPECT_FALSE(p2.has_value());
    EXPECT_EQ(st2.ls_trials, 21u);
    EXPECT_EQ(rising.moves.back()[0], std::ldexp(1.0f, -40));
  }
  {  // Nonmonotone: a rise accepted against the reference value.
    FnObjective obj = quadratic();
    GencanStats st;
    const std::vector<float> x = {1, -2, 3};  // f = 0, gradient 0; direction arbitrary
    auto p = line_search_spg(x, std::vector<float>{0.1f, 0, 0}, unbounded(3), -0.01f, 0.0f, 1.0f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(st.ls_trials, 1u);
    EXPECT_FLOAT_EQ(p->x[0], 1.1f);
    EXPECT_FLOAT_EQ(p->f, 0.5f * 4 * 0.1f * 0.1f);
  }
  {  // Quadratic interpolation: f(a) = (a - 0.3)^2 along d = 1 from 0, gtd = -0.6.
    FnObjective obj([](const std::vector<float>& x) { return (x[0] - 0.3f) * (x[0] - 0.3f); },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = 2 * (x[0] - 0.3f); });
    GencanStats st;
    auto p = line_search_spg(std::vector<float>{0}, std::vector<float>{1}, unbounded(1), -0.6f, 0.09f, 0.09f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(st.ls_trials, 2u);
    EXPECT_NEAR(p->x[0], 0.3f, 1e-6f);  // the exact minimiser of the parabola
  }
}

TEST(GencanLineSearch, NewtonSearch) {
  {  // Strongly falling linear penalty inside [0, 100]: steps 1, 2, 4, ..., 64, 100.
    FnObjective obj = linear_descent();
    GencanStats st;
    const std::vector<float> x = {0}, d = {1}, g = {-1}, d_spg = {1};
    auto p = line_search_newton(x, d, g, d_spg, box({0}, {100}), -1.0f, 0.0f, 0.0f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_FLOAT_EQ(p->x[0], 100.0f);
    EXPECT_EQ(st.ls_trials, 8u);
    EXPECT_EQ(st.eval_grad, 1u);
    EXPECT_EQ(st.obj, 1u);
  }
  {  // First trial on the bound lowers the penalty: extrapolation along the
     // projected path doubles past amax = 0.5 (other variable keeps moving).
    FnObjective obj([](const std::vector<float>& x) { return -x[0] - x[1]; },
                    [](const std::vector<float>&, std::vector<float>& g) { g = {-1, -1}; });
    GencanStats st;
    const std::vector<float> x = {0, 0}, d = {1, 1}, g = {-1, -1};
    auto p = line_search_newton(x, d, g, d, box({0, 0}, {0.5f, 3}), -2.0f, 0.0f, 0.0f, obj, st);
    ASSERT_TRUE(p.has_value());
    // alphas 0.5, 1, 2, 4 (x1 clipped at 3), 8 (no change) -> accept alpha 4.
    EXPECT_EQ(p->x, (std::vector<float>{0.5f, 3.0f}));
    EXPECT_EQ(st.ls_trials, 4u);
    EXPECT_EQ(st.eval_grad, 0u);
  }
  {  // Nothing stops the fall: 40 points (steps 1, 2, ..., 2^39), then the last is taken.
    FnObjective obj = linear_descent();
    GencanStats st;
    const std::vector<float> x = {0}, d = {1}, g = {-1};
    auto p = line_search_newton(x, d, g, d, unbounded(1), -1.0f, 0.0f, 0.0f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->x[0], std::ldexp(1.0f, 39));
    EXPECT_EQ(st.ls_trials, 40u);
  }
  {  // Backtracking below 0.1 halves without interpolation: 0.05, 0.025, ..., 0.0015625.
    FnObjective obj([](const std::vector<float>& x) { return 100.0f * (x[0] - 0.001f) * (x[0] - 0.001f); },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = 200.0f * (x[0] - 0.001f); });
    GencanStats st;
    const std::vector<float> x = {0}, d = {1}, g = {-0.2f};
    auto p = line_search_newton(x, d, g, d, box({0}, {0.05f}), -0.2f, 1e-4f, 1e-4f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(st.ls_trials, 6u);
    EXPECT_FLOAT_EQ(p->x[0], 0.05f / 32.0f);
  }
  {  // Zero room to the bound: straight to the spectral fallback.
    FnObjective obj = linear_descent();
    GencanStats st;
    const std::vector<float> x = {1}, d = {1}, g = {-1}, d_spg = {-1};
    auto p = line_search_newton(x, d, g, d_spg, box({0}, {1}), -1.0f, -1.0f, -1.0f, obj, st);
    // The fallback direction is uphill: no point, nothing evaluated.
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(st.ls_trials, 0u);
  }
  {  // Backtracking: a parabola overshot by the unit step; interpolation lands on its minimiser.
    FnObjective obj([](const std::vector<float>& x) { return (x[0] - 0.4f) * (x[0] - 0.4f); },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = 2 * (x[0] - 0.4f); });
    GencanStats st;
    const std::vector<float> x = {0}, d = {1}, g = {-0.8f};
    auto p = line_search_newton(x, d, g, d, unbounded(1), -0.8f, 0.16f, 0.16f, obj, st);
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(p->x[0], 0.4f, 1e-6f);
    EXPECT_EQ(st.ls_trials, 2u);
    EXPECT_EQ(st.eval_grad, 0u);
  }
}

TEST(GencanInnerSolver, Schedule) {
  // A first sup-norm of 1e-4: no slope, tolerance 1e-5 throughout.
  const CgSchedule flat = CgSchedule::from_first_pg_sup(0.0001f);
  EXPECT_EQ(flat.acgeps, 0.0f);
  EXPECT_EQ(flat.bcgeps, -5.0f);
  EXPECT_FLOAT_EQ(flat.cgeps(0.0001f), 0.00001f);
  EXPECT_FLOAT_EQ(flat.cgeps(10.0f), 0.00001f);

  const CgSchedule s = CgSchedule::from_first_pg_sup(10.0f);
  EXPECT_NEAR(s.cgeps(10.0f), 0.1f, 1e-6f);
  EXPECT_NEAR(s.cgeps(0.0001f), 0.00001f, 1e-9f);
  EXPECT_NEAR(s.cgeps(0.01f), std::pow(10.0f, -1.0f - 4.0f * 3.0f / 5.0f), 1e-7f);
  // At the first sup-norm the budget is about 10 log10(n_int).
  struct Budget { std::size_t n_int, expected; };
  for (const Budget b : {Budget{1, 1}, Budget{2, 2}, Budget{6, 6}, Budget{10, 10}, Budget{50, 16}, Budget{100, 20},
                         Budget{10000, 20}}) {
    EXPECT_EQ(s.cgmaxit(10.0f, b.n_int), b.expected) << b.n_int;
  }
  // Close to the solution the budget grows to n_int (capped at 20).
  EXPECT_EQ(s.cgmaxit(0.000001f, 7), 7u);
  EXPECT_EQ(s.cgmaxit(0.000001f, 50), 20u);
}

TEST(GencanInnerSolver, Directions) {
  {  // Interior quadratic minimiser within the trust region: CG reaches it.
    FnObjective obj = quadratic();
    GencanStats st;
    const std::vector<float> x = {0.9f, -1.9f, 2.9f};
    std::vector<float> g(3, 0.0f);
    obj.move_to(x);
    (void)obj.evaluate(&g);
    const CgSchedule sched = CgSchedule::from_first_pg_sup(1.0f);
    const std::vector<float> d_spg = {-g[0], -g[1], -g[2]};
    auto dir = truncated_newton_direction(x, g, unbounded(3), 0.0001f, 0, {}, d_spg, sched, obj, st);
    ASSERT_TRUE(dir.has_value());
    EXPECT_LT(dir->gtd, 0.0f);
    // Differences of single-precision gradients make the curvature rough:
    // the step lands well inside the distance to the minimiser (0.17).
    float dist2 = 0.0f;
    for (int i = 0; i < 3; ++i) {
      const float e = x[i] + dir->d[i] - (std::vector<float>{1, -2, 3})[i];
      dist2 += e * e;
    }
    EXPECT_LT(std::sqrt(dist2), 0.06f);
    EXPECT_EQ(st.hess_vec, st.cg_iters);
    EXPECT_EQ(st.eval_grad, st.cg_iters);
    EXPECT_GE(st.cg_iters, 2u);
  }
  {  // Negative curvature at once: zero step, spectral direction used.
    FnObjective obj([](const std::vector<float>& x) { return -x[0] * x[0] - x[0]; },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = -2 * x[0] - 1; });
    GencanStats st;
    const std::vector<float> x = {0.0f}, g = {-1.0f}, d_spg = {0.005f};
    auto dir = truncated_newton_direction(x, g, unbounded(1), 1.0f, 0, {}, d_spg,
                                          CgSchedule::from_first_pg_sup(1.0f), obj, st);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->d, d_spg);
    EXPECT_FLOAT_EQ(dir->gtd, -0.005f);
    EXPECT_EQ(st.cg_iters, 1u);
  }
  {  // A first CG step past the trust radius (0.1 at x = 0) is cut to it.
    FnObjective obj([](const std::vector<float>& x) { return 0.5f * x[0] * x[0] - 10 * x[0]; },
                    [](const std::vector<float>& x, std::vector<float>& g) { g[0] = x[0] - 10; });
    GencanStats st;
    const std::vector<float> x = {0.0f}, g = {-10.0f}, d_spg = {10.0f};
    auto dir = truncated_newton_direction(x, g, unbounded(1), 10.0f, 0, {}, d_spg,
                                          CgSchedule::from_first_pg_sup(10.0f), obj, st);
    ASSERT_TRUE(dir.has_value());
    EXPECT_FLOAT_EQ(dir->d[0], 0.1f);
    EXPECT_FLOAT_EQ(dir->gtd, -1.0f);
  }
  {  // A one-sided penalty violated by 0.005 at coordinates near 50, as the
     // constraint of an atom just outside its region: the difference step
     // must stay on the violated side, or the curvature it sees is a fraction
     // of the true one and the Newton step overshoots the boundary.
    constexpr float kWall = 50.0f;
    FnObjective obj(
        [](const std::vector<float>& x) {
          float f = 0.0f;
          for (float v : x) f += v > kWall ? (v - kWall) * (v - kWall) : 0.0f;
          return f;
        },
        [](const std::vector<float>& x, std::vector<float>& g) {
          for (std::size_t i = 0; i < x.size(); ++i) g[i] = x[i] > kWall ? 2.0f * (x[i] - kWall) : 0.0f;
        });
    GencanStats st;
    const std::vector<float> x(6, kWall + 0.005f);
    std::vector<float> g(6, 0.0f);
    obj.move_to(x);
    (void)obj.evaluate(&g);
    std::vector<float> d_spg(6);
    for (int i = 0; i < 6; ++i) d_spg[i] = -g[i];
    auto dir = truncated_newton_direction(x, g, unbounded(6), 0.01f, 0, {}, d_spg,
                                          CgSchedule::from_first_pg_sup(0.01f), obj, st);
    ASSERT_TRUE(dir.has_value());
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(dir->d[i], -0.005f, 5e-4f) << i;
  }
  {  // Neither direction downhill.
    FnObjective obj = constant();
    GencanStats st;
    const std::vector<float> x = {0.0f}, g = {0.0f}, d_spg = {0.0f};
    EXPECT_FALSE(truncated_newton_direction(x, g, unbounded(1), 1.0f, 0, {}, d_spg,
                                            CgSchedule::from_first_pg_sup(1.0f), obj, st)
                     .has_value());
  }
}

TEST(GencanTrace, Lines) {
  CallLabel l{3, std::nullopt, true};
  EXPECT_EQ(call_line(l, 12), "gencan call active_spec=Some(3) active_mol=None include_overlap=true nvars=12\n");
  GencanStats s{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(stats_line(CallLabel{}, 7, s),
            "gencan stats active_spec=None active_mol=None include_overlap=false iters=7 obj=1 obj_only=2 "
            "eval_grad=3 hess_vec=4 cg_iters=5 ls_trials=6\n");
}

TEST(GencanTrace, IterationStatsAndEventLines) {
  FnObjective obj = rosenbrock();
  std::vector<float> x = {-1.2f, 1.0f};
  GencanSettings s = run_settings(7);
  s.iprint1 = 3;
  ::setenv("VORN_PACK_TRACE_GENCAN_STATS", "", 1);
  ::setenv("VORN_PACK_TRACE_CALLS", "1", 1);
  testing::internal::CaptureStderr();
  auto r = minimize(obj, x, unbounded(2), s, CallLabel{std::nullopt, 4, false}, vorn_pack::streaming::StreamEmitter(true));
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("VORN_PACK_TRACE_GENCAN_STATS");
  ::unsetenv("VORN_PACK_TRACE_CALLS");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->iterations, 7u);
  EXPECT_EQ(err.rfind("gencan call active_spec=None active_mol=Some(4) include_overlap=false nvars=2\n", 0), 0u);
  EXPECT_NE(err.find("gencan iter 0 f="), std::string::npos);
  EXPECT_NE(err.find("gencan iter 3 f="), std::string::npos);
  EXPECT_NE(err.find("gencan iter 6 f="), std::string::npos);
  EXPECT_EQ(err.find("gencan iter 1 "), std::string::npos);
  EXPECT_NE(err.find("\"event\":\"gencan_iteration\""), std::string::npos);
  EXPECT_NE(err.find("\"iteration\":6,"), std::string::npos);
  EXPECT_NE(err.find(stats_line(CallLabel{std::nullopt, 4, false}, 7, r->stats)), std::string::npos);
  // The iteration line shows six decimals.
  const auto at = err.find("gencan iter 0 f=");
  const auto line = err.substr(at, err.find('\n', at) - at);
  EXPECT_EQ(line.size() - line.find(" pg=") - 4 - line.substr(line.find(" pg=") + 4).find('.') - 1, 6u);
}

namespace {
struct TestPose {
  std::array<float, 3> centre{};
  std::array<float, 3> euler{};
};
}  // namespace

TEST(GencanVariables, VariablesAndBounds) {
  using namespace vorn_pack::gencan_objective;
  std::vector<TestPose> poses = {{{1, 2, 3}, {0.1f, 0.2f, 0.3f}},
                                 {{4, 5, 6}, {0.4f, 0.5f, 0.6f}},
                                 {{7, 8, 9}, {0.7f, 0.8f, 0.9f}},
                                 {{-1, -2, -3}, {0.25f, 0.0f, 0.0f}}};
  std::vector<MolInfo> mols(4);
  mols[0].free = mols[0].movable = mols[0].rotate = true;  // unbounded
  mols[1].free = false;                                     // not in this call
  mols[2].free = true;                                      // pinned: fixed and not rotating
  mols[3].free = mols[3].movable = mols[3].rotate = true;   // rotation bounds
  mols[3].rot_bounds = vorn_pack::config::RotBounds{{{0.0f, 0.5f}, {-1.0f, 1.0f}, {0.0f, 0.0f}}};
  const std::vector<float> x = pack_variables<TestPose>(poses, mols);
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 0.1f, 0.2f, 0.3f, 7, 8, 9, 0.7f, 0.8f, 0.9f, -1, -2, -3, 0.25f, 0, 0}));
  const Bounds b = build_bounds<TestPose>(mols, poses);
  const float U = 1e20f;
  EXPECT_EQ(b.lower, (std::vector<float>{-U, -U, -U, -U, -U, -U, 7, 8, 9, 0.7f, 0.8f, 0.9f, -U, -U, -U, 0, -1, 0}));
  EXPECT_EQ(b.upper, (std::vector<float>{U, U, U, U, U, U, 7, 8, 9, 0.7f, 0.8f, 0.9f, U, U, U, 0.5f, 1, 0}));
  // A step overshooting the first angle's bound stops exactly on it; the pinned block stays.
  std::vector<float> d(x.size(), 1.0f);
  const std::vector<float> t = project_step(x, d, b, 2.0f);
  EXPECT_EQ(t[15], 0.5f);
  EXPECT_EQ(t[17], 0.0f);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(t[i], x[i]);
  EXPECT_TRUE(pack_variables<TestPose>(poses, std::vector<MolInfo>(4)).empty());
}

TEST(GencanVariables, UpdatePositions) {
  using namespace vorn_pack::gencan_objective;
  std::vector<TestPose> poses(3);
  std::vector<MolInfo> mols(3);
  mols[0].free = true;
  mols[0].atoms = {0, 1};
  mols[0].template_ = {{1, 0, 0}, {0, 2, 0}};
  mols[1].atoms = {2};  // not free: untouched
  mols[1].template_ = {{0, 0, 0}};
  mols[2].free = true;
  mols[2].atoms = {3};
  mols[2].template_ = {{1, 1, 1}};
  std::vector<vorn_structure::model::AtomRecord> atoms(4);
  std::vector<std::array<float, 3>> pos(4, {9, 9, 9});
  const float half_pi = 1.57079637f;
  // First molecule: a1 = pi/2 takes (1, 0, 0) to (0, -1, 0); second free one: zero angles.
  std::vector<float> x = {10, 20, 30, half_pi, 0, 0, 1, 2, 3, 0, 0, 0};
  update_positions<TestPose>(x, poses, mols, atoms, pos);
  EXPECT_NEAR(pos[0][0], 10.0f, 1e-6f);
  EXPECT_NEAR(pos[0][1], 19.0f, 1e-6f);
  EXPECT_NEAR(pos[0][2], 30.0f, 1e-6f);
  EXPECT_NEAR(pos[1][0], 12.0f, 1e-5f);  // (0, 2, 0) -> (2, 0, 0)
  EXPECT_NEAR(pos[1][1], 20.0f, 1e-5f);
  EXPECT_EQ(pos[2], (std::array<float, 3>{9, 9, 9}));
  EXPECT_EQ(pos[3], (std::array<float, 3>{2, 3, 4}));
  EXPECT_EQ(atoms[3].position, pos[3]);
  EXPECT_EQ(atoms[0].position, pos[0]);
  EXPECT_EQ(poses[0].centre, (std::array<float, 3>{10, 20, 30}));
  EXPECT_EQ(poses[2].euler, (std::array<float, 3>{0, 0, 0}));
  // A vector one value short of the second block leaves that molecule alone.
  x = {0, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0};
  update_positions<TestPose>(x, poses, mols, atoms, pos);
  EXPECT_EQ(pos[0], (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(pos[3], (std::array<float, 3>{2, 3, 4}));
  EXPECT_EQ(poses[2].centre, (std::array<float, 3>{1, 2, 3}));
}

TEST(GencanVariables, RotationAgreesWithQuaternionConvention) {
  using namespace vorn_pack::gencan_objective;
  const float angles[][3] = {{0.3f, -1.2f, 2.5f}, {3.0f, 0.1f, -0.7f}, {-2.2f, 2.9f, 1.1f}, {0, 0, 0}};
  for (const auto& a : angles) {
    const Mat3 r = euler_rotation(a[0], a[1], a[2]);
    const auto m = zodi_core::geom::packmol_euler_matrix(a[0], a[1], a[2]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], m[i][j], 1e-6f) << i << j;
  }
  const Mat3 id = euler_rotation(0, 0, 0);
  EXPECT_EQ(id, (Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
}

namespace {
// Rigid molecules pulled towards target atom positions: the optimiser moves
// poses through the variable map, as in a packing call.
class RigidTargets : public Objective {
 public:
  std::vector<TestPose> poses;
  std::vector<vorn_pack::gencan_objective::MolInfo> mols;
  std::vector<vorn_structure::model::AtomRecord> atoms;
  std::vector<std::array<float, 3>> pos;
  std::vector<std::array<float, 3>> targets;

  void move_to(std::span<const float> x) override {
    vorn_pack::gencan_objective::update_positions<TestPose>(x, poses, mols, atoms, pos);
  }
  PenaltyValue evaluate(std::vector<float>* grad) override {
    using namespace vorn_pack::gencan_objective;
    float f = 0.0f;
    for (std::size_t a = 0; a < pos.size(); ++a)
      for (int k = 0; k < 3; ++k) f += (pos[a][k] - targets[a][k]) * (pos[a][k] - targets[a][k]);
    if (grad) {
      grad->clear();
      for (std::size_t j = 0; j < mols.size(); ++j) {
        if (!mols[j].free) continue;
        float gv[6] = {0, 0, 0, 0, 0, 0};
        const auto& e = poses[j].euler;
        for (int m = 0; m < 3; ++m) {
          // dR/da_m by central differences of the rotation.
          float ap[3] = {e[0], e[1], e[2]}, am[3] = {e[0], e[1], e[2]};
          ap[m] += 1e-3f;
          am[m] -= 1e-3f;
          const Mat3 rp = euler_rotation(ap[0], ap[1], ap[2]), rm = euler_rotation(am[0], am[1], am[2]);
          for (std::size_t l = 0; l < mols[j].atoms.size(); ++l) {
            const std::size_t a = mols[j].atoms[l];
            const auto& t = mols[j].template_[l];
            for (int k = 0; k < 3; ++k) {
              const float r = 2.0f * (pos[a][k] - targets[a][k]);
              if (m == 0) gv[k] += r;
              const float dr = ((rp[k][0] - rm[k][0]) * t[0] + (rp[k][1] - rm[k][1]) * t[1] +
                                (rp[k][2] - rm[k][2]) * t[2]) / 2e-3f;
              gv[3 + m] += r * dr;
            }
          }
        }
        grad->insert(grad->end(), gv, gv + 6);
      }
    }
    return PenaltyValue{f, 0.0f, f};
  }
};
}  // namespace

TEST(GencanMinimize, RigidBodyFitThroughVariableMap) {
  using namespace vorn_pack::gencan_objective;
  RigidTargets obj;
  obj.poses = {{{0, 0, 0}, {0, 0, 0}}, {{5, 5, 5}, {0, 0, 0}}};
  obj.mols.resize(2);
  obj.mols[0].free = obj.mols[0].movable = obj.mols[0].rotate = true;
  obj.mols[0].atoms = {0, 1, 2};
  obj.mols[0].template_ = {{1, 0, 0}, {0, 1.5f, 0}, {0, 0, -0.5f}};
  obj.mols[1].atoms = {3};
  obj.mols[1].template_ = {{0, 0, 0}};
  obj.atoms.resize(4);
  obj.pos = {{1, 0, 0}, {0, 1.5f, 0}, {0, 0, -0.5f}, {5, 5, 5}};
  const Mat3 r = euler_rotation(0.3f, 0.2f, 0.1f);
  obj.targets.resize(4);
  for (int l = 0; l < 3; ++l) obj.targets[l] = place({1, 2, 3}, r, obj.mols[0].template_[l]);
  obj.targets[3] = {5, 5, 5};

  std::vector<float> x = pack_variables<TestPose>(obj.poses, obj.mols);
  const Bounds b = build_bounds<TestPose>(obj.mols, obj.poses);
  GencanSettings s;
  s.maxit = 100;
  s.precision = 1e-6f;
  auto out = minimize(obj, x, b, s, CallLabel{}, vorn_pack::streaming::StreamEmitter(false));
  ASSERT_TRUE(out.ok());
  // From f = 40.45 the fit reaches the single-precision noise of the
  // difference Hessian products; the atoms land within 0.01 of their targets.
  EXPECT_LE(out->value.constraint, 1e-4f);
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(obj.pos[l][k], obj.targets[l][k], 1e-2f);
  EXPECT_EQ(obj.pos[3], (std::array<float, 3>{5, 5, 5}));
  EXPECT_EQ(obj.poses[0].centre, (std::array<float, 3>{x[0], x[1], x[2]}));
  EXPECT_EQ(obj.atoms[1].position, obj.pos[1]);
}
