#include "zodi-engine/src/plans/analysis/rotacf/fft.hpp"

#include <limits>
#include <new>

#include <kiss_fft.h>

namespace zodi_engine::plans::analysis::rotacf::fft {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));

std::vector<float> autocorr_real(std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  std::size_t len = 1;
  while (len < 2 * n) {
    // kissfft takes an int length; such a series would not fit in memory anyway.
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max()) / 2) throw std::bad_alloc();
    len *= 2;
  }
  kiss_fft_cfg fwd = kiss_fft_alloc(static_cast<int>(len), 0, nullptr, nullptr);
  kiss_fft_cfg inv = kiss_fft_alloc(static_cast<int>(len), 1, nullptr, nullptr);
  if (fwd == nullptr || inv == nullptr) {
    if (fwd) kiss_fft_free(fwd);
    if (inv) kiss_fft_free(inv);
    throw std::bad_alloc();
  }
  std::vector<kiss_fft_cpx> a(len), b(len);
  for (std::size_t i = 0; i < len; ++i) a[i] = {i < n ? x[i] : 0.0f, 0.0f};
  kiss_fft(fwd, a.data(), b.data());
  for (auto& c : b) c = {c.r * c.r + c.i * c.i, 0.0f};
  kiss_fft(inv, b.data(), a.data());
  const float scale = 1.0f / static_cast<float>(len);
  for (std::size_t k = 0; k < n; ++k) out[k] = a[k].r * scale;
  kiss_fft_free(fwd);
  kiss_fft_free(inv);
  return out;
}

}  // namespace zodi_engine::plans::analysis::rotacf::fft
