/*
 * Declares the records the tests read, write and build schemas from, each paired with a
 * json_record, json_enum or json_variant function that the library finds by its Tag overload and
 * that returns a function-local static descriptor, built on first call. The order of the builder
 * calls is the order in which the direct writer emits fields. kDefault lets a field be absent on
 * read, and the schema test shows such fields left out of "required". kSkipIfAbsent also drops an
 * empty optional when writing. Variants get their tag key and tag names from a VariantDesc, and
 * ConstraintSpec flattens its shape variant into its own object.
 */
#pragma once
// Records used by the tests: a record with every field kind, the packing
// constraint (a name enum and a flattened, internally tagged shape), and an
// untagged alternative.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/src/json.hpp"

namespace sample {

using vorn_json::kDefault;

using vorn_json::kSkipIfAbsent;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;

struct Inner {
  std::uint64_t a = 0;
  std::optional<std::string> b;
};
// The local static is initialised once, on the first call, and later calls return the same
// descriptor; b has kDefault, so only a is required.
inline const RecordDesc<Inner>& json_record(Tag<Inner>) {
  static const auto d = RecordBuilder<Inner>("Inner").field("a", &Inner::a).field("b", &Inner::b, kDefault).build();
  return d;
}

struct Sample {
  std::string name;
  std::size_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::uint8_t> opt;
  float scale = 1.5f;
  Inner inner;
  std::map<std::string, std::uint64_t> map;
  std::optional<std::array<float, 2>> pair;
  vorn_json::Value extra;
  std::int32_t shift = 0;
  bool flag = false;
};
inline const RecordDesc<Sample>& json_record(Tag<Sample>) {
  // count is read and written through vorn_json::Usize, which the schema shows as format "uint"
  // rather than "uint64"; opt has no kDefault, yet the schema leaves it out of "required" because
  // it is an optional.
  static const auto d = RecordBuilder<Sample>("Sample")
                            .field("name", &Sample::name)
                            .field<vorn_json::Usize>("count", &Sample::count)
                            .field("tags", &Sample::tags, kDefault)
                            .field("note", &Sample::note, kDefault)
                            .field("opt", &Sample::opt)
                            .field("scale", &Sample::scale, kDefault)
                            .field("inner", &Sample::inner)
                            .field("map", &Sample::map, kDefault)
                            .field("pair", &Sample::pair, kDefault)
                            .field("extra", &Sample::extra, kDefault)
                            .field("shift", &Sample::shift, kDefault)
                            .field("flag", &Sample::flag, kDefault)
                            .alias("flag_alias")
                            .build();
  return d;
}

enum class ConstraintMode { Inside, Outside, Above, Below, Over };
// Names pair with enumerators by position, so the two lists must stay in the same order: Inside is
// written as "inside" and Over as "over".
inline const vorn_json::EnumDesc<ConstraintMode>& json_enum(Tag<ConstraintMode>) {
  static const vorn_json::EnumDesc<ConstraintMode> d{
      "ConstraintMode",
      {"inside", "outside", "above", "below", "over"},
      {ConstraintMode::Inside, ConstraintMode::Outside, ConstraintMode::Above, ConstraintMode::Below,
       ConstraintMode::Over}};
  return d;
}

using Vec3 = std::array<float, 3>;
using Vec2 = std::array<float, 2>;
struct Box { Vec3 min{}; Vec3 max{}; };
struct Cube { Vec3 center{}; float side = 0; };
struct Sphere { Vec3 center{}; float radius = 0; };
struct Ellipsoid { Vec3 center{}; Vec3 radii{}; };
struct Cylinder { Vec3 base{}; Vec3 axis{}; float radius = 0; float height = 0; };
struct Plane { Vec3 point{}; Vec3 normal{}; };
struct XyGauss { Vec2 center{}; Vec2 sigma{}; float z0 = 0; float amplitude = 0; };
using ShapeSpec = std::variant<Box, Cube, Sphere, Ellipsoid, Cylinder, Plane, XyGauss>;

// Gives each shape record the name "ShapeSpec::T" and the kind "struct variant", so every
// alternative is described the same way.
#define SAMPLE_VARIANT(T) RecordBuilder<T>("ShapeSpec::" #T, "struct variant")
inline const RecordDesc<Box>& json_record(Tag<Box>) {
  static const auto d = SAMPLE_VARIANT(Box).field("min", &Box::min).field("max", &Box::max).build();
  return d;
}
inline const RecordDesc<Cube>& json_record(Tag<Cube>) {
  static const auto d = SAMPLE_VARIANT(Cube).field("center", &Cube::center).field("side", &Cube::side).build();
  return d;
}
inline const RecordDesc<Sphere>& json_record(Tag<Sphere>) {
  static const auto d = SAMPLE_VARIANT(Sphere).field("center", &Sphere::center).field("radius", &Sphere::radius).build();
  return d;
}
inline const RecordDesc<Ellipsoid>& json_record(Tag<Ellipsoid>) {
  static const auto d =
      SAMPLE_VARIANT(Ellipsoid).field("center", &Ellipsoid::center).field("radii", &Ellipsoid::radii).build();
  return d;
}
inline const RecordDesc<Cylinder>& json_record(Tag<Cylinder>) {
  static const auto d = SAMPLE_VARIANT(Cylinder)
                            .field("base", &Cylinder::base)
                            .field("axis", &Cylinder::axis)
                            .field("radius", &Cylinder::radius)
                            .field("height", &Cylinder::height)
                            .build();
  return d;
}
inline const RecordDesc<Plane>& json_record(Tag<Plane>) {
  static const auto d = SAMPLE_VARIANT(Plane).field("point", &Plane::point).field("normal", &Plane::normal).build();
  return d;
}
inline const RecordDesc<XyGauss>& json_record(Tag<XyGauss>) {
  static const auto d = SAMPLE_VARIANT(XyGauss)
                            .field("center", &XyGauss::center)
                            .field("sigma", &XyGauss::sigma)
                            .field("z0", &XyGauss::z0)
                            .field("amplitude", &XyGauss::amplitude)
                            .build();
  return d;
}
#undef SAMPLE_VARIANT
// Tag names follow ShapeSpec's alternative order by position, so "sphere" at index 2 selects
// Sphere; "shape" is the key that carries the tag.
inline const vorn_json::VariantDesc<ShapeSpec>& json_variant(Tag<ShapeSpec>) {
  static const vorn_json::VariantDesc<ShapeSpec> d{
      "ShapeSpec", "shape", {"box", "cube", "sphere", "ellipsoid", "cylinder", "plane", "xygauss"}};
  return d;
}

struct ConstraintSpec {
  // A default-constructed ShapeSpec holds its first alternative, Box, so a fresh ConstraintSpec is
  // an inside box.
  ConstraintMode mode = ConstraintMode::Inside;
  ShapeSpec shape;
};
// flatten merges the shape's tag key and the chosen alternative's fields into the constraint's own
// object, after mode, instead of nesting them under "shape".
inline const RecordDesc<ConstraintSpec>& json_record(Tag<ConstraintSpec>) {
  static const auto d = RecordBuilder<ConstraintSpec>("ConstraintSpec")
                            .field("mode", &ConstraintSpec::mode)
                            .flatten("shape", &ConstraintSpec::shape)
                            .build();
  return d;
}

struct NeutralizeConfig {
  bool enabled = false;
  std::optional<std::string> with;
};
inline const RecordDesc<NeutralizeConfig>& json_record(Tag<NeutralizeConfig>) {
  static const auto d = RecordBuilder<NeutralizeConfig>("NeutralizeConfig")
                            .field("enabled", &NeutralizeConfig::enabled, kDefault)
                            .field("with", &NeutralizeConfig::with, kDefault)
                            .build();
  return d;
}
using Neutralize = std::variant<bool, NeutralizeConfig>;
inline const vorn_json::VariantDesc<Neutralize>& json_variant(Tag<Neutralize>) {
  // An empty tag key and no names make this variant untagged; the schema test shows it as anyOf of
  // a boolean and NeutralizeConfig.
  static const vorn_json::VariantDesc<Neutralize> d{"Neutralize", "", {}};
  return d;
}

struct Holder {
  // The bool alternative is the default, and the record test writes it as "neutralize":false.
  Neutralize neutralize = false;
  std::vector<ConstraintSpec> constraints;
};
inline const RecordDesc<Holder>& json_record(Tag<Holder>) {
  static const auto d = RecordBuilder<Holder>("Holder")
                            .field("neutralize", &Holder::neutralize, kDefault)
                            .field("constraints", &Holder::constraints, kDefault)
                            .build();
  return d;
}

// An envelope whose absent optionals are left out when written.
struct Detail {
  std::string code;
  std::optional<std::string> path;
  std::string message;
};
inline const RecordDesc<Detail>& json_record(Tag<Detail>) {
  static const auto d = RecordBuilder<Detail>("Detail")
                            .field("code", &Detail::code)
                            .field("path", &Detail::path, kSkipIfAbsent)
                            .field("message", &Detail::message)
                            .build();
  return d;
}

}  // namespace sample

