#include "zodi-engine/src/plans/analysis/conductivity/fft.hpp"

#include <limits>
#include <new>
#include <string>

#include <kiss_fft.h>

#include "zodi-engine/src/plans/analysis/group/common.hpp"

namespace zodi_engine::plans::analysis::conductivity::fft {

using zodi_core::ZodiError;

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

namespace {

struct KissPlan {
  kiss_fft_state* p = nullptr;
  explicit KissPlan(int len, int inverse) : p(kiss_fft_alloc(len, inverse, nullptr, nullptr)) {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~KissPlan() { kiss_fft_free(p); }
  KissPlan(const KissPlan&) = delete;
  KissPlan& operator=(const KissPlan&) = delete;
};

}  // namespace

ZResult<std::vector<float>> xcorr_real(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  if (n == 0) return std::vector<float>{};
  if (b.size() < n) return vorn_support::Err(ZodiError::Mismatch("conductivity xcorr series lengths differ"));
  std::size_t len = 1;
  while (len < 2 * n) {
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2)
      return vorn_support::Err(
          ZodiError::Unsupported("conductivity fft series of " + std::to_string(n) + " frames is too long"));
    len *= 2;
  }
  KissPlan fwd(static_cast<int>(len), 0);
  KissPlan inv(static_cast<int>(len), 1);
  std::vector<kiss_fft_cpx> ba(len, kiss_fft_cpx{0.0f, 0.0f}), bb(len, kiss_fft_cpx{0.0f, 0.0f}), fa(len), fb(len);
  for (std::size_t i = 0; i < n; ++i) {
    ba[i].r = a[i];
    bb[i].r = b[i];
  }
  kiss_fft(fwd.p, ba.data(), fa.data());
  kiss_fft(fwd.p, bb.data(), fb.data());
  for (std::size_t i = 0; i < len; ++i) {
    const float re = fa[i].r * fb[i].r + fa[i].i * fb[i].i;
    const float im = fa[i].r * fb[i].i - fa[i].i * fb[i].r;
    fa[i].r = re;
    fa[i].i = im;
  }
  kiss_fft(inv.p, fa.data(), ba.data());
  const float inv_len = 1.0f / static_cast<float>(len);
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = ba[k].r * inv_len;
  return out;
}

ZResult<ConductivityFft> conductivity_fft(std::span<const float> series, std::size_t n_frames, std::size_t n_types,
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
  // keeps the single-precision transforms from cancelling the large products
  // of displacements far from the origin.
  std::vector<float> comp(ns * 3 * N);
  for (std::size_t s = 0; s < ns; ++s)
    for (std::size_t c = 0; c < 3; ++c) {
      double mean = 0.0;
      for (std::size_t j = 0; j < N; ++j) mean += static_cast<double>(series[(j * ns + s) * 3 + c]);
      mean /= static_cast<double>(N);
      for (std::size_t j = 0; j < N; ++j)
        comp[(s * 3 + c) * N + j] = static_cast<float>(static_cast<double>(series[(j * ns + s) * 3 + c]) - mean);
    }
  auto view = [&](std::size_t s, std::size_t c) { return std::span<const float>(comp.data() + (s * 3 + c) * N, N); };

  std::vector<double> prefix(N + 1);
  std::vector<double> q(r.lags.size());
  auto pair = [&](std::size_t a, std::size_t b) -> zodi_core::ZStatus {
    prefix[0] = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      const double d = static_cast<double>(view(a, 2)[i]) * view(b, 2)[i] +
                       (static_cast<double>(view(a, 1)[i]) * view(b, 1)[i] +
                        static_cast<double>(view(a, 0)[i]) * view(b, 0)[i]);
      prefix[i + 1] = prefix[i] + d;
    }
    std::array<std::vector<float>, 3> X, Y;
    for (std::size_t c = 0; c < 3; ++c) {
      X[c] = VORN_TRY(xcorr_real(view(a, c), view(b, c)));
      if (a != b) Y[c] = VORN_TRY(xcorr_real(view(b, c), view(a, c)));
    }
    const auto& Yr = a != b ? Y : X;
    for (std::size_t i = 0; i < r.lags.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>(r.lags[i]);
      const double xs = static_cast<double>(X[2][k]) + (static_cast<double>(X[1][k]) + static_cast<double>(X[0][k]));
      const double ys =
          static_cast<double>(Yr[2][k]) + (static_cast<double>(Yr[1][k]) + static_cast<double>(Yr[0][k]));
      q[i] = (prefix[N] - prefix[k]) + prefix[N - k] - xs - ys;
    }
    return {};
  };

  if (!transference) {
    VORN_TRY(pair(0, 0));
    for (std::size_t i = 0; i < r.lags.size(); ++i) r.sums[i] = q[i];
    return r;
  }
  for (std::size_t a = 0; a < n_types; ++a) {
    for (std::size_t b = a; b < n_types; ++b) {
      VORN_TRY(pair(a, b));
      for (std::size_t i = 0; i < r.lags.size(); ++i) {
        r.sums[i * nc + a * n_types + b] = q[i];
        r.sums[i * nc + b * n_types + a] = q[i];
      }
    }
  }
  VORN_TRY(pair(n_types, n_types));
  for (std::size_t i = 0; i < r.lags.size(); ++i) r.sums[i * nc + n_types * n_types] = q[i];
  return r;
}

}  // namespace zodi_engine::plans::analysis::conductivity::fft
