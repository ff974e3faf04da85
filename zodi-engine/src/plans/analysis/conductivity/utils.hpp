#pragma once
// Result assembly shared by every lag mode of the conductivity plan.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zodi-engine/src/executor/plan_output.hpp"

namespace zodi_engine::plans::analysis::conductivity::utils {

// time[row] = lag * dt; data[row][c] = sums[row][c] * scale / counts[row]
// (0 where the count is 0); rows = lags, cols = n_cols.
executor::PlanOutput build_conductivity_output(std::span<const uint64_t> lags, std::span<const double> sums,
                                               std::span<const uint64_t> counts, double dt, double scale,
                                               std::size_t n_cols);

}  // namespace zodi_engine::plans::analysis::conductivity::utils
