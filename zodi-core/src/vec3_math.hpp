#pragma once
// Small single-precision 3-vector helpers and the rotation that takes one
// direction onto another.
#include <array>
#include <cmath>

namespace zodi_core::vec3_math {

using Vec3 = std::array<float, 3>;

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// v rotated by the rotation that takes the direction of `from` onto the
// direction of `to` (a zero-length direction counts as (1, 0, 0)). Parallel
// directions leave v unchanged; opposite ones give a half turn about an axis
// perpendicular to `from`.
Vec3 rotate_from_to_vec3(const Vec3& v, const Vec3& from, const Vec3& to);

}  // namespace zodi_core::vec3_math
