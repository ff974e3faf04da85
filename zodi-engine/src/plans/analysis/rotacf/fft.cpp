/*
 * Computes the raw autocorrelation sums of one real series by building a RealSpectra sized to its
 * length, accumulating the series' power spectrum, and inverse-transforming it back into lag sums
 * narrowed to float.
 */
#include "zodi-engine/src/plans/analysis/rotacf/fft.hpp"

#include <new>

#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

namespace zodi_engine::plans::analysis::rotacf::fft {

std::vector<float> autocorr_real(std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<float> out(n, 0.0f);
  // An empty series returns an empty vector before any transform object is created.
  if (n == 0) return out;
  auto s = spectra::RealSpectra::create(n);
  // Such a series would not fit in memory anyway.
  if (!s) throw std::bad_alloc();
  std::vector<double> p(s->bins(), 0.0), r(n, 0.0);
  s->add_power_pair(x, {}, 1.0, p, 0.0, {});
  s->autocorr_pair(p, {}, r, {});
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(r[k]);
  return out;
}

}  // namespace zodi_engine::plans::analysis::rotacf::fft
