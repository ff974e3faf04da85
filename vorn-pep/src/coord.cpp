#include "vorn-pep/src/coord.hpp"

#include <algorithm>
#include <cmath>

namespace vorn_pep::coord {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

}  // namespace

Vec3 calculate_coordinates(const Vec3& a, const Vec3& b, const Vec3& c, double bond_length, double bond_angle,
                           double dihedral) noexcept {
  // Local frame at c: e1 along b -> c, e3 normal to the plane a, b, c and
  // e2 = e3 x e1 in that plane, on the side of a. The new atom is
  //   c + L * (-cos(theta) e1 + sin(theta) cos(chi) e2 + sin(theta) sin(chi) e3),
  // so chi = 0 puts it cis to a and positive chi turns it right-handed.
  Vec3 bc = sub(c, b);
  Vec3 e1 = scale(bc, 1.0 / norm(bc));
  Vec3 n = cross(sub(b, a), e1);
  Vec3 e3 = scale(n, 1.0 / norm(n));
  Vec3 e2 = cross(e3, e1);
  double theta = bond_angle * kDeg;
  double chi = dihedral * kDeg;
  double x = -bond_length * std::cos(theta);
  double y = bond_length * std::sin(theta) * std::cos(chi);
  double z = bond_length * std::sin(theta) * std::sin(chi);
  return add(c, add(scale(e1, x), add(scale(e2, y), scale(e3, z))));
}

double dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) noexcept {
  Vec3 u = sub(p2, p1);
  u = scale(u, 1.0 / norm(u));
  Vec3 b0 = sub(p0, p1);
  Vec3 b2 = sub(p3, p2);
  Vec3 v = sub(b0, scale(u, dot(b0, u)));
  Vec3 w = sub(b2, scale(u, dot(b2, u)));
  return std::atan2(dot(cross(u, v), w), dot(v, w)) / kDeg;
}

double angle(const Vec3& a, const Vec3& b, const Vec3& c) noexcept {
  Vec3 x = sub(a, b);
  Vec3 y = sub(c, b);
  double cs = dot(x, y) / (norm(x) * norm(y));
  return std::acos(std::clamp(cs, -1.0, 1.0)) / kDeg;
}

double distance(const Vec3& a, const Vec3& b) noexcept { return norm(sub(a, b)); }

}  // namespace vorn_pep::coord
