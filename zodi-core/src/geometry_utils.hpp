#pragma once
// Angles between vectors and signed dihedrals from bond vectors, computed in
// double precision and returned as float.
#include <array>

namespace zodi_core::geometry_utils {

using Vec3d = std::array<double, 3>;

inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kTwoPi = 6.283185307179586;

// The angle between a and b (radians, or degrees); 0 when either is zero.
float angle_from_vectors(const Vec3d& a, const Vec3d& b, bool degrees);

// The signed dihedral of b1 = r1 - r2, b2 = r3 - r2, b3 = r4 - r3: in
// (-pi, pi] (or (-180, 180]), or [0, 2 pi) / [0, 360) with range360.
// 0 when b2 is zero.
float dihedral_from_vectors(const Vec3d& b1, const Vec3d& b2, const Vec3d& b3, bool degrees, bool range360);

}  // namespace zodi_core::geometry_utils