namespace sample {

// A component source: internally tagged by "kind", each alternative holding
// one field named like its tag.
struct ArtifactRef {
  std::string path;
  std::optional<std::string> topology;
};
inline const RecordDesc<ArtifactRef>& json_record(Tag<ArtifactRef>) {
  static const auto d = RecordBuilder<ArtifactRef>("ArtifactRef")
                            .field("path", &ArtifactRef::path)
                            .field("topology", &ArtifactRef::topology, kDefault)
                            .build();
  return d;
}
struct FromArtifact { ArtifactRef artifact; };
struct FromPolymerBuild { ArtifactRef polymer_build; };
inline const RecordDesc<FromArtifact>& json_record(Tag<FromArtifact>) {
  static const auto d = RecordBuilder<FromArtifact>("CompSource::Artifact", "struct variant")
                            .field("artifact", &FromArtifact::artifact)
                            .build();
  return d;
}
inline const RecordDesc<FromPolymerBuild>& json_record(Tag<FromPolymerBuild>) {
  static const auto d = RecordBuilder<FromPolymerBuild>("CompSource::PolymerBuild", "struct variant")
                            .field("polymer_build", &FromPolymerBuild::polymer_build)
                            .build();
  return d;
}
using CompSource = std::variant<FromArtifact, FromPolymerBuild>;
inline const vorn_json::VariantDesc<CompSource>& json_variant(Tag<CompSource>) {
  // Internally tagged by "kind", with names in alternative order: "artifact" for FromArtifact and
  // "polymer_build" for FromPolymerBuild.
  static const vorn_json::VariantDesc<CompSource> d{"CompSource", "kind", {"artifact", "polymer_build"}};
  return d;
}
struct Comp {
  CompSource source;
  std::size_t count = 0;
};
inline const RecordDesc<Comp>& json_record(Tag<Comp>) {
  // source has no kDefault, so it must be present; count defaults to 0 and is read as Usize.
  static const auto d = RecordBuilder<Comp>("Comp")
                            .field("source", &Comp::source)
                            .field<vorn_json::Usize>("count", &Comp::count, kDefault)
                            .build();
  return d;
}

}  // namespace sample
