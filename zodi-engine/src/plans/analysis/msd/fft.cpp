#include "zodi-engine/src/plans/analysis/msd/fft.hpp"

#include <limits>
#include <new>
#include <utility>
#include <string>

#include <kiss_fft.h>

namespace zodi_engine::plans::analysis::msd::fft {

using zodi_core::ZodiError;

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

ZResult<MsdFft> MsdFft::create(std::size_t n) {
  MsdFft f;
  f.n_ = n;
  if (n <= 1) return f;
  // Smallest power of two not below 2n - 1; kissfft takes an int length.
  const std::size_t need = 2 * n - 1;
  std::size_t len = 1;
  while (len < need) {
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2)
      return vorn_support::Err(ZodiError::Unsupported("msd fft series of " + std::to_string(n) +
                                                      " frames is too long"));
    len *= 2;
  }
  f.len_ = len;
  f.fwd_ = kiss_fft_alloc(static_cast<int>(len), 0, nullptr, nullptr);
  f.inv_ = kiss_fft_alloc(static_cast<int>(len), 1, nullptr, nullptr);
  if (f.fwd_ == nullptr || f.inv_ == nullptr) throw std::bad_alloc();
  f.prefix_.assign(n + 1, 0.0);
  f.buf_a_.assign(2 * len, 0.0f);
  f.buf_b_.assign(2 * len, 0.0f);
  return f;
}

MsdFft::MsdFft(MsdFft&& o) noexcept
    : n_(o.n_),
      len_(o.len_),
      fwd_(std::exchange(o.fwd_, nullptr)),
      inv_(std::exchange(o.inv_, nullptr)),
      prefix_(std::move(o.prefix_)),
      buf_a_(std::move(o.buf_a_)),
      buf_b_(std::move(o.buf_b_)) {}

MsdFft::~MsdFft() {
  if (fwd_) kiss_fft_free(fwd_);
  if (inv_) kiss_fft_free(inv_);
}

void MsdFft::run(std::span<const float> x, std::span<double> out) {
  const std::size_t n = n_;
  if (n <= 1 || x.size() < n || out.size() + 1 < n) return;
  // The displacements do not change when the series is shifted; taking out
  // its mean keeps the single-precision transform from cancelling large
  // squares of positions far from the origin.
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += static_cast<double>(x[i]);
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < len_; ++i) {
    buf_a_[2 * i] = i < n ? static_cast<float>(static_cast<double>(x[i]) - mean) : 0.0f;
    buf_a_[2 * i + 1] = 0.0f;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(buf_a_[2 * i]);
    prefix_[i + 1] = prefix_[i] + v * v;
  }
  auto* a = reinterpret_cast<kiss_fft_cpx*>(buf_a_.data());
  auto* b = reinterpret_cast<kiss_fft_cpx*>(buf_b_.data());
  kiss_fft(fwd_, a, b);
  for (std::size_t i = 0; i < len_; ++i) {
    b[i].r = b[i].r * b[i].r + b[i].i * b[i].i;
    b[i].i = 0.0f;
  }
  kiss_fft(inv_, b, a);
  const double inv_len = 1.0 / static_cast<double>(len_);
  const double total = prefix_[n];
  for (std::size_t k = 1; k < n; ++k) {
    const double ak = static_cast<double>(a[k].r) * inv_len;
    out[k - 1] = (total - prefix_[k] + prefix_[n - k] - 2.0 * ak) / static_cast<double>(n - k);
  }
}

ZResult<std::vector<double>> msd_from_series(std::span<const float> x) {
  if (x.size() <= 1) return std::vector<double>{};
  auto f = VORN_TRY(MsdFft::create(x.size()));
  std::vector<double> out(x.size() - 1, 0.0);
  f.run(x, out);
  return out;
}

}  // namespace zodi_engine::plans::analysis::msd::fft
