#include "vorn-pack/src/spatial_hash.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "vorn-pack/src/self_image.hpp"

namespace vorn_pack::spatial_hash {

bool overlaps_params(const SpatialHashV2& hash, std::span<const Vec3> query, std::span<const AtomParams> query_params,
                     std::span<const Vec3> stored, std::span<const AtomParams> stored_params,
                     const std::optional<PbcBox>& box) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float ri = query_params[i].radius;
    bool found = false;
    for_each_image_neighbor(hash, query[i], stored, box, [&](std::size_t s, const Vec3&, float dd) {
      if (found) return;
      const float r = ri + stored_params[s].radius;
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
        value = std::numeric_limits<float>::infinity();
      } else if (qi.use_short_radius || st.use_short_radius) {
        const float ss = qi.short_radius + st.short_radius;
        const float ss2 = ss * ss;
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

bool touches_own_image(std::span<const Vec3> points, float limit, AtomGrid& grid) {
  if (!grid.box()) return false;
  const PbcBox& box = *grid.box();
  const Vec3 half{0.5f * box.length[0], 0.5f * box.length[1], 0.5f * box.length[2]};
  const float limit2 = limit * limit;
  grid.rebuild(points);
  bool found = false;
  for (std::size_t i = 0; i < points.size() && !found; ++i) {
    const Vec3& p = points[i];
    grid.for_each_near(p, [&](std::size_t j, const Vec3& d, float dd) {
      if (found || j >= i || !(dd < limit2)) return;
      const Vec3& q = points[j];
      found = through_image({p[0] - q[0], p[1] - q[1], p[2] - q[2]}, d, half);
    });
  }
  return found;
}

}  // namespace vorn_pack::spatial_hash
