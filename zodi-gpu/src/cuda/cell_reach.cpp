#include "zodi-gpu/src/cuda/cell_reach.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace zodi_gpu::cuda {

namespace {

struct Vec {
  float x, y, z;
};

// A lattice vector from its integer coefficients over the cell rows.
Vec lattice_vector(const int* u, const Float4& c0, const Float4& c1, const Float4& c2) {
  const float i = static_cast<float>(u[0]), j = static_cast<float>(u[1]), k = static_cast<float>(u[2]);
  return Vec{i * c0.x + j * c1.x + k * c2.x, i * c0.y + j * c1.y + k * c2.y, i * c0.z + j * c1.z + k * c2.z};
}

float dot3(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

int magnitude_sum(const int* u) { return std::abs(u[0]) + std::abs(u[1]) + std::abs(u[2]); }

// The reduced basis of the cell into rows 1..11 of `out` (reduced set to 1
// where it is found): each vector shortened by the nearest multiple of each
// other one, then Selling's steps on the superbase b0 + b1 + b2 + b3 = 0
// while two of its vectors make an acute angle (b_i . b_j > 0: -b_i, b_j,
// b_k + b_i, b_l + b_i is a superbase with a sum of squared lengths less by
// 2 b_i . b_j); the three shortest of its four are the basis. Coefficients
// stay below 10^6, far from overflow, and every loop is bounded.
void reduce_cell(ReachRows& out, const Float4& c0, const Float4& c1, const Float4& c2) {
  int u[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  Vec v[4]{};
  for (int pass = 0; pass < 64; ++pass) {
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        v[i] = lattice_vector(u[i], c0, c1, c2);
        v[j] = lattice_vector(u[j], c0, c1, c2);
        const float q = std::round(dot3(v[i], v[j]) / dot3(v[j], v[j]));
        const float most_u = static_cast<float>(magnitude_sum(u[i]));
        const float most_w = most_u + std::fabs(q) * static_cast<float>(magnitude_sum(u[j]));
        if (!(std::fabs(q) >= 1.0f && most_w < 1.0e6f)) continue;
        const int m = static_cast<int>(q);
        const int w[3] = {u[i][0] - m * u[j][0], u[i][1] - m * u[j][1], u[i][2] - m * u[j][2]};
        const Vec e = lattice_vector(w, c0, c1, c2);
        if (!(dot3(e, e) < dot3(v[i], v[i]) * 0.99999f)) continue;
        u[i][0] = w[0];
        u[i][1] = w[1];
        u[i][2] = w[2];
        changed = true;
      }
    }
    if (!changed) break;
  }
  for (int x = 0; x < 3; ++x) u[3][x] = -(u[0][x] + u[1][x] + u[2][x]);
  for (int step = 0; step < 256; ++step) {
    for (int i = 0; i < 4; ++i) v[i] = lattice_vector(u[i], c0, c1, c2);
    int bi = -1, bj = -1;
    float most = 0.0f;
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) {
        const float p = dot3(v[i], v[j]);
        if (p > 1.0e-5f * std::sqrt(dot3(v[i], v[i]) * dot3(v[j], v[j])) && p > most) {
          most = p;
          bi = i;
          bj = j;
        }
      }
    }
    if (bi < 0) break;
    bool fits = true;
    for (int k = 0; k < 4; ++k) {
      if (k == bi || k == bj) continue;
      for (int x = 0; x < 3; ++x) fits = fits && std::abs(u[k][x] + u[bi][x]) < 1000000;
    }
    if (!fits) break;
    for (int k = 0; k < 4; ++k) {
      if (k == bi || k == bj) continue;
      for (int x = 0; x < 3; ++x) u[k][x] += u[bi][x];
    }
    for (int x = 0; x < 3; ++x) u[bi][x] = -u[bi][x];
  }
  // Leave out the longest of the four.
  int left_out = 0;
  float longest = -1.0f;
  for (int i = 0; i < 4; ++i) {
    v[i] = lattice_vector(u[i], c0, c1, c2);
    const float l2 = dot3(v[i], v[i]);
    if (l2 > longest) {
      longest = l2;
      left_out = i;
    }
  }
  std::int64_t r[3][3];
  Vec b[3];
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == left_out) continue;
    for (int x = 0; x < 3; ++x) r[n][x] = u[i][x];
    b[n] = v[i];
    ++n;
  }
  // w = r^-1 = adj(r) / det(r), det(r) = +-1 for a basis (64-bit: the
  // coefficients are below 10^6).
  const std::int64_t det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                           r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                           r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
  if (det != 1 && det != -1) return;
  const float sd = static_cast<float>(det);
  auto f = [](std::int64_t a) { return static_cast<float>(a); };
  out[2] = Float4{f(r[1][1] * r[2][2] - r[1][2] * r[2][1]) * sd, f(r[0][2] * r[2][1] - r[0][1] * r[2][2]) * sd,
                  f(r[0][1] * r[1][2] - r[0][2] * r[1][1]) * sd, 0.0f};
  out[3] = Float4{f(r[1][2] * r[2][0] - r[1][0] * r[2][2]) * sd, f(r[0][0] * r[2][2] - r[0][2] * r[2][0]) * sd,
                  f(r[0][2] * r[1][0] - r[0][0] * r[1][2]) * sd, 0.0f};
  out[4] = Float4{f(r[1][0] * r[2][1] - r[1][1] * r[2][0]) * sd, f(r[0][1] * r[2][0] - r[0][0] * r[2][1]) * sd,
                  f(r[0][0] * r[1][1] - r[0][1] * r[1][0]) * sd, 0.0f};
  // The relevant vectors: b0, b1, b2, their sums by two and all three.
  const Vec rel[7] = {b[0],
                      b[1],
                      b[2],
                      Vec{b[0].x + b[1].x, b[0].y + b[1].y, b[0].z + b[1].z},
                      Vec{b[0].x + b[2].x, b[0].y + b[2].y, b[0].z + b[2].z},
                      Vec{b[1].x + b[2].x, b[1].y + b[2].y, b[1].z + b[2].z},
                      Vec{b[0].x + b[1].x + b[2].x, b[0].y + b[1].y + b[2].y, b[0].z + b[1].z + b[2].z}};
  for (int j = 0; j < 7; ++j) out[5 + j] = Float4{rel[j].x, rel[j].y, rel[j].z, 0.5f * dot3(rel[j], rel[j]) * 1.00001f};
  out[1].y = 1.0f;
  out[1].z = 7.0f;
}

}  // namespace

