/*
 * Averages atom positions over an index list, by count or by mass, summing in double;
 * center_of_selection just hands one frame's positions from a chunk to center_of_coords.
 */
#include "zodi-core/src/centers.hpp"

namespace zodi_core::centers {

Vec3d center_of_coords(std::span<const frame::Vec4f> positions, std::span<const uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted) {
  if (indices.empty()) return {0.0, 0.0, 0.0};
  double sx = 0.0, sy = 0.0, sz = 0.0, w = 0.0;
  if (mass_weighted) {
    for (uint32_t i : indices) {
      const double m = masses[i];
      const auto& p = positions[i];
      sx += m * static_cast<double>(p[0]);
      sy += m * static_cast<double>(p[1]);
      sz += m * static_cast<double>(p[2]);
      w += m;
    }
  } else {
    for (uint32_t i : indices) {
      const auto& p = positions[i];
      sx += p[0];
      sy += p[1];
      sz += p[2];
    }
    // Empty indices returned above, so this divisor is non-zero and the zero check below only
    // catches weighted sums, e.g. all masses zero.
    w = static_cast<double>(indices.size());
  }
  if (w == 0.0) return {0.0, 0.0, 0.0};
  return {sx / w, sy / w, sz / w};
}

Vec3d center_of_selection(const frame::FrameChunk& chunk, size_t frame, std::span<const uint32_t> indices,
                          std::span<const float> masses, bool mass_weighted) {
  return center_of_coords(chunk.frame_coords(frame), indices, masses, mass_weighted);
}

}  // namespace zodi_core::centers
