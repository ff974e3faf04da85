#pragma once
// Autocorrelation sums of real series by the Wiener-Khinchin route, with
// the transforms planned once for a series length: two real series share one
// complex forward transform (one as the real part, one as the imaginary), and
// two power spectra share one inverse. Power spectra are linear in what they
// are summed over, so a caller can add the spectra of many series (weighted
// as it pleases) and invert the sum once. Transforms and sums are in double
// precision: positions far from the origin keep their short-lag differences.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"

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
  void add_power_pair(std::span<const double> a, std::span<const double> b, double wa, std::span<double> pa,
                      double wb, std::span<double> pb);
  // The cross spectrum 2 Re(conj(A_k) B_k) of the series a and b (n values
  // each), k = 0 .. bins() - 1, added to p times w: its inverse is the sum
  // over t of a_t b_{t + k} + b_t a_{t + k}.
  void add_cross(std::span<const double> a, std::span<const double> b, double w, std::span<double> p);
  // The raw sums out[k] = sum over t of x_t x_{t + k}, k = 0 .. n - 1, of the
  // series whose (summed) power spectra are p and q (bins() values each; q
  // may be empty).
  void autocorr_pair(std::span<const double> p, std::span<const double> q, std::span<double> out_p,
                     std::span<double> out_q);

 private:
  struct Plans;
  RealSpectra() = default;
  template <class T>
  void forward(std::span<const T> a, std::span<const T> b);
  template <class T>
  void power_pair(std::span<const T> a, std::span<const T> b, double wa, std::span<double> pa, double wb,
                  std::span<double> pb);
  std::size_t n_ = 0;
  std::size_t len_ = 0;
  std::unique_ptr<Plans> plans_;
  std::vector<std::complex<double>> in_;
  std::vector<std::complex<double>> out_;
};

}  // namespace zodi_engine::plans::analysis::spectra
