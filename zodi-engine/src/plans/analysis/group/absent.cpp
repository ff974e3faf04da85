/*
 * `spread` adds one item's weighted presence power spectrum into each of its columns. `lags`
 * inverts a column's summed spectrum to an autocorrelation and subtracts it from the weighted
 * origin count, giving the missing pair weight per lag.
 */
#include "zodi-engine/src/plans/analysis/group/absent.hpp"

#include <algorithm>

namespace zodi_engine::plans::analysis::absent {

void MissingPairs::spread(std::span<const std::size_t> columns, std::span<const double> weights) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double* s = spec_.data() + columns[c] * bins_;
    const double w = weights[c];
    for (std::size_t k = 0; k < bins_; ++k) s[k] += w * power_[k];
    weight_[columns[c]] += w;
  }
}

void MissingPairs::lags(spectra::RealSpectra& fft, std::size_t column, std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  // A column with no item skips the transform and leaves `out` all zero.
  if (!any(column)) return;
  fft.autocorr_pair(std::span<const double>(spec_.data() + column * bins_, bins_), {}, out, {});
  const double w = weight_[column];
  // Example: with 10 frames, weight 0.5 and autocorrelation 3 at lag 2, the result is 0.5 * 8 - 3
  // = 1. Only lags below the frame count are converted.
  for (std::size_t k = 0; k < out.size() && k < frames_; ++k) out[k] = w * static_cast<double>(frames_ - k) - out[k];
}

}  // namespace zodi_engine::plans::analysis::absent
