// Nanoseconds per nearest image (FrameImage::apply) of differences spread
// over a few cells, in a cube, villin's rhombic dodecahedron, a truncated
// octahedron and a long reduced cell; and how many of them are off the
// nearest by more than rounding, against every lattice vector that can give
// a nearer image (the brute force itself untimed).
//
//   bench_image_search [differences] [repeats] [images.bin]
//
// With a third argument the images of the cells other than the long one are
// written there (raw doubles), to compare two builds byte for byte.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::neighbors::FrameImage;

struct Case {
  const char* name;
  CellBox box;
};

// The least |d + m H| for d a rounded image (fractional coordinates within
// 1/2 of 0) and every m that can give an image no longer than `within`:
// its fractional coordinate k is within within / h_k of 0, h_k the height
// across cell vector k.
double brute_nearest(const double* d, const std::array<double, 9>& h, double within) {
  std::array<int, 3> reach{};
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t u = 3 * ((k + 1) % 3), w = 3 * ((k + 2) % 3);
    const double cx = h[u + 1] * h[w + 2] - h[u + 2] * h[w + 1], cy = h[u + 2] * h[w] - h[u] * h[w + 2],
                 cz = h[u] * h[w + 1] - h[u + 1] * h[w];
    reach[k] = static_cast<int>(std::ceil(0.5 + 1.001 * within * std::sqrt(cx * cx + cy * cy + cz * cz) / std::fabs(det)));
  }
  double best = std::numeric_limits<double>::infinity();
  for (int i = -reach[0]; i <= reach[0]; ++i)
    for (int j = -reach[1]; j <= reach[1]; ++j)
      for (int k = -reach[2]; k <= reach[2]; ++k) {
        double l2 = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
          const double x = d[c] + i * h[c] + j * h[3 + c] + k * h[6 + c];
          l2 += x * x;
        }
        best = std::min(best, l2);
      }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  std::FILE* dump = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
  const float s2 = std::sqrt(2.0f), s6 = std::sqrt(6.0f);
  const float d = 52.0542f;
  const std::vector<Case> cases = {
      {"cube 51 A", CellBox::Orthorhombic(51, 51, 51)},
      {"dodecahedron 52 A", CellBox::Triclinic({d, 0, 0, 0, d, 0, d / 2, d / 2, d * s2 / 2})},
      {"truncated octahedron 30 A", CellBox::Triclinic({30, 0, 0, 10, 20 * s2, 0, -10, 10 * s2, 10 * s6})},
      {"long reduced cell", CellBox::Triclinic({180, 0, 0, 56.7f, 703.2f, 0, 87.6f, -59.1f, 56.4f})},
  };
  for (const Case& c : cases) {
    const FrameImage image = FrameImage::of(c.box).value();
    const auto m = c.box.as_matrix();
    std::array<double, 9> h{};
    for (std::size_t k = 0; k < 9; ++k) h[k] = m[k];
    auto rng = vorn_support::rng::ChaCha12::from_seed(7);
    std::vector<double> xs(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      double f[3];
      for (double& v : f) v = 3.0 * rng.standard_f64() - 1.5;
      for (std::size_t k = 0; k < 3; ++k) xs[3 * i + k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
    }
    double best_ns = std::numeric_limits<double>::infinity(), sum = 0.0;
    std::vector<double> w;
    for (int r = 0; r < repeats; ++r) {
      w = xs;
      const auto t0 = std::chrono::steady_clock::now();
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += image.apply(&w[3 * i]);
      const auto t1 = std::chrono::steady_clock::now();
      sum = acc;
      best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n));
    }
    if (dump && c.name[0] != 'l') std::fwrite(w.data(), sizeof(double), w.size(), dump);
    // Off the nearest: brute force over a wide box of one lattice basis.
    const std::size_t checked = std::min<std::size_t>(n, 20000);
    std::size_t off = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < checked; ++i) {
      double w[3] = {xs[3 * i], xs[3 * i + 1], xs[3 * i + 2]};
      const double got = std::sqrt(image.apply(w));
      double r[3] = {xs[3 * i], xs[3 * i + 1], xs[3 * i + 2]}, s[3];
      image.rounded2(r, s);
      const double want = std::sqrt(brute_nearest(r, h, got));
      if (got > want * (1 + 1e-9) + 1e-9) {
        ++off;
        worst = std::max(worst, got - want);
      }
    }
    std::printf("%-28s %8.2f ns/image   off nearest %zu of %zu (worst %.3f A)   [%g]\n", c.name, best_ns, off,
                checked, worst, sum);
  }
  if (dump) std::fclose(dump);
  return 0;
}
