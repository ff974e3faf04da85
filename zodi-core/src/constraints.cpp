/*
 * Validates constraint records, tests point sets against them and describes them for the JSON
 * codec. validate checks the mode against the shape, then the shape's own numbers through
 * ShapeCheck. satisfies_constraints optionally wraps the points into a periodic box, then runs
 * constraint_holds per constraint, which uses contains for Inside and Outside and half_space_holds
 * for the other modes. The JSON descriptors are function-local statics built once on first use,
 * their name lists in the enum's and ShapeVariant's order.
 */
#include "zodi-core/src/constraints.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

namespace zodi_core::constraints {

// Fails the build unless every shape alternative, and so ConstraintSpec, is trivially copyable.
static_assert(std::is_trivially_copyable_v<ConstraintSpec>, "constraint records are plain values");

namespace {

float length3(const Vec3& v) noexcept { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
float dot3(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub3(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

bool is_half_space_mode(ConstraintMode m) noexcept {
  return m == ConstraintMode::Above || m == ConstraintMode::Below || m == ConstraintMode::Over;
}

ZStatus invalid(const char* text) { return Err(ZodiError::Invalid(text)); }

// Zero or negative sizes fail; xygauss amplitude may be negative, giving a dip instead of a bump,
// and only zero is rejected. Cylinder axis and plane normal use the same 1e-6 length floor as
// cylinder_frame in the penalty code.
struct ShapeCheck {
  ZStatus operator()(const shape::Box& b) const {
    for (int k = 0; k < 3; ++k)
      if (b.min[k] >= b.max[k]) return invalid("box constraint requires max > min");
    return {};
  }
  ZStatus operator()(const shape::Cube& c) const {
    if (c.side <= 0.0f) return invalid("cube constraint side must be > 0");
    return {};
  }
  ZStatus operator()(const shape::Sphere& s) const {
    if (s.radius <= 0.0f) return invalid("sphere constraint radius must be > 0");
    return {};
  }
  ZStatus operator()(const shape::Ellipsoid& e) const {
    for (int k = 0; k < 3; ++k)
      if (e.radii[k] <= 0.0f) return invalid("ellipsoid constraint radii must be > 0");
    return {};
  }
  ZStatus operator()(const shape::Cylinder& c) const {
    if (c.radius <= 0.0f || c.height <= 0.0f) return invalid("cylinder constraint radius/height must be > 0");
    if (length3(c.axis) <= 1e-6f) return invalid("cylinder constraint axis must be non-zero");
    return {};
  }
  ZStatus operator()(const shape::Plane& p) const {
    if (length3(p.normal) <= 1e-6f) return invalid("plane constraint normal must be non-zero");
    return {};
  }
  ZStatus operator()(const shape::XyGauss& g) const {
    if (g.sigma[0] <= 0.0f || g.sigma[1] <= 0.0f) return invalid("xygauss constraint sigma values must be > 0");
    if (g.amplitude == 0.0f) return invalid("xygauss constraint amplitude must be non-zero");
    return {};
  }
};

// Above/below test of one point against a plane or Gaussian surface; false
// for any other shape.
bool half_space_holds(const ShapeSpec& s, const Vec3& p, bool above) noexcept {
  if (const auto* pl = std::get_if<shape::Plane>(&s.variant())) {
    const float d = dot3(sub3(p, pl->point), pl->normal);
    // Points within 1e-6 on the wrong side of the plane still hold; the Gaussian test has no
    // tolerance, and a point exactly on the surface holds both above and below.
    return above ? d >= -1e-6f : d <= 1e-6f;
  }
  if (const auto* g = std::get_if<shape::XyGauss>(&s.variant())) {
    const float h = xygauss_height(*g, p[0], p[1]);
    return above ? p[2] >= h : h >= p[2];
  }
  return false;
}

// An empty point list holds for every mode. Inside and Outside go through contains, so an XyGauss
// shape, which contains nothing, fails Inside for any point and always passes Outside.
bool constraint_holds(std::span<const Vec3> pts, const ConstraintSpec& c) noexcept {
  switch (c.mode) {
    case ConstraintMode::Inside:
      for (const Vec3& p : pts)
        if (!contains(c.shape, p)) return false;
      return true;
    case ConstraintMode::Outside:
      for (const Vec3& p : pts)
        if (contains(c.shape, p)) return false;
      return true;
    case ConstraintMode::Above:
    case ConstraintMode::Over:
    case ConstraintMode::Below: {
      const bool above = c.mode != ConstraintMode::Below;
      for (const Vec3& p : pts)
        if (!half_space_holds(c.shape, p, above)) return false;
      return true;
    }
  }
  // Reached only for a mode value outside the enumerators; such a record never holds, even for no
  // points.
  return false;
}

}  // namespace

ZStatus ConstraintSpec::validate() const {
  // Inside and Outside accept every shape, including Plane and XyGauss; only the half-space modes
  // restrict the shape, and shape checks run only after this passes.
  if (is_half_space_mode(mode) && !std::holds_alternative<shape::Plane>(shape.variant()) &&
      !std::holds_alternative<shape::XyGauss>(shape.variant()))
    return invalid("above/below/over constraints require plane or xygauss shape");
  return std::visit(ShapeCheck{}, shape.variant());
}

const char* mode_name(ConstraintMode m) noexcept {
  switch (m) {
    case ConstraintMode::Inside: return "inside";
    case ConstraintMode::Outside: return "outside";
    case ConstraintMode::Above: return "above";
    case ConstraintMode::Below: return "below";
    case ConstraintMode::Over: return "over";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const char* shape_tag(const ShapeSpec& s) noexcept {
  static constexpr const char* kTags[] = {"box", "cube", "sphere", "ellipsoid", "cylinder", "plane", "xygauss"};
  const std::size_t i = s.variant().index();
  // A variant left valueless by an exception reports index variant_npos and gets the empty tag.
  return i < 7 ? kTags[i] : "";
}

float xygauss_height(const shape::XyGauss& g, float x, float y) noexcept {
  const float dx = x - g.center[0];
  const float dy = y - g.center[1];
  const float sx = g.sigma[0];
  const float sy = g.sigma[1];
  // (sx + sx) * sx is 2 sx^2. Example: dx = sx, dy = 0 gives e = -0.5 and a height of roughly z0 +
  // 0.607 * amplitude.
  const float e = (-dx * dx) / ((sx + sx) * sx) - (dy * dy) / ((sy + sy) * sy);
  // The skipped term is at most amplitude * exp(-50), so the height returned here is exactly z0.
  if (e <= -50.0f) return g.z0;
  return g.amplitude * std::exp(e) + g.z0;
}

bool contains(const ShapeSpec& s, const Vec3& p) noexcept {
  struct V {
    const Vec3& p;
    bool operator()(const shape::Box& b) const {
      // Written as !(lo <= p && p <= hi) so a NaN coordinate counts as outside; the cube and
      // cylinder tests use the same form.
      for (int k = 0; k < 3; ++k)
        if (!(b.min[k] <= p[k] && p[k] <= b.max[k])) return false;
      return true;
    }
    bool operator()(const shape::Cube& c) const {
      const float h = c.side * 0.5f;
      for (int k = 0; k < 3; ++k)
        if (!(c.center[k] - h <= p[k] && p[k] <= c.center[k] + h)) return false;
      return true;
    }
    bool operator()(const shape::Sphere& s) const {
      const Vec3 d = sub3(p, s.center);
      return dot3(d, d) <= s.radius * s.radius;
    }
    bool operator()(const shape::Ellipsoid& e) const {
      float q = 0.0f;
      for (int k = 0; k < 3; ++k) {
        const float t = (p[k] - e.center[k]) / e.radii[k];
        q += t * t;
      }
      return q <= 1.0f;
    }
    bool operator()(const shape::Cylinder& c) const {
      const float len = length3(c.axis);
      // Validated records never reach this; an unvalidated zero axis contains no point.
      if (len <= 1e-6f) return false;
      const Vec3 u = {c.axis[0] / len, c.axis[1] / len, c.axis[2] / len};
      const Vec3 r = sub3(p, c.base);
      const float t = dot3(r, u);
      if (!(t >= 0.0f && t <= c.height)) return false;
      const Vec3 w = {r[0] - t * u[0], r[1] - t * u[1], r[2] - t * u[2]};
      return dot3(w, w) <= c.radius * c.radius;
    }
    // Points on the plane or up to 1e-6 behind it count as contained, the same tolerance
    // half_space_holds uses for above.
    bool operator()(const shape::Plane& pl) const { return dot3(sub3(p, pl.point), pl.normal) >= -1e-6f; }
    bool operator()(const shape::XyGauss&) const { return false; }
  };
  return std::visit(V{p}, s.variant());
}

bool satisfies_constraints(std::span<const Vec3> points, std::span<const ConstraintSpec> constraints,
                           const std::optional<pbc::PbcBox>& box) {
  // Without a box, wrapped stays empty and unallocated, and pts views the caller's points
  // directly.
  std::vector<Vec3> wrapped;
  std::span<const Vec3> pts = points;
  if (box) {
    wrapped.reserve(points.size());
    for (const Vec3& p : points) wrapped.push_back(box->wrap(p));
    pts = wrapped;
  }
  // No constraints means every point set passes, and a set with no points passes every constraint
  // with a valid mode.
  for (const ConstraintSpec& c : constraints)
    if (!constraint_holds(pts, c)) return false;
  return true;
}

// ------------------------------------------------------------ JSON

const vorn_json::EnumDesc<ConstraintMode>& json_enum(vorn_json::Tag<ConstraintMode>) {
  // Names pair with enumerators by position, listed in the enum's value order.
  static const vorn_json::EnumDesc<ConstraintMode> d{
      "ConstraintMode",
      {"inside", "outside", "above", "below", "over"},
      {ConstraintMode::Inside, ConstraintMode::Outside, ConstraintMode::Above, ConstraintMode::Below,
       ConstraintMode::Over}};
  return d;
}

const vorn_json::VariantDesc<ShapeSpec>& json_variant(vorn_json::Tag<ShapeSpec>) {
  // Tag names are listed in ShapeVariant's alternative order, the same as kTags in shape_tag.
  static const vorn_json::VariantDesc<ShapeSpec> d{
      "ShapeSpec", "shape", {"box", "cube", "sphere", "ellipsoid", "cylinder", "plane", "xygauss"}};
  return d;
}

const vorn_json::RecordDesc<ConstraintSpec>& json_record(vorn_json::Tag<ConstraintSpec>) {
  // flatten puts the shape's tag and fields on the constraint's own object instead of nesting them
  // under a key.
  static const auto d = vorn_json::RecordBuilder<ConstraintSpec>("ConstraintSpec")
                            .field("mode", &ConstraintSpec::mode)
                            .flatten("shape", &ConstraintSpec::shape)
                            .build();
  return d;
}

namespace shape {
namespace {
template <class T>
vorn_json::RecordBuilder<T> variant_builder(const char* name) {
  return vorn_json::RecordBuilder<T>(name, "struct variant");
}
}  // namespace

const vorn_json::RecordDesc<Box>& json_record(vorn_json::Tag<Box>) {
  static const auto d = variant_builder<Box>("ShapeSpec::Box").field("min", &Box::min).field("max", &Box::max).build();
  return d;
}
const vorn_json::RecordDesc<Cube>& json_record(vorn_json::Tag<Cube>) {
  static const auto d =
      variant_builder<Cube>("ShapeSpec::Cube").field("center", &Cube::center).field("side", &Cube::side).build();
  return d;
}
const vorn_json::RecordDesc<Sphere>& json_record(vorn_json::Tag<Sphere>) {
  static const auto d = variant_builder<Sphere>("ShapeSpec::Sphere")
                            .field("center", &Sphere::center)
                            .field("radius", &Sphere::radius)
                            .build();
  return d;
}
const vorn_json::RecordDesc<Ellipsoid>& json_record(vorn_json::Tag<Ellipsoid>) {
  static const auto d = variant_builder<Ellipsoid>("ShapeSpec::Ellipsoid")
                            .field("center", &Ellipsoid::center)
                            .field("radii", &Ellipsoid::radii)
                            .build();
  return d;
}
const vorn_json::RecordDesc<Cylinder>& json_record(vorn_json::Tag<Cylinder>) {
  static const auto d = variant_builder<Cylinder>("ShapeSpec::Cylinder")
                            .field("base", &Cylinder::base)
                            .field("axis", &Cylinder::axis)
                            .field("radius", &Cylinder::radius)
                            .field("height", &Cylinder::height)
                            .build();
  return d;
}
const vorn_json::RecordDesc<Plane>& json_record(vorn_json::Tag<Plane>) {
  static const auto d = variant_builder<Plane>("ShapeSpec::Plane")
                            .field("point", &Plane::point)
                            .field("normal", &Plane::normal)
                            .build();
  return d;
}
const vorn_json::RecordDesc<XyGauss>& json_record(vorn_json::Tag<XyGauss>) {
  static const auto d = variant_builder<XyGauss>("ShapeSpec::XyGauss")
                            .field("center", &XyGauss::center)
                            .field("sigma", &XyGauss::sigma)
                            .field("z0", &XyGauss::z0)
                            .field("amplitude", &XyGauss::amplitude)
                            .build();
  return d;
}
}  // namespace shape

}  // namespace zodi_core::constraints
