#pragma once
// One-coordinate mean-square displacement over all time origins by the
// Wiener-Khinchin route: prefix sums of squares and one forward/backward
// transform pair for the autocorrelation.
#include <cstddef>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"

struct kiss_fft_state;

namespace zodi_engine::plans::analysis::msd::fft {

using zodi_core::ZResult;

// Transform plans and work buffers for series of one length, reused across
// series.
class MsdFft {
 public:
  // n frames per series; fails when the transform length cannot be formed.
  static ZResult<MsdFft> create(std::size_t n);
  MsdFft(MsdFft&& other) noexcept;
  MsdFft& operator=(MsdFft&&) = delete;
  MsdFft(const MsdFft&) = delete;
  ~MsdFft();

  // out[k - 1] = mean over origins of (x[i + k] - x[i])^2, k = 1 .. n - 1.
  // x must hold n values and out n - 1.
  void run(std::span<const float> x, std::span<double> out);
  std::size_t n() const noexcept { return n_; }

 private:
  MsdFft() = default;
  std::size_t n_ = 0;
  std::size_t len_ = 0;
  kiss_fft_state* fwd_ = nullptr;
  kiss_fft_state* inv_ = nullptr;
  std::vector<double> prefix_;
  std::vector<float> buf_a_;  // interleaved complex, len_ values
  std::vector<float> buf_b_;
};

// The n - 1 values of one series (empty when n <= 1).
ZResult<std::vector<double>> msd_from_series(std::span<const float> x);

}  // namespace zodi_engine::plans::analysis::msd::fft
