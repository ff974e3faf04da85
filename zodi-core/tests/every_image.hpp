#pragma once
// Brute force for tests of the nearest periodic image: every lattice image
// that can be nearer than a difference's rounded image, in any cell with a
// volume, however skewed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace zodi_core::testing {

// The areas across a cell (rows a, b, c of h) and its volume.
struct Faces {
  std::array<std::array<double, 3>, 3> c;  // b x c, c x a, a x b
  double det;
  // The distance between the faces across cell vector k.
  double height(std::size_t k) const {
    return std::fabs(det) / std::sqrt(c[k][0] * c[k][0] + c[k][1] * c[k][1] + c[k][2] * c[k][2]);
  }
};

inline Faces faces_of(const double* h) {
  const auto cross = [&](std::size_t u, std::size_t w) {
    return std::array<double, 3>{h[u + 1] * h[w + 2] - h[u + 2] * h[w + 1], h[u + 2] * h[w] - h[u] * h[w + 2],
                                 h[u] * h[w + 1] - h[u + 1] * h[w]};
  };
  Faces f{{cross(3, 6), cross(6, 0), cross(0, 3)}, 0.0};
  f.det = h[0] * f.c[0][0] + h[1] * f.c[0][1] + h[2] * f.c[0][2];
  return f;
}

// The least |d + m H| over every lattice vector m H that can give an image
// no longer than d's rounded one, r (d less the nearest integers of its
// fractional coordinates): an image r + m H no longer than r has
// fractional coordinate k within |r| / h_k of r's, which is within 1/2 of
// 0, h_k the height across cell vector k.
inline double every_image(const double* d, const double* h) {
  const Faces faces = faces_of(h);
  const auto& c = faces.c;
  double r[3] = {d[0], d[1], d[2]};
  for (std::size_t k = 0; k < 3; ++k) {
    // Fractional coordinate k of a row vector: its dot with c[k] over det.
    const double m = std::round((d[0] * c[k][0] + d[1] * c[k][1] + d[2] * c[k][2]) / faces.det);
    for (std::size_t x = 0; x < 3; ++x) r[x] -= m * h[3 * k + x];
  }
  const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  std::array<int, 3> reach{};
  for (std::size_t k = 0; k < 3; ++k) reach[k] = static_cast<int>(std::ceil(1.0 + 1.001 * len / faces.height(k)));
  double best = std::numeric_limits<double>::infinity();
  for (int i = -reach[0]; i <= reach[0]; ++i)
    for (int j = -reach[1]; j <= reach[1]; ++j)
      for (int k = -reach[2]; k <= reach[2]; ++k) {
        double l2 = 0.0;
        for (std::size_t x = 0; x < 3; ++x) {
          const double y = r[x] + i * h[x] + j * h[3 + x] + k * h[6 + x];
          l2 += y * y;
        }
        best = std::min(best, l2);
      }
  return std::sqrt(best);
}

}  // namespace zodi_core::testing
