#pragma once
// Whole-series evaluation of the conductivity lag sums: for every lag k the
// sum over origins of (a(t + k) - a(t)) . (b(t + k) - b(t)) for each pair of
// collective-displacement series, by prefix sums and cross-correlations, in
// double precision.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"

namespace zodi_engine::plans::analysis::conductivity::fft {

using zodi_core::ZResult;

struct ConductivityFft {
  std::vector<uint64_t> lags;
  std::vector<double> sums;  // n_cols per lag, row-major
  std::vector<uint64_t> counts;
};

// series: n_frames frames of n_series 3-vectors (n_types + 1 with
// transference: the types, then the total; else the total alone). Fails
// when the transform length cannot be formed.
ZResult<ConductivityFft> conductivity_fft(std::span<const double> series, std::size_t n_frames, std::size_t n_types,
                                          bool transference,
                                          const std::optional<std::array<std::size_t, 4>>& dt_decimation);

}  // namespace zodi_engine::plans::analysis::conductivity::fft
