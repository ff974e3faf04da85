// The device's ion-pair frame tables on the host emulator: 1,000 cations and
// 1,000 anions at an ionic liquid's density (6 ions a nm^3, 333,000 A^3) in
// a frame of each cell of that volume (the cube as edges and as a triclinic
// cell, the dodecahedron, a sheared cell, a thin sheared slab, the long
// reduced cell scaled down), every ion moved by its own lattice vectors, at
// a pair radius of 6 A (below half of every cell's least height: the
// rounded image serves) and 12 A (past half the least height of the thin
// and the long cells, whose ions then need the search past it).
// Milliseconds a frame (best of `repeats`, 8 frames a run; the emulator
// runs every launch twice), and a sum over the lag counts (each times its
// lag + 1) that the tables decide.
//
//   bench_ion_pair_frame [repeats]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"

namespace {

using zodi_gpu::cuda::Float4;

struct Cell {
  const char* name;
  std::array<double, 9> rows;
  bool edges;  // the cube given by its edges alone
};

void invert(const double* h, double* r) {
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  r[0] = (h[4] * h[8] - h[5] * h[7]) / det;
  r[1] = -(h[1] * h[8] - h[2] * h[7]) / det;
  r[2] = (h[1] * h[5] - h[2] * h[4]) / det;
  r[3] = -(h[3] * h[8] - h[5] * h[6]) / det;
  r[4] = (h[0] * h[8] - h[2] * h[6]) / det;
  r[5] = -(h[0] * h[5] - h[2] * h[3]) / det;
  r[6] = (h[3] * h[7] - h[4] * h[6]) / det;
  r[7] = -(h[0] * h[7] - h[1] * h[6]) / det;
  r[8] = (h[0] * h[4] - h[1] * h[3]) / det;
}

// The rows scaled to the volume v.
std::array<double, 9> scaled(std::array<double, 9> h, double v) {
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  const double s = std::cbrt(v / std::fabs(det));
  for (double& x : h) x *= s;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr double kVolume = 333000.0;
  constexpr std::size_t kCat = 1000, kAni = 1000, kGroups = kCat + kAni, kFrames = 8;
  const std::vector<Cell> cells = {
      {"cube (edges)", scaled({1, 0, 0, 0, 1, 0, 0, 0, 1}, kVolume), true},
      {"cube (triclinic)", scaled({1, 0, 0, 0, 1, 0, 0, 0, 1}, kVolume), false},
      {"dodecahedron", scaled({1, 0, 0, 0, 1, 0, 0.5, 0.5, 0.7071067811865476}, kVolume), false},
      {"sheared", scaled({30, 0, 0, 24, 18, 0, 10, -9, 22}, kVolume), false},
      {"thin sheared", scaled({120, 0, 0, 40, 130, 0, 25, -20, 21}, kVolume), false},
      {"long reduced", scaled({180, 0, 0, 56.7, 703.2, 0, 87.6, -59.1, 56.4}, kVolume), false},
  };
  std::vector<std::uint32_t> cat(kCat), ani(kAni);
  for (std::size_t k = 0; k < kCat; ++k) cat[k] = static_cast<std::uint32_t>(2 * k);
  for (std::size_t k = 0; k < kAni; ++k) ani[k] = static_cast<std::uint32_t>(2 * k + 1);
  zodi_gpu::testing::EmulatedGpu e;
  std::printf("%-18s %8s %12s %12s\n", "cell", "radius", "ms/frame", "lag sum");
  for (const Cell& c : cells) {
    double r[9];
    invert(c.rows.data(), r);
    std::vector<float> com(3 * kGroups * kFrames), box(3 * kFrames, 0.0f);
    std::vector<Float4> rows;
    zodi_gpu::testing::UnitDraw draw{11u};
    for (std::size_t f = 0; f < kFrames; ++f) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        double s[3];
        for (double& x : s) x = draw.next() + 0.5 + std::round(2.0 * draw.next());
        for (int k = 0; k < 3; ++k)
          com[3 * (f * kGroups + g) + k] = float(s[0] * c.rows[k] + s[1] * c.rows[3 + k] + s[2] * c.rows[6 + k]);
      }
      if (c.edges) {
        for (int k = 0; k < 3; ++k) box[3 * f + k] = float(c.rows[4 * k]);
        for (int k = 0; k < 6; ++k) rows.push_back(Float4{0, 0, 0, 0});
      } else {
        for (int k = 0; k < 3; ++k)
          rows.push_back(Float4{float(c.rows[3 * k]), float(c.rows[3 * k + 1]), float(c.rows[3 * k + 2]),
                                k == 0 ? 2.0f : 0.0f});
        for (int k = 0; k < 3; ++k)
          rows.push_back(Float4{float(r[3 * k]), float(r[3 * k + 1]), float(r[3 * k + 2]), 0.0f});
      }
    }
    for (const float radius : {6.0f, 12.0f}) {
      double best = 1e30;
      std::uint64_t pairs = 0;
      for (int rep = 0; rep < repeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = e.ctx.ion_pair_correlations(com, box, radius, radius, cat, ani, kGroups, kFrames, 10, rows);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!out) {
          std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
          return 1;
        }
        best = std::min(best, s);
        pairs = 0;
        for (const auto* v : {&out->cat_pair, &out->ani_pair, &out->cat_cluster, &out->ani_cluster})
          for (std::size_t lag = 0; lag < v->size(); ++lag) pairs += (*v)[lag] * (lag + 1);
      }
      std::printf("%-18s %8.1f %12.2f %12llu\n", c.name, radius, best / kFrames * 1e3,
                  static_cast<unsigned long long>(pairs));
    }
  }
  return 0;
}
