#pragma once
// Rotations of packed molecules: quaternions and the three Euler angles of
// the Packmol convention. The angle triple (a1, a2, a3) stands for the matrix
//   E = transpose(Rz(a1) * Rx(a3) * Rz(a2)),
// which is the matrix Packmol applies to a molecule's template coordinates.
#include <array>

#include "support/src/random.hpp"

namespace zodi_core::geom {

using Vec3 = std::array<float, 3>;
using Mat3 = std::array<std::array<float, 3>, 3>;

struct Quaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;

  static constexpr Quaternion identity() noexcept { return {0.0f, 0.0f, 0.0f, 1.0f}; }

  // The unit quaternion of E(a1, a2, a3) (radians). The component chosen by
  // the matrix-to-quaternion case is positive; w may be negative.
  static Quaternion from_packmol_euler(float a1, float a2, float a3) noexcept;
  // The unit quaternion of a fixed molecule's angles: Rx(a1) * Ry(a2) * Rz(a3)
  // (radians), the turn Packmol gives a `fixed x y z a1 a2 a3` structure.
  static Quaternion from_fixed_angles(float a1, float a2, float a3) noexcept;
  // The unit quaternion of a rotation matrix (same case choice as above).
  static Quaternion from_matrix(const Mat3& r) noexcept;
  // The angle triple of this (assumed unit) quaternion, a3 in [0, pi], a1 and
  // a2 in [-pi, pi]. Where sin a3 vanishes a2 is 0 and a1 carries the turn.
  std::array<float, 3> to_packmol_euler() const noexcept;
  static std::array<float, 3> to_packmol_euler(const Quaternion& q) noexcept { return q.to_packmol_euler(); }

  // A uniformly distributed rotation from three 32-bit words of `rng`.
  static Quaternion random(vorn_support::rng::ChaCha12& rng) noexcept;

  // R(q), the matrix of v -> q v q* for a unit quaternion.
  Mat3 to_matrix() const noexcept;

  bool operator==(const Quaternion&) const = default;
};

// E(a1, a2, a3) of the Packmol convention, row by row.
Mat3 packmol_euler_matrix(float a1, float a2, float a3) noexcept;
// Rx(a1) * Ry(a2) * Rz(a3), row by row: the angles of a fixed molecule.
Mat3 fixed_angles_matrix(float a1, float a2, float a3) noexcept;

}  // namespace zodi_core::geom
