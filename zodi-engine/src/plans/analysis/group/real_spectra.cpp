#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

// KissFFT's C++ template: the transforms in double precision.
#include <kissfft.hh>

namespace zodi_engine::plans::analysis::spectra {

using zodi_core::ZodiError;

struct RealSpectra::Plans {
  kissfft<double> fwd;
  kissfft<double> inv;
};

ZResult<RealSpectra> RealSpectra::create(std::size_t n) {
  RealSpectra s;
  s.n_ = n;
  std::size_t len = 2;
  while (len < 2 * n) {
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2)
      return vorn_support::Err(
          ZodiError::Unsupported("series of " + std::to_string(n) + " frames is too long for one transform"));
    len *= 2;
  }
  s.len_ = len;
  s.plans_ = std::make_unique<Plans>(Plans{kissfft<double>(len, false), kissfft<double>(len, true)});
  s.in_.assign(len, {0.0, 0.0});
  s.out_.assign(len, {0.0, 0.0});
  return s;
}

RealSpectra::RealSpectra(RealSpectra&& o) noexcept
    : n_(o.n_), len_(o.len_), plans_(std::move(o.plans_)), in_(std::move(o.in_)), out_(std::move(o.out_)) {}

RealSpectra::~RealSpectra() = default;

template <class T>
void RealSpectra::forward(std::span<const T> a, std::span<const T> b) {
  const std::size_t n = std::min(n_, a.size());
  const std::size_t nb = std::min(n_, b.size());
  std::fill(in_.begin(), in_.end(), std::complex<double>(0.0, 0.0));
  for (std::size_t i = 0; i < n; ++i) in_[i].real(static_cast<double>(a[i]));
  for (std::size_t i = 0; i < nb; ++i) in_[i].imag(static_cast<double>(b[i]));
  plans_->fwd.transform(in_.data(), out_.data());
}

namespace {

// With z = a + i b transformed to Z: A_k = (Z_k + conj Z_{L-k}) / 2 and
// B_k = (Z_k - conj Z_{L-k}) / 2i; these return 2 A_k and 2i B_k.
struct Halves {
  double ar, ai, br, bi;
};
inline Halves halves(const std::complex<double>& zk, const std::complex<double>& zm) {
  return {zk.real() + zm.real(), zk.imag() - zm.imag(), zk.real() - zm.real(), zk.imag() + zm.imag()};
}

}  // namespace

template <class T>
void RealSpectra::power_pair(std::span<const T> a, std::span<const T> b, double wa, std::span<double> pa, double wb,
                             std::span<double> pb) {
  forward(a, b);
  const std::size_t h = bins();
  const bool want_b = !pb.empty() && !b.empty();
  for (std::size_t k = 0; k < h; ++k) {
    const Halves x = halves(out_[k], out_[(len_ - k) % len_]);
    pa[k] += wa * 0.25 * (x.ar * x.ar + x.ai * x.ai);
    if (want_b) pb[k] += wb * 0.25 * (x.br * x.br + x.bi * x.bi);
  }
}

void RealSpectra::add_power_pair(std::span<const float> a, std::span<const float> b, double wa, std::span<double> pa,
                                 double wb, std::span<double> pb) {
  power_pair(a, b, wa, pa, wb, pb);
}

void RealSpectra::add_power_pair(std::span<const double> a, std::span<const double> b, double wa,
                                 std::span<double> pa, double wb, std::span<double> pb) {
  power_pair(a, b, wa, pa, wb, pb);
}

void RealSpectra::add_cross(std::span<const double> a, std::span<const double> b, double w, std::span<double> p) {
  forward(a, b);
  const std::size_t h = bins();
  for (std::size_t k = 0; k < h; ++k) {
    const Halves x = halves(out_[k], out_[(len_ - k) % len_]);
    // 2 Re(conj(A) B) from 2A = ar + i ai and 2iB = br + i bi, B = (bi - i br) / 2.
    p[k] += w * 0.5 * (x.ar * x.bi - x.ai * x.br);
  }
}

void RealSpectra::autocorr_pair(std::span<const double> p, std::span<const double> q, std::span<double> out_p,
                                std::span<double> out_q) {
  // Both spectra are real and even, so their inverses are real: one inverse
  // of p + i q gives p's as the real part and q's as the imaginary part.
  const std::size_t h = bins();
  for (std::size_t k = 0; k < len_; ++k) {
    const std::size_t j = k < h ? k : len_ - k;
    in_[k] = {p[j], q.empty() ? 0.0 : q[j]};
  }
  plans_->inv.transform(in_.data(), out_.data());
  const double inv_len = 1.0 / static_cast<double>(len_);
  for (std::size_t k = 0; k < n_ && k < out_p.size(); ++k) out_p[k] = out_[k].real() * inv_len;
  for (std::size_t k = 0; k < n_ && k < out_q.size(); ++k) out_q[k] = out_[k].imag() * inv_len;
}

}  // namespace zodi_engine::plans::analysis::spectra
