/*
 * Computes bond angles and signed dihedrals in double precision. dot and cross are local helpers.
 * Both functions return 0 for a zero-length input rather than dividing by zero.
 */
#include "zodi-core/src/geometry_utils.hpp"

#include <algorithm>
#include <cmath>

namespace zodi_core::geometry_utils {

namespace {
double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
}  // namespace

float angle_from_vectors(const Vec3d& a, const Vec3d& b, bool degrees) {
  const double aa = dot(a, a), bb = dot(b, b);
  if (aa == 0.0 || bb == 0.0) return 0.0f;
  // The clamp stops rounding from pushing the cosine past ±1, where acos would give NaN, as can
  // happen with parallel vectors.
  const double c = std::clamp(dot(a, b) / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0);
  double ang = std::acos(c);
  if (degrees) ang *= kRadToDeg;
  return static_cast<float>(ang);
}

float dihedral_from_vectors(const Vec3d& b1, const Vec3d& b2, const Vec3d& b3, bool degrees, bool range360) {
  const double bb = dot(b2, b2);
  if (bb == 0.0) return 0.0f;
  const double len = std::sqrt(bb);
  const Vec3d n{b2[0] / len, b2[1] / len, b2[2] / len};
  const double p1 = dot(b1, n), p3 = dot(b3, n);
  const Vec3d v{b1[0] - p1 * n[0], b1[1] - p1 * n[1], b1[2] - p1 * n[2]};
  const Vec3d w{b3[0] - p3 * n[0], b3[1] - p3 * n[1], b3[2] - p3 * n[2]};
  // b1 and b3 are projected onto the plane normal to b2, and atan2 gives the signed turn from v to
  // w; e.g. v=(1,0,0), w=(0,1,0), n=(0,0,1) gives (n×v)·w=1, v·w=0, so pi/2.
  double ang = std::atan2(dot(cross(n, v), w), dot(v, w));
  if (degrees) {
    ang *= kRadToDeg;
    if (range360 && ang < 0.0) ang += 360.0;
  } else if (range360 && ang < 0.0) {
    ang += kTwoPi;
  }
  return static_cast<float>(ang);
}

}  // namespace zodi_core::geometry_utils
