/*
 * Turns one point and one constraint into a penalty, its gradient and a violation.
 * penalty_and_grad picks by mode first, then by the shape's variant index; Above, Below and Over,
 * and plane or Gaussian shapes, use the half-space pair. Box, plane and Gaussian penalties are
 * unscaled, while sphere, ellipsoid and cylinder ones carry a 0.01 factor.
 */
#include "zodi-core/src/constraint_penalty.hpp"

#include <cmath>
#include <variant>

#include "support/src/numeric.hpp"

namespace zodi_core::constraint_penalty {

namespace sh = constraints::shape;
using constraints::ConstraintMode;
using vorn_support::num::fmax;

namespace {

float dot3(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub3(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Each axis below lo or above hi adds the squared excess and its derivative 2 * excess; violation
// is the largest excess. A point inside gives the all-zero result.
PenaltyResult box_inside(const Vec3& p, const Vec3& lo, const Vec3& hi) noexcept {
  PenaltyResult r;
  for (int k = 0; k < 3; ++k) {
    if (p[k] < lo[k]) {
      const float a = p[k] - lo[k];
      r.penalty += a * a;
      r.gradient[k] += 2.0f * a;
      r.violation = fmax(r.violation, -a);
    }
    if (p[k] > hi[k]) {
      const float b = p[k] - hi[k];
      r.penalty += b * b;
      r.gradient[k] += 2.0f * b;
      r.violation = fmax(r.violation, b);
    }
  }
  return r;
}

// Only a point strictly inside on every axis is penalised; one on a face counts as outside. Each
// axis measures the distance to its nearer face (a tie at the midpoint goes to lo), summed as the
// penalty, gradient +1 or -1. Example: lo 0, hi 10, p (2, 5, 8) gives d (2, 5, 2), penalty 9,
// gradient (1, 1, -1), violation 5.
PenaltyResult box_outside(const Vec3& p, const Vec3& lo, const Vec3& hi) noexcept {
  for (int k = 0; k < 3; ++k)
    if (!(lo[k] < p[k] && p[k] < hi[k])) return {};
  PenaltyResult r;
  Vec3 d;
  for (int k = 0; k < 3; ++k) {
    const float mid = (lo[k] + hi[k]) * 0.5f;
    if (p[k] <= mid) {
      d[k] = p[k] - lo[k];
      r.gradient[k] = 1.0f;
    } else {
      d[k] = hi[k] - p[k];
      r.gradient[k] = -1.0f;
    }
  }
  r.penalty = d[0] + d[1] + d[2];
  r.violation = fmax(fmax(d[0], d[1]), d[2]);
  return r;
}

void cube_bounds(const sh::Cube& c, Vec3& lo, Vec3& hi) noexcept {
  const float h = c.side * 0.5f;
  for (int k = 0; k < 3; ++k) {
    lo[k] = c.center[k] - h;
    hi[k] = c.center[k] + h;
  }
}

// a is squared distance minus radius squared, so penalty 0.01 a^2 has gradient 0.04 a d. Violation
// is sqrt(|a|), not the gap to the surface: radius 1 and a point at distance 2 give a = 3, penalty
// 0.09, violation about 1.73.
PenaltyResult sphere_penalty(const Vec3& p, const sh::Sphere& s, bool inside) noexcept {
  const Vec3 d = sub3(p, s.center);
  const float a = dot3(d, d) - s.radius * s.radius;
  if (inside ? a <= 0.0f : a >= 0.0f) return {};
  PenaltyResult r;
  r.penalty = 0.01f * (a * a);
  const float g = 0.04f * a;
  r.gradient = {g * d[0], g * d[1], g * d[2]};
  r.violation = std::sqrt(inside ? a : -a);
  return r;
}

PenaltyResult ellipsoid_penalty(const Vec3& p, const sh::Ellipsoid& e, bool inside) noexcept {
  float q = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float t = (p[k] - e.center[k]) / e.radii[k];
    q += t * t;
  }
  // q is 1 on the surface; a is how far q lies on the wrong side, dimensionless, and is also the
  // violation. The gradient is 0.02 a times dq/dp = 2 (p - c) / r^2, sign-flipped for outside.
  const float a = inside ? q - 1.0f : 1.0f - q;
  if (a <= 0.0f) return {};
  PenaltyResult r;
  r.penalty = 0.01f * (a * a);
  const float g = inside ? 0.04f * a : -0.04f * a;
  for (int k = 0; k < 3; ++k) r.gradient[k] = g * (p[k] - e.center[k]) / (e.radii[k] * e.radii[k]);
  r.violation = a;
  return r;
}

struct CylinderFrame {
  Vec3 u;
  Vec3 w;     // radial offset of the point from the axis
  float t;    // axial coordinate from the base
  float rho;  // |w|
};

// Splits p - base into the axial coordinate t along the unit axis and the perpendicular offset w.
// An axis of length 1e-6 or less returns false, which both cylinder penalties turn into a zero
// result.
bool cylinder_frame(const Vec3& p, const sh::Cylinder& c, CylinderFrame& f) noexcept {
  const float len = std::sqrt(dot3(c.axis, c.axis));
  if (len <= 1e-6f) return false;
  f.u = {c.axis[0] / len, c.axis[1] / len, c.axis[2] / len};
  const Vec3 r = sub3(p, c.base);
  f.t = dot3(r, f.u);
  f.w = {r[0] - f.t * f.u[0], r[1] - f.t * f.u[1], r[2] - f.t * f.u[2]};
  f.rho = std::sqrt(dot3(f.w, f.w));
  return true;
}

// Axial and radial excesses add independently, so a point past a cap and outside the radius pays
// both; the radial gradient uses w / rho, the unit outward direction.
PenaltyResult cylinder_inside(const Vec3& p, const sh::Cylinder& c) noexcept {
  CylinderFrame f;
  if (!cylinder_frame(p, c, f)) return {};
  PenaltyResult r;
  if (f.t < 0.0f) {
    r.penalty += 0.01f * (f.t * f.t);
    const float g = 0.02f * f.t;
    for (int k = 0; k < 3; ++k) r.gradient[k] += g * f.u[k];
    r.violation = -f.t;
  } else if (f.t > c.height) {
    const float e = f.t - c.height;
    r.penalty += 0.01f * (e * e);
    const float g = 0.02f * e;
    for (int k = 0; k < 3; ++k) r.gradient[k] += g * f.u[k];
    r.violation = e;
  }
  if (f.rho > c.radius) {
    const float gap = f.rho - c.radius;
    r.penalty += 0.01f * (gap * gap);
    if (f.rho > 1e-6f) {
      const float g = 0.02f * gap / f.rho;
      for (int k = 0; k < 3; ++k) r.gradient[k] += g * f.w[k];
    }
    r.violation = fmax(r.violation, gap);
  }
  return r;
}

PenaltyResult cylinder_outside(const Vec3& p, const sh::Cylinder& c) noexcept {
  CylinderFrame f;
  if (!cylinder_frame(p, c, f)) return {};
  // Inside the finite cylinder only the radial gap is penalised, pushing the point sideways
  // outward even when a cap is nearer; a point within 1e-6 of the axis keeps a zero gradient.
  if (f.t < 0.0f || f.t > c.height || f.rho >= c.radius) return {};
  PenaltyResult r;
  const float gap = c.radius - f.rho;
  r.penalty = 0.01f * (gap * gap);
  if (f.rho > 1e-6f) {
    const float g = -0.02f * gap / f.rho;
    for (int k = 0; k < 3; ++k) r.gradient[k] = g * f.w[k];
  }
  r.violation = gap;
  return r;
}

// Signed distance-like value of the plane: (p - point) . normal.
float plane_value(const Vec3& p, const sh::Plane& pl) noexcept { return dot3(sub3(p, pl.point), pl.normal); }

PenaltyResult plane_result(float d, const sh::Plane& pl, float violation) noexcept {
  PenaltyResult r;
  r.penalty = d * d;
  const float g = 2.0f * d;
  r.gradient = {g * pl.normal[0], g * pl.normal[1], g * pl.normal[2]};
  r.violation = violation;
  return r;
}

// The surface height's own dependence on x and y is left out: only z gets a gradient, -2 rr, where
// rr is the surface height minus the point's z.
PenaltyResult gauss_result(float rr, float violation) noexcept {
  PenaltyResult r;
  r.penalty = rr * rr;
  r.gradient = {0.0f, 0.0f, -2.0f * rr};
  r.violation = violation;
  return r;
}

}  // namespace

PenaltyResult penalty_above(const Vec3& p, const ConstraintSpec& c) noexcept {
  if (const auto* pl = std::get_if<sh::Plane>(&c.shape.variant())) {
    const float d = plane_value(p, *pl);
    if (d >= 0.0f) return {};
    return plane_result(d, *pl, -d);
  }
  if (const auto* g = std::get_if<sh::XyGauss>(&c.shape.variant())) {
    const float rr = constraints::xygauss_height(*g, p[0], p[1]) - p[2];
    if (rr <= 0.0f) return {};
    return gauss_result(rr, rr);
  }
  return {};
}

PenaltyResult penalty_below(const Vec3& p, const ConstraintSpec& c) noexcept {
  if (const auto* pl = std::get_if<sh::Plane>(&c.shape.variant())) {
    const float d = plane_value(p, *pl);
    if (d <= 0.0f) return {};
    return plane_result(d, *pl, d);
  }
  if (const auto* g = std::get_if<sh::XyGauss>(&c.shape.variant())) {
    const float rr = constraints::xygauss_height(*g, p[0], p[1]) - p[2];
    if (rr >= 0.0f) return {};
    return gauss_result(rr, -rr);
  }
  return {};
}

PenaltyResult penalty_and_grad(const Vec3& p, const ConstraintSpec& c) noexcept {
  switch (c.mode) {
    case ConstraintMode::Above:
    case ConstraintMode::Over:
      return penalty_above(p, c);
    case ConstraintMode::Below:
      return penalty_below(p, c);
    case ConstraintMode::Inside:
    case ConstraintMode::Outside:
      break;
  }
  const bool inside = c.mode == ConstraintMode::Inside;
  const constraints::ShapeVariant& s = c.shape.variant();
  // Indices 0 to 4 follow ShapeVariant's order Box, Cube, Sphere, Ellipsoid, Cylinder; the default
  // is Plane or XyGauss, where inside maps to above and outside to below.
  switch (s.index()) {
    case 0: {
      const auto& b = std::get<sh::Box>(s);
      return inside ? box_inside(p, b.min, b.max) : box_outside(p, b.min, b.max);
    }
    case 1: {
      Vec3 lo, hi;
      cube_bounds(std::get<sh::Cube>(s), lo, hi);
      return inside ? box_inside(p, lo, hi) : box_outside(p, lo, hi);
    }
    case 2: return sphere_penalty(p, std::get<sh::Sphere>(s), inside);
    case 3: return ellipsoid_penalty(p, std::get<sh::Ellipsoid>(s), inside);
    case 4: return inside ? cylinder_inside(p, std::get<sh::Cylinder>(s)) : cylinder_outside(p, std::get<sh::Cylinder>(s));
    default: return inside ? penalty_above(p, c) : penalty_below(p, c);
  }
}

}  // namespace zodi_core::constraint_penalty
