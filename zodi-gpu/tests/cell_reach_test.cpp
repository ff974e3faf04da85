// The reach rows of a frame's cell, made on the host for the device's
// nearest-image search, against brute force over the lattice: the heights,
// the reach of the rounded image, and in a cell too skewed for a few cell
// vectors a reduced basis (an obtuse superbase of the same lattice, its
// shortest relevant vector the lattice's shortest). Cells without a volume
// or with entries that are not finite keep the rounded image.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/cell_reach.hpp"

using zodi_gpu::cuda::cell_reach;
using zodi_gpu::cuda::Float4;
using zodi_gpu::cuda::ReachRows;

namespace {

using M3 = std::array<double, 9>;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross(const double* a, const double* b, double* o) {
  o[0] = a[1] * b[2] - a[2] * b[1];
  o[1] = a[2] * b[0] - a[0] * b[2];
  o[2] = a[0] * b[1] - a[1] * b[0];
}

// The cell's heights (distances between opposite faces) and its shortest
// lattice vector, by trying every combination that can be that short.
struct Lattice {
  M3 h{};
  std::array<double, 3> height{};
  double shortest = 0.0;

  explicit Lattice(const M3& rows) : h(rows) {
    double u[3], v[3], w[3];
    cross(&h[3], &h[6], u);
    cross(&h[6], &h[0], v);
    cross(&h[0], &h[3], w);
    const double vol = std::fabs(dot(&h[0], u));
    height = {vol / std::sqrt(dot(u, u)), vol / std::sqrt(dot(v, v)), vol / std::sqrt(dot(w, w))};
    double best = std::sqrt(std::min({dot(&h[0], &h[0]), dot(&h[3], &h[3]), dot(&h[6], &h[6])}));
    // A vector of length at most `best` has |n_k| <= best / height_k.
    const int n0 = int(best / height[0]) + 1, n1 = int(best / height[1]) + 1, n2 = int(best / height[2]) + 1;
    for (int i = -n0; i <= n0; ++i)
      for (int j = -n1; j <= n1; ++j)
        for (int k = -n2; k <= n2; ++k) {
          if (i == 0 && j == 0 && k == 0) continue;
          double l[3];
          for (int x = 0; x < 3; ++x) l[x] = i * h[x] + j * h[3 + x] + k * h[6 + x];
          best = std::min(best, std::sqrt(dot(l, l)));
        }
    shortest = best;
  }
};

ReachRows reach_of(const M3& h) {
  return cell_reach(Float4{float(h[0]), float(h[1]), float(h[2]), 2.0f},
                    Float4{float(h[3]), float(h[4]), float(h[5]), 0.0f},
                    Float4{float(h[6]), float(h[7]), float(h[8]), 0.0f});
}

M3 as_float(const M3& h) {
  M3 f{};
  for (int k = 0; k < 9; ++k) f[k] = static_cast<float>(h[k]);
  return f;
}

bool is_whole(double v) { return std::fabs(v - std::round(v)) < 1e-3; }

}  // namespace

