/*
 * Declares the JSON layout of the packing configuration and its nested records, checks a parsed
 * configuration, and produces a normalised copy. pack_config_from_json only reads; validate
 * applies range and consistency rules to the configuration and each structure entry, then refuses
 * non-finite numbers as its last step. normalized copies, validates the copy, then fills unset
 * settings with defaults and derives box size and output format, so code that needs filled values
 * must use its result.
 */
#include "vorn-pack/src/config.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-structure/src/output_spec_json.hpp"

namespace vorn_pack::config {

namespace {
// Passed as the third argument of field(); fields registered without it are the box size,
// structure path, AtomOverride and AtomConstraintSpec members, and the configuration's box and
// structures.
constexpr unsigned kD = vorn_json::kDefault;
}

// Also the name normalized writes in place of "cubic".
std::string default_shape() { return "orthorhombic"; }

// ------------------------------------------------------------ JSON form

const vorn_json::RecordDesc<BoxSpec>& json_record(vorn_json::Tag<BoxSpec>) {
  static const auto d = vorn_json::RecordBuilder<BoxSpec>("BoxSpec")
                            .field("size", &BoxSpec::size)
                            .field("shape", &BoxSpec::shape, kD)
                            .build();
  return d;
}

// Indices here are 1-based atom numbers; validation does not bound them, build_atom_params does so
// against the template's atom count.
const vorn_json::RecordDesc<AtomOverride>& json_record(vorn_json::Tag<AtomOverride>) {
  static const auto d = vorn_json::RecordBuilder<AtomOverride>("AtomOverride")
                            .field("indices", &AtomOverride::indices)
                            .field("radius", &AtomOverride::radius, kD)
                            .field("fscale", &AtomOverride::fscale, kD)
                            .field("short_radius", &AtomOverride::short_radius, kD)
                            .field("short_radius_scale", &AtomOverride::short_radius_scale, kD)
                            .build();
  return d;
}

const vorn_json::RecordDesc<AtomConstraintSpec>& json_record(vorn_json::Tag<AtomConstraintSpec>) {
  static const auto d = vorn_json::RecordBuilder<AtomConstraintSpec>("AtomConstraintSpec")
                            .field("indices", &AtomConstraintSpec::indices)
                            .field("constraint", &AtomConstraintSpec::constraint)
                            .build();
  return d;
}

const vorn_json::RecordDesc<StructureSpec>& json_record(vorn_json::Tag<StructureSpec>) {
  using S = StructureSpec;
  // alias("version")-style aliases attach to the field before them, so "filetype" is a second key
  // for format; PackConfig has a separate filetype field of its own.
  static const auto d = vorn_json::RecordBuilder<S>("StructureSpec")
                            .field("path", &S::path)
                            .field("count", &S::count, kD)
                            .field("name", &S::name, kD)
                            .field("topology", &S::topology, kD)
                            .field("restart_from", &S::restart_from, kD)
                            .field("restart_to", &S::restart_to, kD)
                            .field("fixed_eulers", &S::fixed_eulers, kD)
                            .field("chain", &S::chain, kD)
                            .field("changechains", &S::changechains, kD)
                            .field("segid", &S::segid, kD)
                            .field("connect", &S::connect, kD)
                            .field("format", &S::format, kD)
                            .alias("filetype")
                            .field("rotate", &S::rotate, kD)
                            .field("fixed", &S::fixed, kD)
                            .field("positions", &S::positions, kD)
                            .field("translate", &S::translate, kD)
                            .field("center", &S::center, kD)
                            .field("min_distance", &S::min_distance, kD)
                            .field("resnumbers", &S::resnumbers, kD)
                            .field("maxmove", &S::maxmove, kD)
                            .field("nloop", &S::nloop, kD)
                            .field("nloop0", &S::nloop0, kD)
                            .field("constraints", &S::constraints, kD)
                            .field("radius", &S::radius, kD)
                            .field("fscale", &S::fscale, kD)
                            .field("short_radius", &S::short_radius, kD)
                            .field("short_radius_scale", &S::short_radius_scale, kD)
                            .field("atom_overrides", &S::atom_overrides, kD)
                            .field("atom_constraints", &S::atom_constraints, kD)
                            .field("rot_bounds", &S::rot_bounds, kD)
                            .build();
  return d;
}

const vorn_json::RecordDesc<PackConfig>& json_record(vorn_json::Tag<PackConfig>) {
  using C = PackConfig;
  // The key "min_distance" is the setting that error messages call "tolerance".
  static const auto d = vorn_json::RecordBuilder<C>("PackConfig")
                            .field("box", &C::box)
                            .field("structures", &C::structures)
                            .field("seed", &C::seed, kD)
                            .field("max_attempts", &C::max_attempts, kD)
                            .field("min_distance", &C::min_distance, kD)
                            .field("filetype", &C::filetype, kD)
                            .field("add_box_sides", &C::add_box_sides, kD)
                            .field("add_box_sides_fix", &C::add_box_sides_fix, kD)
                            .field("add_amber_ter", &C::add_amber_ter, kD)
                            .field("amber_ter_preserve", &C::amber_ter_preserve, kD)
                            .field("hexadecimal_indices", &C::hexadecimal_indices, kD)
                            .field("ignore_conect", &C::ignore_conect, kD)
                            .field("non_standard_conect", &C::non_standard_conect, kD)
                            .field("pbc", &C::pbc, kD)
                            .field("pbc_min", &C::pbc_min, kD)
                            .field("pbc_max", &C::pbc_max, kD)
                            .field("maxit", &C::maxit, kD)
                            .field("nloop", &C::nloop, kD)
                            .field("nloop0", &C::nloop0, kD)
                            .field("avoid_overlap", &C::avoid_overlap, kD)
                            .field("packall", &C::packall, kD)
                            .field("check", &C::check, kD)
                            .field("sidemax", &C::sidemax, kD)
                            .field("discale", &C::discale, kD)
                            .field("precision", &C::precision, kD)
                            .field("chkgrad", &C::chkgrad, kD)
                            .field("iprint1", &C::iprint1, kD)
                            .field("iprint2", &C::iprint2, kD)
                            .field("gencan_maxit", &C::gencan_maxit, kD)
                            .field("gencan_step", &C::gencan_step, kD)
                            .field("use_short_tol", &C::use_short_tol, kD)
                            .field("short_tol_dist", &C::short_tol_dist, kD)
                            .field("short_tol_scale", &C::short_tol_scale, kD)
                            .field("movefrac", &C::movefrac, kD)
                            .field("movebadrandom", &C::movebadrandom, kD)
                            .field("disable_movebad", &C::disable_movebad, kD)
                            .field("maxmove", &C::maxmove, kD)
                            .field("randominitialpoint", &C::randominitialpoint, kD)
                            .field("fbins", &C::fbins, kD)
                            .field("writeout", &C::writeout, kD)
                            .field("writebad", &C::writebad, kD)
                            .field("restart_from", &C::restart_from, kD)
                            .field("restart_to", &C::restart_to, kD)
                            .field("relax_steps", &C::relax_steps, kD)
                            .field("relax_step", &C::relax_step, kD)
                            .field("write_crd", &C::write_crd, kD)
                            .field("output", &C::output, kD)
                            .build();
  return d;
}

// Both writers use the same record descriptors that reading uses.
std::string to_json(const PackConfig& c) { return vorn_json::to_text(c); }
std::string to_json(const StructureSpec& s) { return vorn_json::to_text(s); }

// Only reads; nothing is validated or defaulted here, so callers must go on to validate or
// normalized.
vorn_json::Result<PackConfig> pack_config_from_json(std::string_view text) {
  vorn_json::ReadOptions opts;
  opts.reject_trailing = true;
  return vorn_json::read<PackConfig>(text, opts);
}

// ------------------------------------------------------------ validation

namespace {

PStatus invalid(const char* msg) { return Err(PackError::InvalidConfig(msg)); }

// Comparisons are written so that a NaN value passes them.
bool le0(const std::optional<float>& v) { return v.has_value() && *v <= 0.0f; }
// Absent values pass; only an explicit zero is refused.
bool is0(const std::optional<std::uint64_t>& v) { return v.has_value() && *v == 0; }

// The constraint's own validate decides its rules; its error is converted to a PackError.
PStatus check_constraint(const ConstraintSpec& c) {
  zodi_core::ZStatus st = c.validate();
  if (!st.ok()) return Err(PackError::from(st.error()));
  return {};
}

PStatus validate_structure(const StructureSpec& s, const PackConfig& c) {
  if (s.count == 0) return invalid("structure count must be > 0");
  // When both are given, each position needs exactly one set of angles.
  if (s.positions && s.fixed_eulers && s.positions->size() != s.fixed_eulers->size())
    return invalid("fixed_eulers length must match positions length");
  // Each pair is [min, max]; e.g. [10, 5] fails while [5, 5] passes.
  if (s.rot_bounds)
    for (const auto& pair : *s.rot_bounds)
      if (pair[0] > pair[1]) return invalid("rotation bounds must satisfy min <= max");
  if (s.resnumbers && (*s.resnumbers < 0 || *s.resnumbers > 3)) return invalid("resnumbers must be 0, 1, 2, or 3");
  if (is0(s.maxmove)) return invalid("structure maxmove must be > 0");
  if (is0(s.nloop)) return invalid("structure nloop must be > 0");
  if (is0(s.nloop0)) return invalid("structure nloop0 must be > 0");
  if (s.chain && s.chain->empty()) return invalid("chain cannot be empty");
  if (s.chain && s.changechains) return invalid("changechains and chain are not compatible");
  if (s.segid && s.segid->empty()) return invalid("segid cannot be empty");
  // A fixed entry repeated more than once needs placements from somewhere: its positions, its own
  // restart_from, or the configuration's.
  if (s.fixed && s.count > 1 && !s.positions && !s.restart_from && !c.restart_from)
    return invalid("fixed structures with count>1 require positions or restart_from");
  // e.g. fixed with count 3 and two positions fails, while three positions pass.
  if (s.fixed && s.count > 1 && s.positions && s.positions->size() != s.count)
    return invalid("fixed positions length must match count");
  // Only the entry's own restart_from excludes positions; the configuration's restart_from does
  // not.
  if (s.positions && s.restart_from) return invalid("structure cannot use positions and restart_from together");
  for (const ConstraintSpec& k : s.constraints) VORN_TRY(check_constraint(k));
  for (const AtomConstraintSpec& a : s.atom_constraints) {
    // Only emptiness and zero are refused here; upper bounds depend on the template and are not
    // known yet.
    if (a.indices.empty()) return invalid("atom constraint indices must be non-empty");
    for (std::uint64_t i : a.indices)
      if (i == 0) return invalid("atom constraint indices must be 1-based");
    VORN_TRY(check_constraint(a.constraint));
  }
  return {};
}

// Non-finite numbers (NaN, infinite) would reach the placement's random
// draws and the grids; they are refused after the checks above.
bool finite(float v) { return std::isfinite(v); }
// An absent value counts as finite.
bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }
bool finite(const Point& p) { return finite(p[0]) && finite(p[1]) && finite(p[2]); }
bool finite(const std::optional<Point>& p) { return !p || finite(*p); }
bool finite(const std::optional<std::vector<Point>>& list) {
  if (!list) return true;
  for (const Point& p : *list)
    if (!finite(p)) return false;
  return true;
}
bool finite(const std::array<float, 2>& v) { return finite(v[0]) && finite(v[1]); }

// The last branch covers every shape alternative not named before it and checks center, sigma, z0
// and amplitude.
bool finite(const ConstraintSpec& c) {
  using namespace zodi_core::constraints;
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ShapeSpec::Box>) return finite(s.min) && finite(s.max);
        else if constexpr (std::is_same_v<T, ShapeSpec::Cube>) return finite(s.center) && finite(s.side);
        else if constexpr (std::is_same_v<T, ShapeSpec::Sphere>) return finite(s.center) && finite(s.radius);
        else if constexpr (std::is_same_v<T, ShapeSpec::Ellipsoid>) return finite(s.center) && finite(s.radii);
        else if constexpr (std::is_same_v<T, ShapeSpec::Cylinder>)
          return finite(s.base) && finite(s.axis) && finite(s.radius) && finite(s.height);
        else if constexpr (std::is_same_v<T, ShapeSpec::Plane>) return finite(s.point) && finite(s.normal);
        else return finite(s.center) && finite(s.sigma) && finite(s.z0) && finite(s.amplitude);
      },
      c.shape.variant());
}

