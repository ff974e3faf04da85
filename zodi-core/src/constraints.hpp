#pragma once
// Packing constraints: a region or surface (ShapeSpec) and the side of it the
// atoms of a packed molecule must keep to (ConstraintMode). The packing
// engine, its JSON configuration and the request pipeline share these records.
//
// JSON form: one flat object, {"mode":"inside","shape":"sphere","center":[..],
// "radius":..}; every key required, unknown keys ignored, the shape tag may be
// the variant's ordinal (0..6). Written compactly in the order mode, shape,
// then the shape's fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "json/src/json.hpp"
#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pbc.hpp"

namespace zodi_core::constraints {

using Vec3 = std::array<float, 3>;
using Vec2 = std::array<float, 2>;

enum class ConstraintMode : std::uint8_t { Inside = 0, Outside = 1, Above = 2, Below = 3, Over = 4 };

namespace shape {
// Axis-aligned box from the low corner to the high corner.
struct Box {
  Vec3 min{};
  Vec3 max{};
  bool operator==(const Box&) const = default;
};
// Axis-aligned cube spanning center +- side/2.
struct Cube {
  Vec3 center{};
  float side = 0;
  bool operator==(const Cube&) const = default;
};
struct Sphere {
  Vec3 center{};
  float radius = 0;
  bool operator==(const Sphere&) const = default;
};
// Axis-aligned ellipsoid with semi-axes `radii` along x, y, z.
struct Ellipsoid {
  Vec3 center{};
  Vec3 radii{};
  bool operator==(const Ellipsoid&) const = default;
};
// Cylinder from the centre of its bottom face `base` along the direction of
// `axis` (any non-zero length) for `height`.
struct Cylinder {
  Vec3 base{};
  Vec3 axis{};
  float radius = 0;
  float height = 0;
  bool operator==(const Cylinder&) const = default;
};
// Plane through `point`; `normal` points to the positive side and its length
// weights the plane penalty.
struct Plane {
  Vec3 point{};
  Vec3 normal{};
  bool operator==(const Plane&) const = default;
};
// Surface z = z0 + amplitude * exp(-(dx^2 / (2 sx^2) + dy^2 / (2 sy^2))).
struct XyGauss {
  Vec2 center{};
  Vec2 sigma{};
  float z0 = 0;
  float amplitude = 0;
  bool operator==(const XyGauss&) const = default;
};
}  // namespace shape

using ShapeVariant = std::variant<shape::Box, shape::Cube, shape::Sphere, shape::Ellipsoid, shape::Cylinder,
                                  shape::Plane, shape::XyGauss>;

// The region or surface of a constraint: a tagged union whose alternatives
// are reachable as ShapeSpec::Box ... ShapeSpec::XyGauss.
struct ShapeSpec : ShapeVariant {
  using Box = shape::Box;
  using Cube = shape::Cube;
  using Sphere = shape::Sphere;
  using Ellipsoid = shape::Ellipsoid;
  using Cylinder = shape::Cylinder;
  using Plane = shape::Plane;
  using XyGauss = shape::XyGauss;

  using ShapeVariant::ShapeVariant;
  using ShapeVariant::operator=;
  ShapeSpec() = default;

  const ShapeVariant& variant() const noexcept { return *this; }
  ShapeVariant& variant() noexcept { return *this; }
};

struct ConstraintSpec {
  ConstraintMode mode = ConstraintMode::Inside;
  ShapeSpec shape;

  // The consistency check of one record; the first failed rule gives a
  // ZodiError::Invalid with its text. A NaN field fails no rule.
  ZStatus validate() const;

  bool operator==(const ConstraintSpec& o) const { return mode == o.mode && shape.variant() == o.shape.variant(); }
};

// JSON name of a mode ("inside", ...) and tag of a shape ("box", ...).
const char* mode_name(ConstraintMode m) noexcept;
const char* shape_tag(const ShapeSpec& s) noexcept;

// Whether p lies in the shape, bounds inclusive. The Gaussian surface
// encloses no region: false for every point.
bool contains(const ShapeSpec& shape, const Vec3& p) noexcept;

// Height of the Gaussian surface above (x, y); the exponential is skipped
// (height z0) once the exponent is -50 or lower.
float xygauss_height(const shape::XyGauss& g, float x, float y) noexcept;

// True when every point satisfies every constraint (list order, first failure
// wins). With a periodic box the points are wrapped into it first, into a
// temporary copy.
bool satisfies_constraints(std::span<const Vec3> points, std::span<const ConstraintSpec> constraints,
                           const std::optional<pbc::PbcBox>& box = std::nullopt);

// JSON declarations (found by argument-dependent lookup).
const vorn_json::EnumDesc<ConstraintMode>& json_enum(vorn_json::Tag<ConstraintMode>);
const vorn_json::VariantDesc<ShapeSpec>& json_variant(vorn_json::Tag<ShapeSpec>);
const vorn_json::RecordDesc<ConstraintSpec>& json_record(vorn_json::Tag<ConstraintSpec>);
namespace shape {
const vorn_json::RecordDesc<Box>& json_record(vorn_json::Tag<Box>);
const vorn_json::RecordDesc<Cube>& json_record(vorn_json::Tag<Cube>);
const vorn_json::RecordDesc<Sphere>& json_record(vorn_json::Tag<Sphere>);
const vorn_json::RecordDesc<Ellipsoid>& json_record(vorn_json::Tag<Ellipsoid>);
const vorn_json::RecordDesc<Cylinder>& json_record(vorn_json::Tag<Cylinder>);
const vorn_json::RecordDesc<Plane>& json_record(vorn_json::Tag<Plane>);
const vorn_json::RecordDesc<XyGauss>& json_record(vorn_json::Tag<XyGauss>);
}  // namespace shape

}  // namespace zodi_core::constraints

// The shape is a std::variant by inheritance; these let generic variant code
// (the JSON codec) see its alternatives.
template <>
struct std::variant_size<zodi_core::constraints::ShapeSpec>
    : std::variant_size<zodi_core::constraints::ShapeVariant> {};
template <std::size_t I>
struct std::variant_alternative<I, zodi_core::constraints::ShapeSpec>
    : std::variant_alternative<I, zodi_core::constraints::ShapeVariant> {};
