#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <kiss_fft.h>

namespace zodi_engine::plans::analysis::spectra {

using zodi_core::ZodiError;

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

ZResult<RealSpectra> RealSpectra::create(std::size_t n) {
  RealSpectra s;
  s.n_ = n;
  std::size_t len = 2;
  while (len < 2 * n) {
    // kissfft takes an int length.
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2)
      return vorn_support::Err(
          ZodiError::Unsupported("series of " + std::to_string(n) + " frames is too long for one transform"));
    len *= 2;
  }
  s.len_ = len;
  s.fwd_ = kiss_fft_alloc(static_cast<int>(len), 0, nullptr, nullptr);
  s.inv_ = kiss_fft_alloc(static_cast<int>(len), 1, nullptr, nullptr);
  if (s.fwd_ == nullptr || s.inv_ == nullptr) throw std::bad_alloc();
  s.in_.assign(2 * len, 0.0f);
  s.out_.assign(2 * len, 0.0f);
  return s;
}

RealSpectra::RealSpectra(RealSpectra&& o) noexcept
    : n_(o.n_),
      len_(o.len_),
      fwd_(std::exchange(o.fwd_, nullptr)),
      inv_(std::exchange(o.inv_, nullptr)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)) {}

RealSpectra::~RealSpectra() {
  if (fwd_) kiss_fft_free(fwd_);
  if (inv_) kiss_fft_free(inv_);
}

void RealSpectra::add_power_pair(std::span<const float> a, std::span<const float> b, double wa, std::span<double> pa,
                                 double wb, std::span<double> pb) {
  const std::size_t n = std::min(n_, a.size());
  const std::size_t nb = std::min(n_, b.size());
  std::fill(in_.begin(), in_.end(), 0.0f);
  for (std::size_t i = 0; i < n; ++i) in_[2 * i] = a[i];
  for (std::size_t i = 0; i < nb; ++i) in_[2 * i + 1] = b[i];
  auto* z = reinterpret_cast<const kiss_fft_cpx*>(out_.data());
  kiss_fft(fwd_, reinterpret_cast<const kiss_fft_cpx*>(in_.data()), reinterpret_cast<kiss_fft_cpx*>(out_.data()));
  // With z = a + i b: A_k = (Z_k + conj Z_{L-k}) / 2, B_k = (Z_k - conj Z_{L-k}) / 2i.
  const std::size_t h = bins();
  const bool want_b = !pb.empty() && nb > 0;
  for (std::size_t k = 0; k < h; ++k) {
    const kiss_fft_cpx zk = z[k];
    const kiss_fft_cpx zm = z[(len_ - k) % len_];
    const double ar = static_cast<double>(zk.r) + zm.r, ai = static_cast<double>(zk.i) - zm.i;
    pa[k] += wa * 0.25 * (ar * ar + ai * ai);
    if (want_b) {
      const double br = static_cast<double>(zk.r) - zm.r, bi = static_cast<double>(zk.i) + zm.i;
      pb[k] += wb * 0.25 * (br * br + bi * bi);
    }
  }
}

void RealSpectra::autocorr_pair(std::span<const double> p, std::span<const double> q, std::span<double> out_p,
                                std::span<double> out_q) {
  // Both spectra are real and even, so their inverses are real: one inverse
  // of p + i q gives p's as the real part and q's as the imaginary part.
  const std::size_t h = bins();
  for (std::size_t k = 0; k < len_; ++k) {
    const std::size_t j = k < h ? k : len_ - k;
    in_[2 * k] = static_cast<float>(p[j]);
    in_[2 * k + 1] = q.empty() ? 0.0f : static_cast<float>(q[j]);
  }
  kiss_fft(inv_, reinterpret_cast<const kiss_fft_cpx*>(in_.data()), reinterpret_cast<kiss_fft_cpx*>(out_.data()));
  const double inv_len = 1.0 / static_cast<double>(len_);
  for (std::size_t k = 0; k < n_ && k < out_p.size(); ++k) out_p[k] = static_cast<double>(out_[2 * k]) * inv_len;
  for (std::size_t k = 0; k < n_ && k < out_q.size(); ++k)
    out_q[k] = static_cast<double>(out_[2 * k + 1]) * inv_len;
}

}  // namespace zodi_engine::plans::analysis::spectra
