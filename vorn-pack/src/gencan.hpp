#pragma once
// GENCAN: active-set minimisation of a penalty inside box bounds.
//
// Each iteration evaluates the penalty and its gradient, forms the projected
// gradient and either stays in the current face of the box (truncated-Newton
// direction by conjugate gradients with Hessian-vector products by gradient
// differences, then a line search with extrapolation) or leaves it (spectral
// projected-gradient direction, nonmonotone backtracking). All arithmetic is
// in 32-bit floats; dot products and norms are plain sums in index order.
//
// The optimiser works on an Objective supplied by the caller: the caller moves
// its system to a variable vector, then evaluates the penalty there, with or
// without the gradient of the variables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/gencan_variables.hpp"
#include "vorn-pack/src/streaming.hpp"

namespace vorn_pack::gencan {

using gencan_objective::Bounds;
using gencan_objective::PenaltyValue;

// The penalty as the optimiser sees it. Every evaluation is preceded by
// exactly one move_to of the point being evaluated.
class Objective {
 public:
  virtual ~Objective() = default;
  // Places the system at the variables x.
  virtual void move_to(std::span<const float> x) = 0;
  // The penalty at the point last moved to. With a gradient vector, also the
  // gradient of f with respect to the variables, one value per variable
  // (the vector is resized to the variable count).
  virtual PenaltyValue evaluate(std::vector<float>* gradient) = 0;
};

// The evaluation counters of one optimiser call.
struct GencanStats {
  std::uint64_t obj = 0;        // evaluations with gradient
  std::uint64_t obj_only = 0;   // evaluations without gradient
  std::uint64_t eval_grad = 0;  // gradient evaluations away from the iterate
  std::uint64_t hess_vec = 0;   // Hessian-vector products
  std::uint64_t cg_iters = 0;   // conjugate-gradient iterations
  std::uint64_t ls_trials = 0;  // line-search trial points
};

// What identifies a call in the trace lines.
struct CallLabel {
  std::optional<std::size_t> active_spec;
  std::optional<std::size_t> active_mol;
  bool include_overlap = false;
};

// The optimiser's settings, resolved from the configuration.
struct GencanSettings {
  std::uint64_t maxit = 20;
  float precision = 0.01f;
  std::optional<float> gencan_step;
  bool chkgrad = false;
  std::optional<std::int32_t> iprint1;

  // gencan_maxit (20 when unset), precision (0.01), gencan_step, chkgrad, iprint1.
  static GencanSettings from_config(const config::PackConfig& config);
};

struct GencanOutcome {
  PenaltyValue value;          // the final evaluation at the point left behind
  std::uint64_t iterations = 0;  // iterations begun
  GencanStats stats;
};

// Minimises the objective from x inside the bounds; x ends at the last
// accepted point and the objective is left there (final evaluation done).
// Fails only when the gradient check is on and fails.
PResult<GencanOutcome> minimize(Objective& objective, std::vector<float>& x, const Bounds& bounds,
                                const GencanSettings& settings, const CallLabel& label,
                                const streaming::StreamEmitter& emitter);

// ------------------------------------------------------------ line searches

struct LineSearchPoint {
  std::vector<float> x;
  float f = 0.0f;
};

// Nonmonotone backtracking along d from x (value f), accepting against f_ref.
std::optional<LineSearchPoint> line_search_spg(std::span<const float> x, std::span<const float> d,
                                               const Bounds& bounds, float gtd, float f, float f_ref,
                                               Objective& objective, GencanStats& stats);

// Monotone search along the Newton direction d with extrapolation and
// safeguarded interpolation; falls back to line_search_spg along d_spg.
std::optional<LineSearchPoint> line_search_newton(std::span<const float> x, std::span<const float> d,
                                                  std::span<const float> g, std::span<const float> d_spg,
                                                  const Bounds& bounds, float gtd, float f, float f_ref,
                                                  Objective& objective, GencanStats& stats);

// ------------------------------------------------------- inner solver

// The conjugate-gradient tolerance schedule of one optimiser call, set from
// the first iteration's projected-gradient sup-norm.
struct CgSchedule {
  float pg_sup0 = 1e-12f;
  float acgeps = 0.0f;
  float bcgeps = -5.0f;

  static CgSchedule from_first_pg_sup(float pg_sup);
  // Relative residual tolerance for the current sup-norm, in [1e-5, 0.1].
  float cgeps(float pg_sup) const;
  // Conjugate-gradient iteration budget, in [1, 20].
  std::size_t cgmaxit(float pg_sup, std::size_t n_int) const;
};

struct NewtonDirection {
  std::vector<float> d;
  float gtd = 0.0f;
};

// The truncated-Newton direction at x (gradient g) of iteration k, or none
// when neither it nor the spectral direction d_spg is downhill. s_last is the
// last accepted step (used for k > 0). The objective is left at the last
// difference point.
std::optional<NewtonDirection> truncated_newton_direction(std::span<const float> x, std::span<const float> g,
                                                          const Bounds& bounds, float pg_sup, std::uint64_t k,
                                                          std::span<const float> s_last,
                                                          std::span<const float> d_spg, const CgSchedule& schedule,
                                                          Objective& objective, GencanStats& stats);

// The trace lines of a call, each with its newline.
std::string call_line(const CallLabel& label, std::size_t nvars);
std::string stats_line(const CallLabel& label, std::uint64_t iterations, const GencanStats& stats);

}  // namespace vorn_pack::gencan