TEST(CellReach, SkewedCellsAgainstTheLattice) {
  struct Case {
    std::string name;
    M3 rows;
    int reduced;  // -1: either
  };
  const std::vector<Case> cases = {
      {"rhombic dodecahedron", {52.0542, 0, 0, 0, 52.0542, 0, 26.0271, 26.0271, 36.8079}, 0},
      {"truncated octahedron", {30, 0, 0, 10, 28.284271, 0, -10, 14.142136, 24.494897}, 0},
      {"sheared", {30, 0, 0, 24, 18, 0, 10, -9, 22}, -1},
      {"long reduced", {180, 0, 0, 56.7, 703.2, 0, 87.6, -59.1, 56.4}, 1},
      {"long", {58.0, 0, 0, 18.3, 226.6, 0, 28.2, -19.0, 18.2}, 1},
      {"short tilted c", {73.7, 0, 0, 0, 73.7, 0, 33.5, 26.8, 44.0}, -1},
      {"cube through a + b, a + b + c", {30, 0, 0, 30, 30, 0, 30, 30, 30}, -1},
      {"cube through 5a + b, 7a + 3b + c", {30, 0, 0, 150, 30, 0, 210, 90, 30}, 1},
      {"thin in two of its heights", {40, 0, 0, 39.5, 4, 0, 20, 30, 5}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const M3 h = as_float(c.rows);  // the rows as the device holds them
    const Lattice lat(h);
    const ReachRows r = reach_of(h);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((&r[0].x)[k], 1.0 / lat.height[k], 1e-5 / lat.height[k]);
    const double least = std::min({lat.height[0], lat.height[1], lat.height[2]});
    EXPECT_NEAR(r[1].x, 0.25 * least * least, 2e-4 * least * least);
    // The rounded image is the nearest up to half the shortest lattice
    // vector: the reach never passes it, and never falls below what the
    // heights alone give.
    const double quarter = 0.25 * lat.shortest * lat.shortest;
    EXPECT_LE(r[0].w, quarter * (1 + 1e-6));
    EXPECT_GE(r[0].w, 0.25 * std::min(least, lat.shortest) * std::min(least, lat.shortest) * (1 - 2e-4));
    if (c.reduced >= 0) {
      EXPECT_EQ(r[1].y, float(c.reduced));
    }
    if (r[1].y == 0.0f) {
      EXPECT_EQ(r[1].z, 0.0f);
      continue;
    }
    EXPECT_EQ(r[1].z, 7.0f);
    // w: whole numbers, the inverse of the basis's coefficients over the
    // cell rows (so also whole numbers, of determinant +-1).
    double coef[3][3];
    for (int b = 0; b < 3; ++b) {
      const double p[3] = {r[5 + b].x, r[5 + b].y, r[5 + b].z};
      // Its coefficients over the cell rows: p H^-1.
      const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                         h[2] * (h[3] * h[7] - h[4] * h[6]);
      const M3 inv = {(h[4] * h[8] - h[5] * h[7]) / det,  -(h[1] * h[8] - h[2] * h[7]) / det,
                      (h[1] * h[5] - h[2] * h[4]) / det,  -(h[3] * h[8] - h[5] * h[6]) / det,
                      (h[0] * h[8] - h[2] * h[6]) / det,  -(h[0] * h[5] - h[2] * h[3]) / det,
                      (h[3] * h[7] - h[4] * h[6]) / det,  -(h[0] * h[7] - h[1] * h[6]) / det,
                      (h[0] * h[4] - h[1] * h[3]) / det};
      for (int k = 0; k < 3; ++k) coef[b][k] = p[0] * inv[k] + p[1] * inv[3 + k] + p[2] * inv[6 + k];
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(is_whole(coef[b][k])) << coef[b][k];
    }
    for (int i = 0; i < 3; ++i) {
      const double w[3] = {r[2 + i].x, r[2 + i].y, r[2 + i].z};
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(is_whole(w[k]));
        double e = 0.0;  // (w coef)[i][k]
        for (int m = 0; m < 3; ++m) e += w[m] * std::round(coef[m][k]);
        EXPECT_EQ(e, i == k ? 1.0 : 0.0);
      }
    }
    // An obtuse superbase b0 + b1 + b2 + b3 = 0, the other relevant
    // vectors its sums, each with half its squared length.
    double b[4][3];
    for (int i = 0; i < 3; ++i) b[i][0] = r[5 + i].x, b[i][1] = r[5 + i].y, b[i][2] = r[5 + i].z;
    for (int x = 0; x < 3; ++x) b[3][x] = -(b[0][x] + b[1][x] + b[2][x]);
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        EXPECT_LE(dot(b[i], b[j]), 1e-4 * std::sqrt(dot(b[i], b[i]) * dot(b[j], b[j]))) << i << " " << j;
    const int sums[7][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    double least_rel = std::numeric_limits<double>::infinity();
    for (int j = 0; j < 7; ++j) {
      double v[3];
      for (int x = 0; x < 3; ++x) v[x] = sums[j][0] * b[0][x] + sums[j][1] * b[1][x] + sums[j][2] * b[2][x];
      const double got[3] = {r[5 + j].x, r[5 + j].y, r[5 + j].z};
      for (int x = 0; x < 3; ++x) EXPECT_NEAR(got[x], v[x], 1e-5 * std::sqrt(dot(v, v)));
      EXPECT_NEAR(r[5 + j].w, 0.5 * dot(v, v), 2e-5 * dot(v, v));
      least_rel = std::min(least_rel, std::sqrt(dot(v, v)));
    }
    EXPECT_NEAR(least_rel, lat.shortest, 1e-5 * lat.shortest);
  }
}

TEST(CellReach, CellsThatKeepTheRoundedImage) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::string, M3>> cases = {
      {"cube", {30, 0, 0, 0, 30, 0, 0, 0, 30}},
      {"no cell", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"flat (c = a + b)", {30, 0, 0, 10, 28, 0, 40, 28, 0}},
      {"two equal rows", {30, 0, 0, 10, 28, 5, 10, 28, 5}},
      {"not a number", {30, 0, 0, 10, nan, 0, 0, 5, 30}},
      {"infinite", {30, 0, 0, 10, 28, 0, inf, 5, 30}},
  };
  for (const auto& [name, h] : cases) {
    SCOPED_TRACE(name);
    const ReachRows r = reach_of(h);
    EXPECT_EQ(r[0].x, 0.0f);
    EXPECT_EQ(r[0].y, 0.0f);
    EXPECT_EQ(r[0].z, 0.0f);
    EXPECT_EQ(r[0].w, 3.0e38f);
    EXPECT_EQ(r[1].x, 3.0e38f);
    EXPECT_EQ(r[1].y, 0.0f);
    EXPECT_EQ(r[1].z, 0.0f);
  }
  // Entries far apart in size, and huge ones, end in bounded work whatever
  // they give.
  for (const M3& h : {M3{1e-30, 0, 0, 1e30, 1e-30, 0, 1e30, 1e30, 1e-30},
                      M3{3e37, 0, 0, 2e37, 3e37, 0, 1e37, 1e37, 3e37}, M3{1, 0, 0, 1e6, 1e-6, 0, 3e5, 7e5, 1e-3}}) {
    const ReachRows r = reach_of(h);
    EXPECT_TRUE(r[1].y == 0.0f || r[1].y == 1.0f);
  }
}
