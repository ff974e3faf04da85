#include "zodi-engine/src/plans/analysis/msd/fft.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zodi_engine::plans::analysis::msd::fft {

using zodi_core::ZodiError;

ZResult<MsdFft> MsdFft::create(std::size_t n) {
  MsdFft f(n);
  if (n <= 1) return f;
  auto s = spectra::RealSpectra::create(n);
  if (!s)
    return vorn_support::Err(ZodiError::Unsupported("msd fft series of " + std::to_string(n) + " frames is too long"));
  f.spectra_.emplace(std::move(s).value());
  f.prefix_.assign(n + 1, 0.0);
  f.centred_.assign(n, 0.0f);
  f.power_.assign(f.spectra_->bins(), 0.0);
  f.autocorr_.assign(n, 0.0);
  return f;
}

void MsdFft::run(std::span<const float> x, std::span<double> out) {
  const std::size_t n = n_;
  if (n <= 1 || !spectra_ || x.size() < n || out.size() + 1 < n) return;
  // The displacements do not change when the series is shifted; taking out
  // its mean keeps the single-precision transform from cancelling large
  // squares of positions far from the origin.
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += static_cast<double>(x[i]);
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    centred_[i] = static_cast<float>(static_cast<double>(x[i]) - mean);
    const double v = static_cast<double>(centred_[i]);
    prefix_[i + 1] = prefix_[i] + v * v;
  }
  std::fill(power_.begin(), power_.end(), 0.0);
  spectra_->add_power_pair(centred_, {}, 1.0, power_, 0.0, {});
  spectra_->autocorr_pair(power_, {}, autocorr_, {});
  const double total = prefix_[n];
  for (std::size_t k = 1; k < n; ++k)
    out[k - 1] = (total - prefix_[k] + prefix_[n - k] - 2.0 * autocorr_[k]) / static_cast<double>(n - k);
}

ZResult<std::vector<double>> msd_from_series(std::span<const float> x) {
  if (x.size() <= 1) return std::vector<double>{};
  auto f = VORN_TRY(MsdFft::create(x.size()));
  std::vector<double> out(x.size() - 1, 0.0);
  f.run(x, out);
  return out;
}

}  // namespace zodi_engine::plans::analysis::msd::fft
