// The device's nearest image on the host emulator, one pair a thread, so
// that what a thread does before its first pair shows: 200,000 points, each
// against one atom, in a frame of each cell (the cube and the dodecahedron,
// whose search needs no reduced basis; a sheared cell; a long reduced cell
// and a cube written through a skewed basis, which take the reduced basis).
// Nanoseconds a thread (best of `repeats`) of the minimum distance to
// points, imaged.
//
//   bench_device_reach [repeats]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"

namespace {

using zodi_gpu::cuda::Float4;

struct Cell {
  const char* name;
  std::array<double, 9> rows;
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

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<Cell> cells = {
      {"cube", {30, 0, 0, 0, 30, 0, 0, 0, 30}},
      {"dodecahedron", {52.0542, 0, 0, 0, 52.0542, 0, 26.0271, 26.0271, 36.8079}},
      {"sheared", {30, 0, 0, 24, 18, 0, 10, -9, 22}},
      {"long reduced", {180, 0, 0, 56.7, 703.2, 0, 87.6, -59.1, 56.4}},
      {"cube via 5a+b, 7a+3b+c", {30, 0, 0, 150, 30, 0, 210, 90, 30}},
  };
  constexpr std::size_t kPoints = 200000;
  zodi_gpu::testing::EmulatedGpu e;
  const std::uint32_t one[1] = {0};
  auto sel = e.ctx.selection(one, std::nullopt);
  if (!sel) return 1;
  const std::vector<Float4> atom = {{1.0f, 2.0f, 3.0f, 1.0f}};
  const std::vector<Float4> points = zodi_gpu::testing::random_positions(kPoints, 7, 60.0f);
  std::printf("%-26s %12s\n", "cell", "ns/thread");
  for (const Cell& c : cells) {
    double r[9];
    invert(c.rows.data(), r);
    std::vector<Float4> cell(3), inv(3);
    for (int k = 0; k < 3; ++k) {
      cell[k] = Float4{float(c.rows[3 * k]), float(c.rows[3 * k + 1]), float(c.rows[3 * k + 2]), k == 0 ? 2.0f : 0.0f};
      inv[k] = Float4{float(r[3 * k]), float(r[3 * k + 1]), float(r[3 * k + 2]), 0.0f};
    }
    double best = 1e30;
    for (int rep = 0; rep < repeats; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      auto out = e.ctx.min_distance_points(atom, 1, 1, *sel, points, cell, inv, true);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!out) return 1;
      best = std::min(best, s);
    }
    std::printf("%-26s %12.1f\n", c.name, best / kPoints * 1e9);
  }
  return 0;
}
