#pragma once
// Placing an atom from three placed atoms and three internal coordinates.
#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::coord {

// The point d with |d - c| = bond_length, angle b-c-d = bond_angle and
// dihedral a-b-c-d = dihedral (ångström, degrees). No checks: collinear a, b, c
// or coinciding b, c give non-finite coordinates.
Vec3 calculate_coordinates(const Vec3& a, const Vec3& b, const Vec3& c, double bond_length, double bond_angle,
                           double dihedral) noexcept;

// Dihedral p0-p1-p2-p3 in degrees, in (-180, 180]: with u the unit vector
// along p2 - p1, v and w the parts of p0 - p1 and p3 - p2 perpendicular to u,
// atan2((u x v) . w, v . w).
double dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) noexcept;

// Angle a-b-c in degrees (cosine clamped to [-1, 1]).
double angle(const Vec3& a, const Vec3& b, const Vec3& c) noexcept;

double distance(const Vec3& a, const Vec3& b) noexcept;

}  // namespace vorn_pep::coord
