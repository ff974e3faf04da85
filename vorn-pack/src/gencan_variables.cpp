/*
 * Forms the trial point x + alpha d and clips each entry into its variable's bounds, either into a
 * caller's vector or, through project_step, into a fresh one.
 */
#include "vorn-pack/src/gencan_variables.hpp"

#include <algorithm>

namespace vorn_pack::gencan_objective {

void project_step_into(std::span<const float> x, std::span<const float> d, const Bounds& bounds, float alpha,
                       std::vector<float>& out) {
  // Only entries covered by x, d and both bound lists are stepped: with 12 variables but 6 bounds,
  // entries 6 to 11 keep x's values unchanged.
  const std::size_t n = std::min({x.size(), d.size(), bounds.lower.size(), bounds.upper.size()});
  out.resize(x.size());
  const float* lo = bounds.lower.data();
  const float* hi = bounds.upper.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i] + alpha * d[i];
    // max then min; a NaN trial value lands on the lower bound.
    const float a = (lo[i] < v) ? v : lo[i];
    out[i] = (hi[i] < a) ? hi[i] : a;
  }
  for (std::size_t i = n; i < x.size(); ++i) out[i] = x[i];
}

std::vector<float> project_step(std::span<const float> x, std::span<const float> d, const Bounds& bounds,
                                float alpha) {
  std::vector<float> out;
  project_step_into(x, d, bounds, alpha, out);
  return out;
}

}  // namespace vorn_pack::gencan_objective