// Runs after every range check because those comparisons let NaN through; e.g. sidemax NaN passes
// le0 and the sidemax comparison, then is refused here as "sidemax must be finite".
PStatus check_finite(const PackConfig& c) {
  auto need = [](bool ok, const char* what) -> PStatus {
    if (!ok) return Err(PackError::InvalidConfig(std::string(what) + " must be finite"));
    return {};
  };
  VORN_TRY(need(finite(c.box.size), "box size"));
  // NaN bounds slip past the min < max test in validate, since NaN >= x is false, and are caught
  // here.
  VORN_TRY(need(finite(c.pbc_min) && finite(c.pbc_max), "pbc bounds"));
  // Optional global settings paired with the name used in the message; min_distance is reported as
  // "tolerance".
  const std::pair<const std::optional<float>*, const char*> settings[] = {
      {&c.min_distance, "tolerance"},     {&c.add_box_sides_fix, "add_box_sides_fix"},
      {&c.sidemax, "sidemax"},            {&c.discale, "discale"},
      {&c.precision, "precision"},        {&c.gencan_step, "gencan_step"},
      {&c.short_tol_dist, "short_tol_dist"}, {&c.short_tol_scale, "short_tol_scale"},
      {&c.movefrac, "movefrac"},          {&c.fbins, "fbins"},
      {&c.writeout, "writeout"},          {&c.relax_step, "relax_step"}};
  for (const auto& [v, name] : settings) VORN_TRY(need(finite(*v), name));
  for (const StructureSpec& s : c.structures) {
    // Checked for every structure entry, fixed or not.
    VORN_TRY(need(finite(s.positions) && finite(s.fixed_eulers), "fixed positions and angles"));
    VORN_TRY(need(finite(s.translate), "translate"));
    VORN_TRY(need(finite(s.min_distance) && finite(s.radius) && finite(s.fscale) && finite(s.short_radius) &&
                      finite(s.short_radius_scale),
                  "structure radii and scales"));
    if (s.rot_bounds)
      for (const auto& pair : *s.rot_bounds) VORN_TRY(need(finite(pair), "rotation bounds"));
    for (const AtomOverride& o : s.atom_overrides)
      VORN_TRY(need(finite(o.radius) && finite(o.fscale) && finite(o.short_radius) && finite(o.short_radius_scale),
                    "atom radii and scales"));
    for (const ConstraintSpec& k : s.constraints) VORN_TRY(need(finite(k), "constraint parameters"));
    for (const AtomConstraintSpec& a : s.atom_constraints) VORN_TRY(need(finite(a.constraint), "constraint parameters"));
  }
  return {};
}

}  // namespace