ReachRows cell_reach(const Float4& c0, const Float4& c1, const Float4& c2) {
  ReachRows t{};
  t[0] = Float4{0.0f, 0.0f, 0.0f, 3.0e38f};
  t[1] = Float4{3.0e38f, 0.0f, 0.0f, 0.0f};
  if (c0.y == 0.0f && c0.z == 0.0f && c1.x == 0.0f && c1.z == 0.0f && c2.x == 0.0f && c2.y == 0.0f) return t;
  // Areas spanned by b and c, c and a, a and b; the volume.
  const float ux = c1.y * c2.z - c1.z * c2.y, uy = c1.z * c2.x - c1.x * c2.z, uz = c1.x * c2.y - c1.y * c2.x;
  const float vx = c2.y * c0.z - c2.z * c0.y, vy = c2.z * c0.x - c2.x * c0.z, vz = c2.x * c0.y - c2.y * c0.x;
  const float wx = c0.y * c1.z - c0.z * c1.y, wy = c0.z * c1.x - c0.x * c1.z, wz = c0.x * c1.y - c0.y * c1.x;
  const float vol = std::fabs(c0.x * ux + c0.y * uy + c0.z * uz);
  const float h0 = vol / std::sqrt(ux * ux + uy * uy + uz * uz);
  const float h1 = vol / std::sqrt(vx * vx + vy * vy + vz * vz);
  const float h2 = vol / std::sqrt(wx * wx + wy * wy + wz * wz);
  if (!(h0 > 0.0f && h1 > 0.0f && h2 > 0.0f && h0 < 3.0e38f && h1 < 3.0e38f && h2 < 3.0e38f)) return t;
  const float ih0 = 1.0f / h0, ih1 = 1.0f / h1, ih2 = 1.0f / h2;
  const float least = std::fmin(h0, std::fmin(h1, h2));
  // The shortest lattice vector is no longer than the shortest cell vector,
  // so it takes at most that length over each height of every cell vector;
  // where that is more than 3, the least height bounds it.
  float s2 = std::fmin(c0.x * c0.x + c0.y * c0.y + c0.z * c0.z,
                       std::fmin(c1.x * c1.x + c1.y * c1.y + c1.z * c1.z, c2.x * c2.x + c2.y * c2.y + c2.z * c2.z));
  const float len = std::sqrt(s2);
  const float n0 = std::floor(len * ih0), n1 = std::floor(len * ih1), n2 = std::floor(len * ih2);
  if (n0 <= 3.0f && n1 <= 3.0f && n2 <= 3.0f) {
    const int m0 = static_cast<int>(n0), m1 = static_cast<int>(n1), m2 = static_cast<int>(n2);
    for (int i = -m0; i <= m0; ++i) {
      for (int j = -m1; j <= m1; ++j) {
        for (int k = -m2; k <= m2; ++k) {
          if (i == 0 && j == 0 && k == 0) continue;
          const float fi = static_cast<float>(i), fj = static_cast<float>(j), fk = static_cast<float>(k);
          const float x = fi * c0.x + fj * c1.x + fk * c2.x;
          const float y = fi * c0.y + fj * c1.y + fk * c2.y;
          const float z = fi * c0.z + fj * c1.z + fk * c2.z;
          s2 = std::fmin(s2, x * x + y * y + z * z);
        }
      }
    }
  } else {
    s2 = least * least;
  }
  t[0] = Float4{ih0, ih1, ih2, 0.25f * s2 * 0.9999f};
  t[1].x = 0.25f * least * least * 0.9999f;
  // The device's search tries at most 3 lattice vectors along each cell
  // vector, from the rounded image, no longer than half the sum of the
  // cell vectors' lengths; past that reach it takes the reduced basis.
  const float half_sum = 0.5f *
                         (std::sqrt(c0.x * c0.x + c0.y * c0.y + c0.z * c0.z) +
                          std::sqrt(c1.x * c1.x + c1.y * c1.y + c1.z * c1.z) +
                          std::sqrt(c2.x * c2.x + c2.y * c2.y + c2.z * c2.z)) *
                         1.001f;
  if (!(0.501f + half_sum * ih0 < 4.0f && 0.501f + half_sum * ih1 < 4.0f && 0.501f + half_sum * ih2 < 4.0f))
    reduce_cell(t, c0, c1, c2);
  return t;
}

void image_records(std::span<const Float4> cell, std::span<const Float4> inv, std::size_t f0, std::size_t nf,
                   std::vector<Float4>& out) {
  out.resize(kImageRows * nf);
  for (std::size_t f = 0; f < nf; ++f) {
    const std::size_t at = 3 * (f0 + f);
    Float4* record = out.data() + kImageRows * f;
    for (std::size_t k = 0; k < 3; ++k) record[k] = inv[at + k];
    const ReachRows reach = cell_reach(cell[at], cell[at + 1], cell[at + 2]);
    for (std::size_t k = 0; k < kReachRows; ++k) record[3 + k] = reach[k];
  }
}

}  // namespace zodi_gpu::cuda
