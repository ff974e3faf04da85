/*
 * Computes one-dimensional mean-square displacements over every time origin from real spectra. A
 * series is centred, its squares are summed as prefixes and its autocorrelation is taken from the
 * power spectrum, then the two are combined per lag. run and run_pair share this path, with the
 * pair filling a second set of buffers that open_second sizes on first use. run_absent instead
 * builds a cross spectrum with the presence mask. create must come first, and for one frame or
 * none it leaves no transforms, so each run then returns without writing.
 */
#include "zodi-engine/src/plans/analysis/msd/fft.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zodi_engine::plans::analysis::msd::fft {

using zodi_core::ZodiError;

ZResult<MsdFft> MsdFft::create(std::size_t n) {
  MsdFft f(n);
  // A series of 0 or 1 frames has no lag, so the object is returned without transforms or buffers.
  if (n <= 1) return f;
  auto s = spectra::RealSpectra::create(n);
  if (!s)
    return vorn_support::Err(ZodiError::Unsupported("msd fft series of " + std::to_string(n) + " frames is too long"));
  f.spectra_.emplace(std::move(s).value());
  f.prefix_.assign(n + 1, 0.0);
  f.centred_.assign(n, 0.0);
  f.power_.assign(f.spectra_->bins(), 0.0);
  f.autocorr_.assign(n, 0.0);
  return f;
}

void MsdFft::centre(std::span<const double> x, std::vector<double>& centred, std::vector<double>& prefix) const {
  // The displacements do not change when the series is shifted; taking out
  // its mean keeps the transform from cancelling large squares of positions
  // far from the origin.
  const std::size_t n = n_;
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += x[i];
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] - mean;
    centred[i] = v;
    // prefix[i] is the sum of the first i squared centred values, and prefix[0] stays 0.
    prefix[i + 1] = prefix[i] + v * v;
  }
}

void MsdFft::finish(const std::vector<double>& prefix, const std::vector<double>& autocorr,
                    std::span<double> out) const {
  const std::size_t n = n_;
  const double total = prefix[n];
  // The sum over i of (x[i+k] - x[i])^2 is the squares from k to n - 1, plus the squares from 0 to
  // n - k - 1, less twice the autocorrelation at k. For n = 4 and k = 1, total - prefix[1] covers
  // values 1..3 and prefix[3] covers 0..2, divided by 3 origins.
  for (std::size_t k = 1; k < n; ++k)
    out[k - 1] = (total - prefix[k] + prefix[n - k] - 2.0 * autocorr[k]) / static_cast<double>(n - k);
}

void MsdFft::run(std::span<const double> x, std::span<double> out) {
  const std::size_t n = n_;
  // Short inputs or a missing transform return with out left untouched.
  if (n <= 1 || !spectra_ || x.size() < n || out.size() + 1 < n) return;
  centre(x, centred_, prefix_);
  // The power buffer starts from zero because the spectra call adds into it with the weight given.
  std::fill(power_.begin(), power_.end(), 0.0);
  spectra_->add_power_pair(std::span<const double>(centred_), {}, 1.0, power_, 0.0, {});
  spectra_->autocorr_pair(power_, {}, autocorr_, {});
  finish(prefix_, autocorr_, out);
}

void MsdFft::open_second() {
  const std::size_t n = n_;
  // Buffers already sized for this length are kept rather than reallocated.
  if (centred_b_.size() == n) return;
  centred_b_.assign(n, 0.0);
  prefix_b_.assign(n + 1, 0.0);
  power_b_.assign(power_.size(), 0.0);
  autocorr_b_.assign(n, 0.0);
}

void MsdFft::run_pair(std::span<const double> x, std::span<const double> y, std::span<double> out_x,
                      std::span<double> out_y) {
  const std::size_t n = n_;
  if (n <= 1 || !spectra_ || x.size() < n || y.size() < n || out_x.size() + 1 < n || out_y.size() + 1 < n) return;
  open_second();
  centre(x, centred_, prefix_);
  centre(y, centred_b_, prefix_b_);
  std::fill(power_.begin(), power_.end(), 0.0);
  std::fill(power_b_.begin(), power_b_.end(), 0.0);
  spectra_->add_power_pair(std::span<const double>(centred_), std::span<const double>(centred_b_), 1.0, power_, 1.0,
                           power_b_);
  spectra_->autocorr_pair(power_, power_b_, autocorr_, autocorr_b_);
  finish(prefix_, autocorr_, out_x);
  finish(prefix_b_, autocorr_b_, out_y);
}

void MsdFft::run_absent(std::span<const double> x, std::span<const double> presence, std::span<double> out) {
  const std::size_t n = n_;
  if (n <= 1 || !spectra_ || x.size() < n || presence.size() < n || out.size() + 1 < n) return;
  open_second();
  // With p the presence, y = p (x - mean) and s = y^2, the sum over the
  // origins present at both ends is sum_i p_i s_{i+k} + s_i p_{i+k} - 2
  // y_i y_{i+k}: a cross spectrum less twice a power spectrum, inverted once.
  double mean = 0.0, count = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (presence[i] != 0.0) {
      mean += x[i];
      count += 1.0;
    }
  // With no frame present the mean stays 0 and every value below is 0, so out is all zeros.
  if (count > 0.0) mean /= count;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = presence[i] != 0.0 ? x[i] - mean : 0.0;
    centred_[i] = v;
    centred_b_[i] = v * v;
  }
  std::fill(power_.begin(), power_.end(), 0.0);
  spectra_->add_cross(presence, std::span<const double>(centred_b_), 1.0, power_);
  spectra_->add_power_pair(std::span<const double>(centred_), {}, -2.0, power_, 0.0, {});
  spectra_->autocorr_pair(power_, {}, autocorr_, {});
  // Divided by all n - k origins, as run does, not by the number of pairs measured.
  for (std::size_t k = 1; k < n; ++k) out[k - 1] = autocorr_[k] / static_cast<double>(n - k);
}

ZResult<std::vector<double>> msd_from_series(std::span<const float> x) {
  if (x.size() <= 1) return std::vector<double>{};
  auto f = VORN_TRY(MsdFft::create(x.size()));
  std::vector<double> out(x.size() - 1, 0.0);
  // The float series is widened to double before the transform.
  const std::vector<double> wide(x.begin(), x.end());
  f.run(wide, out);
  return out;
}

}  // namespace zodi_engine::plans::analysis::msd::fft
