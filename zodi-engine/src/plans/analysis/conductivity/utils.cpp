/*
 * Turns accumulated lag sums into a time series: each row's time is its lag times dt, and each
 * cell is its sum times scale, divided by that row's count.
 */
#include "zodi-engine/src/plans/analysis/conductivity/utils.hpp"

namespace zodi_engine::plans::analysis::conductivity::utils {

executor::PlanOutput build_conductivity_output(std::span<const uint64_t> lags, std::span<const double> sums,
                                               std::span<const uint64_t> counts, double dt, double scale,
                                               std::size_t n_cols) {
  executor::PlanOutput::TimeSeries ts;
  ts.rows = lags.size();
  ts.cols = n_cols;
  ts.time.resize(ts.rows);
  ts.data.assign(ts.rows * n_cols, 0.0f);
  for (std::size_t r = 0; r < ts.rows; ++r) {
    ts.time[r] = static_cast<float>(static_cast<double>(lags[r]) * dt);
    const uint64_t n = r < counts.size() ? counts[r] : 0;
    // A row with no counted pairs, or whose sums run short, stays zero. For example, lag 4 with dt
    // 0.5 gives time 2.0, and a sum of 12 with scale 1 over a count of 3 gives 4.
    if (n == 0 || (r + 1) * n_cols > sums.size()) continue;
    for (std::size_t c = 0; c < n_cols; ++c)
      ts.data[r * n_cols + c] = static_cast<float>(sums[r * n_cols + c] * scale / static_cast<double>(n));
  }
  return executor::PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::conductivity::utils
