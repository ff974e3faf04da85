#pragma once
// The packer configuration: the packing box, the structure entries and the
// global settings (most named after Packmol input keywords). Plain values;
// copies are deep. JSON: read from an object (or an array of the values in
// declaration order), unknown keys skipped; written compactly with every key
// in declaration order, absent values as null.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/constraints.hpp"

namespace vorn_pack::config {

using Point = std::array<float, 3>;
using RotBounds = std::array<std::array<float, 2>, 3>;
using zodi_core::constraints::ConstraintSpec;

// "orthorhombic": the shape of a box whose JSON leaves "shape" out.
std::string default_shape();

struct BoxSpec {
  Point size{};
  std::string shape = default_shape();
  bool operator==(const BoxSpec&) const = default;
};

// Per-atom radius settings of a structure entry (1-based template atom numbers).
struct AtomOverride {
  std::vector<std::uint64_t> indices;
  std::optional<float> radius;
  std::optional<float> fscale;
  std::optional<float> short_radius;
  std::optional<float> short_radius_scale;
  bool operator==(const AtomOverride&) const = default;
};

// A constraint that only the listed atoms (1-based) of every copy must satisfy.
struct AtomConstraintSpec {
  std::vector<std::uint64_t> indices;
  ConstraintSpec constraint;
  bool operator==(const AtomConstraintSpec&) const = default;
};

// One molecule to pack: its template, its copies and how they are placed.
struct StructureSpec {
  std::string path;
  std::uint64_t count = 1;
  std::optional<std::string> name;
  std::optional<std::string> topology;
  std::optional<std::string> restart_from;
  std::optional<std::string> restart_to;
  std::optional<std::vector<Point>> fixed_eulers;
  std::optional<std::string> chain;
  bool changechains = false;
  std::optional<std::string> segid;
  bool connect = true;
  std::optional<std::string> format;  // JSON alias "filetype"
  bool rotate = true;
  bool fixed = false;
  std::optional<std::vector<Point>> positions;
  std::optional<Point> translate;
  bool center = true;
  std::optional<float> min_distance;
  std::optional<std::int32_t> resnumbers;
  std::optional<std::uint64_t> maxmove;
  std::optional<std::uint64_t> nloop;
  std::optional<std::uint64_t> nloop0;
  std::vector<ConstraintSpec> constraints;
  std::optional<float> radius;
  std::optional<float> fscale;
  std::optional<float> short_radius;
  std::optional<float> short_radius_scale;
  std::vector<AtomOverride> atom_overrides;
  std::vector<AtomConstraintSpec> atom_constraints;
  std::optional<RotBounds> rot_bounds;
  bool operator==(const StructureSpec&) const = default;
};

struct PackConfig {
  BoxSpec box;
  std::vector<StructureSpec> structures;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> max_attempts;
  std::optional<float> min_distance;
  std::optional<std::string> filetype;
  bool add_box_sides = true;
  std::optional<float> add_box_sides_fix;
  bool add_amber_ter = false;
  bool amber_ter_preserve = false;
  bool hexadecimal_indices = false;
  bool ignore_conect = false;
  bool non_standard_conect = false;
  bool pbc = false;
  std::optional<Point> pbc_min;
  std::optional<Point> pbc_max;
  std::optional<std::uint64_t> maxit;
  std::optional<std::uint64_t> nloop;
  std::optional<std::uint64_t> nloop0;
  bool avoid_overlap = true;
  bool packall = false;
  bool check = false;
  std::optional<float> sidemax;
  std::optional<float> discale;
  std::optional<float> precision;
  bool chkgrad = false;
  std::optional<std::int32_t> iprint1;
  std::optional<std::int32_t> iprint2;
  std::optional<std::uint64_t> gencan_maxit;
  std::optional<float> gencan_step;
  bool use_short_tol = false;
  std::optional<float> short_tol_dist;
  std::optional<float> short_tol_scale;
  std::optional<float> movefrac;
  bool movebadrandom = false;
  bool disable_movebad = false;
  std::optional<std::uint64_t> maxmove;
  bool randominitialpoint = false;
  std::optional<float> fbins;
  std::optional<float> writeout;
  bool writebad = false;
  std::optional<std::string> restart_from;
  std::optional<std::string> restart_to;
  std::optional<std::uint64_t> relax_steps;
  std::optional<float> relax_step;
  std::optional<std::string> write_crd;
  std::optional<vorn_structure::model::OutputSpec> output;
  // Set by the Packmol-style reader for an input without a pbc line: its
  // periodic corners, when present, are the union of its inside regions.
  // Not part of the JSON form; the run words its refusals by it.
  bool box_from_inside_regions = false;

  bool operator==(const PackConfig&) const = default;

  // Whether the configuration can be run: nothing, or the first failed check
  // as an invalid-configuration error. Only values that are present are judged.
  PStatus validate() const;
  // A validated copy with the defaults filled in, the shape and the output
  // format in canonical form and the box spanning the periodic corners when
  // both are given. This record is left unchanged.
  PResult<PackConfig> normalized() const;
};

// JSON text of the records (compact, declaration order, every key present).
std::string to_json(const PackConfig& c);
std::string to_json(const StructureSpec& s);
// Reading a whole JSON text as a configuration; the error is the JSON
// reader's, with its position.
vorn_json::Result<PackConfig> pack_config_from_json(std::string_view text);

// JSON declarations (found by argument-dependent lookup).
const vorn_json::RecordDesc<BoxSpec>& json_record(vorn_json::Tag<BoxSpec>);
const vorn_json::RecordDesc<AtomOverride>& json_record(vorn_json::Tag<AtomOverride>);
const vorn_json::RecordDesc<AtomConstraintSpec>& json_record(vorn_json::Tag<AtomConstraintSpec>);
const vorn_json::RecordDesc<StructureSpec>& json_record(vorn_json::Tag<StructureSpec>);
const vorn_json::RecordDesc<PackConfig>& json_record(vorn_json::Tag<PackConfig>);

}  // namespace vorn_pack::config
