#pragma once
// One-coordinate mean-square displacement over all time origins by the
// Wiener-Khinchin route: prefix sums of squares and one forward/backward
// transform pair for the autocorrelation, all in double precision.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

namespace zodi_engine::plans::analysis::msd::fft {

using zodi_core::ZResult;

// Transform plans and work buffers for series of one length, reused across
// series.
class MsdFft {
 public:
  // n frames per series; fails when the transform length cannot be formed.
  static ZResult<MsdFft> create(std::size_t n);

  // out[k - 1] = mean over origins of (x[i + k] - x[i])^2, k = 1 .. n - 1.
  // x must hold n values and out n - 1.
  void run(std::span<const double> x, std::span<double> out);
  // The same for two series at once, sharing each transform.
  void run_pair(std::span<const double> x, std::span<const double> y, std::span<double> out_x,
                std::span<double> out_y);
  // As run for a series with values absent: `presence` holds 1 where x
  // is present and 0 where it is not (x is not read there); out[k - 1] is
  // the sum of (x[i + k] - x[i])^2 over the origins i present at both ends
  // divided by all n - k origins, as run divides (the pairs not measured
  // are the caller's to count).
  void run_absent(std::span<const double> x, std::span<const double> presence, std::span<double> out);
  std::size_t n() const noexcept { return n_; }
  // The transforms, for other sums over series of the same length.
  spectra::RealSpectra& spectra() { return *spectra_; }

 private:
  explicit MsdFft(std::size_t n) : n_(n) {}
  // The second series' buffers, sized on first use.
  void open_second();
  void centre(std::span<const double> x, std::vector<double>& centred, std::vector<double>& prefix) const;
  void finish(const std::vector<double>& prefix, const std::vector<double>& autocorr, std::span<double> out) const;
  std::size_t n_ = 0;
  std::optional<spectra::RealSpectra> spectra_;
  std::vector<double> prefix_;
  std::vector<double> centred_;
  std::vector<double> power_;
  std::vector<double> autocorr_;
  std::vector<double> centred_b_, prefix_b_, power_b_, autocorr_b_;  // the second series of a pair
};

// The n - 1 values of one series (empty when n <= 1).
ZResult<std::vector<double>> msd_from_series(std::span<const float> x);

}  // namespace zodi_engine::plans::analysis::msd::fft