PStatus PackConfig::validate() const {
  if (structures.empty()) return invalid("structures list is empty");
  {
    // Packed molecules are numbered with 32-bit signed integers.
    constexpr std::uint64_t kMaxMolecules = 2147483647;
    std::uint64_t molecules = 0;
    for (const StructureSpec& s : structures) {
      // Each count is capped at kMaxMolecules + 1 before adding, so the running sum stays small
      // enough not to wrap; e.g. counts 2147483000 and 1000 sum to 2147484000 and fail on the
      // second entry.
      molecules += std::min<std::uint64_t>(s.count, kMaxMolecules + 1);
      if (molecules > kMaxMolecules) return invalid("total molecule count must be <= 2147483647");
    }
  }
  // The bounds come as a pair: both or neither.
  if (pbc_min.has_value() != pbc_max.has_value()) return invalid("pbc_min and pbc_max must be provided together");
  // Each axis needs min strictly below max; e.g. pbc_min [0,0,0] with pbc_max [10,10,0] fails on
  // the third axis.
  if (pbc_min && pbc_max)
    for (int k = 0; k < 3; ++k)
      if ((*pbc_min)[k] >= (*pbc_max)[k]) return invalid("pbc_max must be greater than pbc_min");
  for (float e : box.size)
    if (e <= 0.0f) return invalid("box size must be positive");
  {
    // The shape is compared case-insensitively, so "Cubic" and "ORTHORHOMBIC" are accepted.
    const std::string lower = vorn_support::to_ascii_lower(box.shape);
    if (lower != "cubic" && lower != "orthorhombic")
      return invalid("only orthorhombic boxes are supported (cubic is accepted as an alias)");
  }
  if (le0(sidemax)) return invalid("sidemax must be > 0");
  // Compares the configured box sides; normalized later overwrites them from the pbc bounds, after
  // this check.
  if (sidemax)
    for (float e : box.size)
      if (e > *sidemax) return invalid("box size exceeds sidemax");
  if (is0(maxit)) return invalid("maxit must be > 0");
  if (is0(nloop)) return invalid("nloop must be > 0");
  if (is0(nloop0)) return invalid("nloop0 must be > 0");
  if (le0(discale)) return invalid("discale must be a positive scale");
  if (le0(precision)) return invalid("precision must be a positive tolerance");
  if (le0(gencan_step)) return invalid("gencan_step must be a positive value");
  if (is0(gencan_maxit)) return invalid("gencan_maxit must be > 0");
  if (le0(short_tol_dist)) return invalid("short_tol_dist must be positive");
  // Applies only when both are set; an unset tolerance gets its default of 2.0 in normalized,
  // after validation, so it is never compared here.
  if (short_tol_dist && min_distance && *short_tol_dist > *min_distance)
    return invalid("short_tol_dist must be <= tolerance");
  if (le0(short_tol_scale)) return invalid("short_tol_scale must be positive");
  // e.g. 0 fails and 1 passes.
  if (movefrac && (*movefrac <= 0.0f || *movefrac > 1.0f)) return invalid("movefrac must be in (0, 1]");
  if (is0(maxmove)) return invalid("maxmove must be > 0");
  // Must be at least 1; the default filled in by normalized is about 1.732.
  if (fbins && *fbins < 1.0f) return invalid("fbins must be >= 1.0");
  if (le0(writeout)) return invalid("writeout must be a positive number of seconds");
  if (le0(relax_step)) return invalid("relax_step must be a positive value");
  for (const StructureSpec& s : structures) VORN_TRY(validate_structure(s, *this));
  // Structure rules run first, so the first structure error is reported before any non-finite
  // value.
  return check_finite(*this);
}

