#include "zodi-core/src/neighbors/periodic_cell.hpp"

#include <cmath>

namespace zodi_core::neighbors {

std::optional<PeriodicCell> PeriodicCell::of(const CellBox& box) {
  if (box.is_none()) return std::nullopt;
  if (box.is_orthorhombic())
    for (std::size_t k = 0; k < 3; ++k)
      if (!(box.v[k] > 0.0f) || !std::isfinite(box.v[k])) return std::nullopt;
  for (const float v : box.as_matrix())
    if (!std::isfinite(v)) return std::nullopt;
  auto mats = pbc_utils::cell_and_inv_from_box(box);
  if (!mats) return std::nullopt;
  PeriodicCell out;
  out.cell = mats->first;
  out.inv = mats->second;
  const Mat3d& m = out.cell;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Height across vector k: |det| over the area spanned by the other two.
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t u = 3 * ((k + 1) % 3), w = 3 * ((k + 2) % 3);
    const double cx = m[u + 1] * m[w + 2] - m[u + 2] * m[w + 1];
    const double cy = m[u + 2] * m[w] - m[u] * m[w + 2];
    const double cz = m[u] * m[w + 1] - m[u + 1] * m[w];
    const double area = std::sqrt(cx * cx + cy * cy + cz * cz);
    out.heights[k] = area > 0.0 ? std::fabs(det) / area : 0.0;
    if (!(out.heights[k] > 0.0) || !std::isfinite(out.heights[k])) return std::nullopt;
  }
  for (const double v : out.inv)
    if (!std::isfinite(v)) return std::nullopt;
  return out;
}

}  // namespace zodi_core::neighbors
