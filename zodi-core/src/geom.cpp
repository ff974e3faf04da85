/*
 * Converts between rotation forms: a Packmol-style three-angle convention, fixed x-y-z angles, 3x3
 * matrices and quaternions (x, y, z, w). Both angle constructors build a matrix and pass it
 * through from_matrix. to_packmol_euler reads the angles back from entries of to_matrix.
 */
#include "zodi-core/src/geom.hpp"

#include <algorithm>
#include <cmath>

namespace zodi_core::geom {

Mat3 packmol_euler_matrix(float a1, float a2, float a3) noexcept {
  const float c1 = std::cos(a1), s1 = std::sin(a1);
  const float c2 = std::cos(a2), s2 = std::sin(a2);
  const float c3 = std::cos(a3), s3 = std::sin(a3);
  Mat3 m;
  m[0] = {c1 * c2 - s1 * c3 * s2, s1 * c2 + c1 * c3 * s2, s3 * s2};
  m[1] = {-c1 * s2 - s1 * c3 * c2, -s1 * s2 + c1 * c3 * c2, s3 * c2};
  m[2] = {s1 * s3, -c1 * s3, c3};
  return m;
}

Quaternion Quaternion::from_matrix(const Mat3& r) noexcept {
  float x, y, z, w;
  const float t = r[0][0] + r[1][1] + r[2][2];
  // The branch taken keeps the square-root argument large (a positive trace, else the largest
  // diagonal entry), so s stays away from zero; the identity has trace 3, so s = 4 and w = 1.
  if (t > 0.0f) {
    const float s = 2.0f * std::sqrt(t + 1.0f);
    w = s / 4.0f;
    x = (r[2][1] - r[1][2]) / s;
    y = (r[0][2] - r[2][0]) / s;
    z = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float s = 2.0f * std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]);
    x = s / 4.0f;
    w = (r[2][1] - r[1][2]) / s;
    y = (r[0][1] + r[1][0]) / s;
    z = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const float s = 2.0f * std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]);
    y = s / 4.0f;
    w = (r[0][2] - r[2][0]) / s;
    x = (r[0][1] + r[1][0]) / s;
    z = (r[1][2] + r[2][1]) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]);
    z = s / 4.0f;
    w = (r[1][0] - r[0][1]) / s;
    x = (r[0][2] + r[2][0]) / s;
    y = (r[1][2] + r[2][1]) / s;
  }
  // Renormalising absorbs a matrix that is not exactly orthonormal; a zero or NaN norm returns the
  // identity.
  const float n2 = x * x + y * y + z * z + w * w;
  if (!(n2 > 0.0f)) return identity();
  const float n = std::sqrt(n2);
  return {x / n, y / n, z / n, w / n};
}

Quaternion Quaternion::from_packmol_euler(float a1, float a2, float a3) noexcept {
  return from_matrix(packmol_euler_matrix(a1, a2, a3));
}

// Applied to a column vector, this rotates about z by a3 first, then about y by a2, then about x
// by a1.
Mat3 fixed_angles_matrix(float a1, float a2, float a3) noexcept {
  const float c1 = std::cos(a1), s1 = std::sin(a1);
  const float c2 = std::cos(a2), s2 = std::sin(a2);
  const float c3 = std::cos(a3), s3 = std::sin(a3);
  // Rx(a1) * Ry(a2) * Rz(a3)
  Mat3 m;
  m[0] = {c2 * c3, -c2 * s3, s2};
  m[1] = {s1 * s2 * c3 + c1 * s3, -s1 * s2 * s3 + c1 * c3, -s1 * c2};
  m[2] = {-c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 + s1 * c3, c1 * c2};
  return m;
}

Quaternion Quaternion::from_fixed_angles(float a1, float a2, float a3) noexcept {
  return from_matrix(fixed_angles_matrix(a1, a2, a3));
}

std::array<float, 3> Quaternion::to_packmol_euler() const noexcept {
  // c is entry [2][2] of to_matrix, which the Packmol matrix sets to cos(a3); the clamp keeps
  // rounding inside the domain of acos.
  const float c = std::clamp(1.0f - 2.0f * (x * x + y * y), -1.0f, 1.0f);
  const float a3 = std::acos(c);
  float a1, a2;
  // This is sin(a3); away from zero, a2 comes from [0][2] and [1][2] (s3*s2, s3*c2) and a1 from
  // [2][0] and -[2][1]; otherwise a2 is fixed at 0.
  if (std::sqrt(1.0f - c * c) > 1e-6f) {
    a2 = std::atan2(2.0f * (y * w + x * z), 2.0f * (y * z - x * w));
    a1 = std::atan2(2.0f * (x * z - y * w), -2.0f * (y * z + x * w));
  } else {
    a2 = 0.0f;
    a1 = std::atan2(-2.0f * (x * y + z * w), 1.0f - 2.0f * (y * y + z * z));
  }
  return {a1, a2, a3};
}

Quaternion Quaternion::random(vorn_support::rng::ChaCha12& rng) noexcept {
  constexpr float kTwoPi = 6.2831855f;
  // Shoemake's method: 24 bits fit a float mantissa exactly, giving multiples of 2^-24 in [0, 1);
  // r1 squared plus r2 squared is 1, so the result has unit length.
  const float u1 = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f;
  const float a1 = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f * kTwoPi;
  const float a2 = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f * kTwoPi;
  const float r1 = std::sqrt(1.0f - u1);
  const float r2 = std::sqrt(u1);
  return {r1 * std::sin(a1), r1 * std::cos(a1), r2 * std::sin(a2), r2 * std::cos(a2)};
}

Mat3 Quaternion::to_matrix() const noexcept {
  Mat3 m;
  m[0] = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w), 2.0f * (x * z + y * w)};
  m[1] = {2.0f * (x * y + z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - x * w)};
  m[2] = {2.0f * (x * z - y * w), 2.0f * (y * z + x * w), 1.0f - 2.0f * (x * x + y * y)};
  return m;
}

}  // namespace zodi_core::geom
