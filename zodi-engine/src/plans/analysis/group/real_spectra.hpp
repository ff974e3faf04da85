#pragma once
// Autocorrelation sums of real series by the Wiener-Khinchin route, with
// the transforms planned once for a series length: two real series share one
// complex forward transform (one as the real part, one as the imaginary), and
// two power spectra share one inverse. Power spectra are linear in what they
// are summed over, so a caller can add the spectra of many series (weighted
// as it pleases) and invert the sum once.
#include <cstddef>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"

struct kiss_fft_state;

namespace zodi_engine::plans::analysis::spectra {

using zodi_core::ZResult;

class RealSpectra {
 public:
  // Series of n values; the transforms are L long, the smallest power of
  // two of at least 2n (so that no lag wraps around).
  static ZResult<RealSpectra> create(std::size_t n);
  RealSpectra(RealSpectra&& other) noexcept;
  RealSpectra& operator=(RealSpectra&&) = delete;
  RealSpectra(const RealSpectra&) = delete;
  ~RealSpectra();

  std::size_t n() const noexcept { return n_; }
  // Entries of a power spectrum: L / 2 + 1 (the rest mirror them).
  std::size_t bins() const noexcept { return len_ / 2 + 1; }

  // |A_k|^2 and |B_k|^2 of the series a and b (n values each; b may be
  // empty, read as zeros), k = 0 .. bins() - 1, added to pa and pb times
  // wa and wb.
  void add_power_pair(std::span<const float> a, std::span<const float> b, double wa, std::span<double> pa,
                      double wb, std::span<double> pb);
  // The raw sums out[k] = sum over t of x_t x_{t + k}, k = 0 .. n - 1, of the
  // series whose (summed) power spectra are p and q (bins() values each; q
  // may be empty).
  void autocorr_pair(std::span<const double> p, std::span<const double> q, std::span<double> out_p,
                     std::span<double> out_q);

 private:
  RealSpectra() = default;
  std::size_t n_ = 0;
  std::size_t len_ = 0;
  kiss_fft_state* fwd_ = nullptr;
  kiss_fft_state* inv_ = nullptr;
  std::vector<float> in_;   // interleaved complex, len_ values
  std::vector<float> out_;
};

}  // namespace zodi_engine::plans::analysis::spectra