// ------------------------------------------------------------ normalisation

PResult<PackConfig> PackConfig::normalized() const {
  // Works on a copy, leaving the caller's configuration untouched, and validates it before any
  // default is filled in.
  PackConfig c = *this;
  VORN_TRY(c.validate());

  // "cubic" in any case becomes "orthorhombic"; other names are only lowercased.
  c.box.shape = vorn_support::eq_ignore_ascii_case(c.box.shape, "cubic") ? default_shape()
                                                                          : vorn_support::to_ascii_lower(c.box.shape);
  // Bounds given imply periodicity, and the box becomes their extent; e.g. min [0,0,0] and max
  // [30,40,50] give size [30,40,50], replacing the configured size.
  if (c.pbc_min && c.pbc_max) {
    c.pbc = true;
    for (int k = 0; k < 3; ++k) c.box.size[k] = (*c.pbc_max)[k] - (*c.pbc_min)[k];
  }
  if (!c.seed) c.seed = 1234567;
  if (!c.max_attempts) c.max_attempts = 100000;
  // build_atom_params halves this, so the default gives atoms a radius of 1.0.
  if (!c.min_distance) c.min_distance = 2.0f;
  // Validation refuses an empty list, so the fallback of 1 is never reached here; e.g. 3
  // structures give nloop0 60 and nloop 200 * 3 = 600.
  const std::uint64_t n = c.structures.empty() ? 1 : c.structures.size();
  if (!c.nloop0) c.nloop0 = 20 * n;
  if (!c.nloop) c.nloop = 200 * n;
  if (!c.precision) c.precision = 0.01f;
  if (!c.movefrac) c.movefrac = 0.05f;
  if (!c.discale) c.discale = 1.1f;
  if (!c.fbins) c.fbins = std::sqrt(3.0f);
  if (!c.relax_steps) c.relax_steps = 0;
  if (!c.relax_step) c.relax_step = 0.5f;
  // Follows maxit when set, otherwise 20.
  if (!c.gencan_maxit) c.gencan_maxit = c.maxit ? *c.maxit : 20;
  if (c.output) {
    auto& out = *c.output;
    // A format that is empty or only whitespace is treated as absent.
    if (!vorn_support::trim(out.format).empty()) {
      out.format = vorn_support::to_ascii_lower(out.format);
    } else {
      const std::optional<std::string_view> ext = vorn_support::path::extension(out.path);
      // Uses the lowercased path extension when there is one and it is valid UTF-8; otherwise
      // falls back to "pdb".
      out.format = ext && vorn_support::unicode::is_valid_utf8(*ext) ? vorn_support::to_ascii_lower(*ext)
                                                                     : std::string("pdb");
    }
  }
  return c;
}

}  // namespace vorn_pack::config
