#include "zodi-engine/src/plans/analysis/conductivity/fft.hpp"

#include <string>

#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

namespace zodi_engine::plans::analysis::conductivity::fft {

using zodi_core::ZodiError;

ZResult<ConductivityFft> conductivity_fft(std::span<const double> series, std::size_t n_frames, std::size_t n_types,
                                          bool transference,
                                          const std::optional<std::array<std::size_t, 4>>& dt_decimation) {
  ConductivityFft r;
  if (n_frames <= 1) return r;
  std::optional<common::DtDecimation> dec;
  if (dt_decimation) {
    const auto& d = *dt_decimation;
    dec = common::DtDecimation{d[0], d[1], d[2], d[3]};
  }
  for (std::size_t k = 1; k < n_frames; ++k)
    if (common::lag_used(dec, k)) r.lags.push_back(k);
  if (r.lags.empty()) return r;
  const std::size_t ns = transference ? n_types + 1 : 1;
  const std::size_t nc = transference ? n_types * n_types + 1 : 1;
  if (series.size() < n_frames * ns * 3)
    return vorn_support::Err(ZodiError::Mismatch("conductivity fft series is shorter than its frames"));
  const std::size_t N = n_frames;
  r.counts.resize(r.lags.size());
  for (std::size_t i = 0; i < r.lags.size(); ++i) r.counts[i] = N - r.lags[i];
  r.sums.assign(r.lags.size() * nc, 0.0);

  // Component series: comp[(s * 3 + c) * N + j]. The lag sums do not change
  // when a series is shifted by a constant; taking out each component's mean
  // keeps the transforms from cancelling the large products of displacements
  // far from the origin.
  std::vector<double> comp(ns * 3 * N);
  for (std::size_t s = 0; s < ns; ++s)
    for (std::size_t c = 0; c < 3; ++c) {
      double mean = 0.0;
      for (std::size_t j = 0; j < N; ++j) mean += series[(j * ns + s) * 3 + c];
      mean /= static_cast<double>(N);
      for (std::size_t j = 0; j < N; ++j) comp[(s * 3 + c) * N + j] = series[(j * ns + s) * 3 + c] - mean;
    }
  auto view = [&](std::size_t s, std::size_t c) { return std::span<const double>(comp.data() + (s * 3 + c) * N, N); };

  // For series a and b: sum over origins t of (a(t + k) - a(t)) . (b(t + k) - b(t))
  // = sum_{t >= k} a.b + sum_{t < N - k} a.b - sum_t [a(t) . b(t + k) + b(t) . a(t + k)],
  // the last by one inverse of the three components' summed cross spectra.
  auto spectra = VORN_TRY(spectra::RealSpectra::create(N));
  std::vector<double> cross(spectra.bins()), mixed(N);
  std::vector<double> prefix(N + 1);
  std::vector<double> q(r.lags.size());
  auto pair = [&](std::size_t a, std::size_t b) {
    prefix[0] = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      const double d = view(a, 2)[i] * view(b, 2)[i] + (view(a, 1)[i] * view(b, 1)[i] + view(a, 0)[i] * view(b, 0)[i]);
      prefix[i + 1] = prefix[i] + d;
    }
    std::fill(cross.begin(), cross.end(), 0.0);
    for (std::size_t c = 0; c < 3; ++c) {
      if (a == b) spectra.add_power_pair(view(a, c), {}, 2.0, cross, 0.0, {});
      else spectra.add_cross(view(a, c), view(b, c), 1.0, cross);
    }
    spectra.autocorr_pair(cross, {}, mixed, {});
    for (std::size_t i = 0; i < r.lags.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>(r.lags[i]);
      q[i] = (prefix[N] - prefix[k]) + prefix[N - k] - mixed[k];
    }
  };

  if (!transference) {
    pair(0, 0);
    for (std::size_t i = 0; i < r.lags.size(); ++i) r.sums[i] = q[i];
    return r;
  }
  for (std::size_t a = 0; a < n_types; ++a) {
    for (std::size_t b = a; b < n_types; ++b) {
      pair(a, b);
      for (std::size_t i = 0; i < r.lags.size(); ++i) {
        r.sums[i * nc + a * n_types + b] = q[i];
        r.sums[i * nc + b * n_types + a] = q[i];
      }
    }
  }
  pair(n_types, n_types);
  for (std::size_t i = 0; i < r.lags.size(); ++i) r.sums[i * nc + n_types * n_types] = q[i];
  return r;
}

}  // namespace zodi_engine::plans::analysis::conductivity::fft
