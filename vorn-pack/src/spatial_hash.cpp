/*
 * Implements the overlap measures declared alongside for_each_image_neighbor and
 * for_each_own_image_pair. Three of them walk the stored neighbours of each query atom, through
 * the minimum image when a box is given, and compare the squared distance with the squared sum of
 * the radii. The other two test one copy against its own periodic images, using a grid that
 * for_each_own_image_pair fills and then empties again.
 */
#include "vorn-pack/src/spatial_hash.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace vorn_pack::spatial_hash {

bool overlaps_params(const SpatialHashV2& hash, std::span<const Vec3> query, std::span<const AtomParams> query_params,
                     std::span<const Vec3> stored, std::span<const AtomParams> stored_params,
                     const std::optional<PbcBox>& box) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float ri = query_params[i].radius;
    bool found = false;
    // Once found is set, later visits do nothing; the outer loop returns after this atom.
    for_each_image_neighbor(hash, query[i], stored, box, [&](std::size_t s, const Vec3&, float dd) {
      if (found) return;
      const float r = ri + stored_params[s].radius;
      // The test is strict, so atoms exactly a radius sum apart do not overlap.
      if (r * r > dd) found = true;
    });
    if (found) return true;
  }
  return false;
}

float overlap_penalty_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                             std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                             std::span<const AtomParams> stored_params, const std::optional<PbcBox>& box) {
  float total = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float ri = query_params[i].radius;
    for_each_image_neighbor(hash, query[i], stored, box, [&](std::size_t s, const Vec3&, float dd) {
      const float r = ri + stored_params[s].radius;
      if (r * r > dd) {
        // Flooring dd at 1e-12 keeps the distance at least 1e-6. For example, a radius sum of 2
        // and dd 2.25 give distance 1.5, depth 0.5, and 0.25 added.
        const float depth = std::fmax(r - std::sqrt(std::fmax(dd, 1e-12f)), 0.0f);
        total += depth * depth;
      }
    });
  }
  return total;
}

float overlaps_short_tol_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                                std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                                std::span<const AtomParams> stored_params, const std::optional<PbcBox>& box) {
  float value = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const AtomParams& qi = query_params[i];
    for_each_image_neighbor(hash, query[i], stored, box, [&](std::size_t s, const Vec3&, float dd) {
      const AtomParams& st = stored_params[s];
      const float r = qi.radius + st.radius;
      if (r * r > dd) {
        // Infinity stays infinite under later additions, and the check after this atom returns it.
        value = std::numeric_limits<float>::infinity();
      } else if (qi.use_short_radius || st.use_short_radius) {
        const float ss = qi.short_radius + st.short_radius;
        const float ss2 = ss * ss;
        // t is negative inside the short radii and is squared. For example, ss 1 and dd 0.64 give
        // t -0.36 and t² 0.1296, which is then scaled by fscale and the short-radius scales.
        if (ss > 0.0f && ss2 > dd) {
          const float t = dd - ss2;
          value += qi.fscale * st.fscale * std::sqrt(qi.short_radius_scale * st.short_radius_scale) * (t * t);
        }
      }
    });
    if (std::isinf(value)) return value;
  }
  return value;
}

float own_image_penalty_params(std::span<const Vec3> points, std::span<const AtomParams> params, AtomGrid& grid) {
  float total = 0.0f;
  // The cell size is used as the reach, so every pair closer than one cell through an image is
  // visited.
  for_each_own_image_pair(points, grid.hash().cell_size(), grid, [&](std::size_t i, std::size_t j, float dd) {
    const float r = params[i].radius + params[j].radius;
    if (r * r > dd) {
      const float depth = std::fmax(r - std::sqrt(std::fmax(dd, 1e-12f)), 0.0f);
      total += depth * depth;
    }
    // Returning false keeps the walk going, so all meeting pairs add to the total.
    return false;
  });
  return total;
}

bool touches_own_image(std::span<const Vec3> points, float limit, AtomGrid& grid) {
  bool found = false;
  // The assignment yields true, which ends the walk at the first pair found.
  for_each_own_image_pair(points, limit, grid, [&](std::size_t, std::size_t, float) { return found = true; });
  return found;
}

}  // namespace vorn_pack::spatial_hash
