/*
 * Rotates a vector by the rotation that takes one direction onto another, using Rodrigues' formula
 * about the normalised cross product. A helper normalises each direction and falls back to the x
 * axis for near-zero input.
 */
#include "zodi-core/src/vec3_math.hpp"

#include <algorithm>

namespace zodi_core::vec3_math {

namespace {
Vec3 unit_or_x(const Vec3& v) {
  const float n = norm(v);
  if (n > 1e-12f) return scale(v, 1.0f / n);
  return {1.0f, 0.0f, 0.0f};
}
}  // namespace

Vec3 rotate_from_to_vec3(const Vec3& v, const Vec3& from, const Vec3& to) {
  const Vec3 a = unit_or_x(from);
  const Vec3 b = unit_or_x(to);
  const float c = std::clamp(dot(a, b), -1.0f, 1.0f);
  if (c > 0.999999f) return v;
  // Near-opposite directions have no usable cross-product axis, so the result is a half turn about
  // a unit vector k perpendicular to a, computed as 2(k·v)k − v.
  if (c < -0.999999f) {
    const Vec3 h = std::fabs(a[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    const Vec3 axh = cross(a, h);
    const Vec3 k = scale(axh, 1.0f / norm(axh));
    return sub(scale(k, 2.0f * dot(k, v)), v);
  }
  const Vec3 axb = cross(a, b);
  const float nk = norm(axb);
  const Vec3 k = nk > 1e-12f ? scale(axb, 1.0f / nk) : Vec3{1.0f, 0.0f, 0.0f};
  const float theta = std::acos(c);
  const float ct = std::cos(theta), st = std::sin(theta);
  const Vec3 kxv = cross(k, v);
  const float kv = dot(k, v);
  return add(add(scale(v, ct), scale(kxv, st)), scale(k, kv * (1.0f - ct)));
}

}  // namespace zodi_core::vec3_math
