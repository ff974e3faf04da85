#pragma once
// Raw autocorrelation sums of one real series by one forward and one inverse
// transform (in double precision; the sums are returned in single).
#include <span>
#include <vector>

namespace zodi_engine::plans::analysis::rotacf::fft {

// out[k] = sum over t = 0 .. n - 1 - k of x[t] * x[t + k], k = 0 .. n - 1.
std::vector<float> autocorr_real(std::span<const float> x);

}  // namespace zodi_engine::plans::analysis::rotacf::fft
