/*
 * Turns Packmol-style input text into a PackConfig. parse_packmol_inp splits the text into lines
 * and feeds each one to a Parser. The Parser cuts comments, lowercases the keyword and routes the
 * line: "structure" and "end structure" open and close a StructureSpec, and "atoms" and "end
 * atoms" open and close an atom sub-block. Lines inside an atom sub-block go to the atom keywords;
 * lines inside a structure try the structure keywords and then the global ones; lines outside any
 * structure try only the global ones. finish closes the last block, requires tolerance and output,
 * and fills the box bounds from the union of "inside" regions when no pbc line gave them.
 */
#include "vorn-pack/src/inp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"

namespace vorn_pack::inp {

namespace {

using config::AtomConstraintSpec;
using config::AtomOverride;
using config::PackConfig;
using config::Point;
using config::StructureSpec;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;
using Tokens = std::vector<std::string_view>;

// Converts constrain_rotation's degrees to radians and gives the default rotation bounds [-kPi,
// kPi].
constexpr float kPi = 3.1415927f;
// Longest atom range "atoms i j" may expand to, and the most atom numbers all
// lists of one input may hold together: a block's list is copied into each of
// its atom constraints and overrides, so a short text could otherwise ask for
// unbounded memory.
constexpr std::uint64_t kMaxAtomRange = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxIndexBudget = std::uint64_t{1} << 25;

PackError parse_err(std::string msg) { return PackError::Parse(std::move(msg)); }

// Returns nullopt past the end, so that a short line reaches parse_f32 or parse_i64 and fails with
// "missing value" instead of indexing out of range.
std::optional<std::string_view> tok(const Tokens& t, std::size_t i) {
  return i < t.size() ? std::optional<std::string_view>(t[i]) : std::nullopt;
}

// Zero and negatives are rejected ("0" and "-3" both fail); a missing or non-integer token fails
// inside parse_i64.
PResult<std::uint64_t> parse_positive(std::optional<std::string_view> token) {
  const std::int64_t v = VORN_TRY(parse_i64(token));
  if (v < 1) return Err(parse_err("value must be positive"));
  return static_cast<std::uint64_t>(v);
}

// Reads tokens first, first + 1 and first + 2. Callers check the token count beforehand so that a
// short line gets a keyword-specific message.
PResult<Point> parse_point(const Tokens& t, std::size_t first) {
  Point p{};
  for (std::size_t k = 0; k < 3; ++k) p[k] = VORN_TRY(parse_f32(tok(t, first + k)));
  return p;
}

// A bare keyword counts as yes; any second token other than a case-insensitive "yes" gives false,
// so "connect no" is false and "avoid_overlap YES" is true.
bool yes_or_absent(const Tokens& t) { return t.size() < 2 || vorn_support::eq_ignore_ascii_case(t[1], "yes"); }

// Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1 instead of being
// rejected.
std::int32_t narrow_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// "over" is an alias of "above". nullopt tells callers that the keyword is not a constraint, and
// they go on to the other keywords.
std::optional<ConstraintMode> constraint_mode(std::string_view kw) {
  if (kw == "inside") return ConstraintMode::Inside;
  if (kw == "outside") return ConstraintMode::Outside;
  if (kw == "above" || kw == "over") return ConstraintMode::Above;
  if (kw == "below") return ConstraintMode::Below;
  return std::nullopt;
}

// The running union of the axis-aligned bounds of structure-level "inside"
// regions.
struct UnionBox {
  // Both are empty until the first merge, which sets them together.
  std::optional<Point> lo, hi;
  // The first call takes the corners as given; later calls widen each axis. a is the lower corner
  // and b the upper one.
  void merge(const Point& a, const Point& b) {
    if (!lo) {
      lo = a;
      hi = b;
      return;
    }
    for (int k = 0; k < 3; ++k) {
      (*lo)[k] = std::min((*lo)[k], a[k]);
      (*hi)[k] = std::max((*hi)[k], b[k]);
    }
  }
  // A cube adds centre plus or minus half its side, a sphere adds plus or minus its radius, and an
  // ellipsoid adds its radius on each axis; cylinders, planes and xygauss add nothing. A sphere at
  // (5, 5, 5) with radius 2 adds (3, 3, 3) to (7, 7, 7).
  void merge_shape(const ShapeSpec& s) {
    if (const auto* b = std::get_if<ShapeSpec::Box>(&s.variant())) {
      merge(b->min, b->max);
    } else if (const auto* c = std::get_if<ShapeSpec::Cube>(&s.variant())) {
      const float h = c->side / 2.0f;
      merge({c->center[0] - h, c->center[1] - h, c->center[2] - h}, {c->center[0] + h, c->center[1] + h, c->center[2] + h});
    } else if (const auto* p = std::get_if<ShapeSpec::Sphere>(&s.variant())) {
      const float r = p->radius;
      merge({p->center[0] - r, p->center[1] - r, p->center[2] - r}, {p->center[0] + r, p->center[1] + r, p->center[2] + r});
    } else if (const auto* e = std::get_if<ShapeSpec::Ellipsoid>(&s.variant())) {
      merge({e->center[0] - e->radii[0], e->center[1] - e->radii[1], e->center[2] - e->radii[2]},
            {e->center[0] + e->radii[0], e->center[1] + e->radii[1], e->center[2] + e->radii[2]});
    }
  }
};

// cfg collects the global settings and the closed structures. current is the open structure block,
// and indices is the atom list of the last atoms line.
struct Parser {
  PackConfig cfg;
  std::optional<StructureSpec> current;
  bool center_given = false;  // the open block has a center or centerofmass line
  // Each atom constraint, and each override without its own numbers, copies this list.
  std::vector<std::uint64_t> indices;
  bool atoms_open = false;
  UnionBox regions;
  // Checked in finish: an input without tolerance or output is rejected.
  bool tolerance_seen = false;
  bool output_seen = false;
  // The running total of index-list lengths charged over the whole input.
  std::uint64_t index_budget_used = 0;

  // The count is added before the check, so a request that fails still stays counted. The limit is
  // 2^25 in total.
  PStatus charge_indices(std::uint64_t n) {
    index_budget_used += n;
    if (index_budget_used > kMaxIndexBudget) return Err(parse_err("atom index lists too large"));
    return {};
  }

  // Defaults before any line: a unit box, add_box_sides off until its keyword appears, and
  // non_standard_conect and avoid_overlap on.
  Parser() {
    cfg.box.size = {1.0f, 1.0f, 1.0f};
    cfg.add_box_sides = false;
    cfg.non_standard_conect = true;
    cfg.avoid_overlap = true;
  }

  // With no block open, this only resets center_given. It runs at "end structure", at a new
  // "structure" line (so an unterminated block is still kept) and in finish.
  void close_entry() {
    if (current) {
      // A fixed molecule stands where its file puts it, turned about the
      // file's origin, unless the block asks for it to be centred first.
      if (current->fixed && !center_given) current->center = false;
      cfg.structures.push_back(std::move(*current));
    }
    current.reset();
    center_given = false;
  }

  // Exactly two numbers form an inclusive range in either order: "atoms 5 2" gives 2, 3, 4, 5. One
  // number, or three or more, form a literal list. A literal list is charged only when a
  // constraint or override copies it.
  PStatus atoms_line(const Tokens& t) {
    if (t.size() < 2) return Err(parse_err("atoms block missing indices"));
    std::vector<std::uint64_t> list;
    if (t.size() == 3) {
      const std::uint64_t a = VORN_TRY(parse_positive(t[1]));
      const std::uint64_t b = VORN_TRY(parse_positive(t[2]));
      const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
      // At most 2^24 atoms per range; the expansion is charged against the input-wide budget
      // before any memory is reserved.
      if (hi - lo >= kMaxAtomRange)
        return Err(parse_err("atoms range too large: " + std::string(t[1]) + " to " + std::string(t[2])));
      VORN_TRY(charge_indices(hi - lo + 1));
      list.reserve(static_cast<std::size_t>(hi - lo + 1));
      for (std::uint64_t i = lo; i <= hi; ++i) list.push_back(i);
    } else {
      list.reserve(t.size() - 1);
      for (std::size_t i = 1; i < t.size(); ++i) list.push_back(VORN_TRY(parse_positive(t[i])));
    }
    // Replaces the list of any earlier atoms line in the block.
    indices = std::move(list);
    atoms_open = true;
    return {};
  }

  // Global keywords; false when the keyword is not one of them.
  PResult<bool> global(const std::string& kw, const Tokens& t) {
    PackConfig& c = cfg;
    // The helpers parse token 1 into the field and return true, so a known keyword with a missing
    // or bad value fails instead of falling through.
    auto set_float = [&](std::optional<float>& field) -> PResult<bool> {
      field = VORN_TRY(parse_f32(tok(t, 1)));
      return true;
    };
    auto set_positive = [&](std::optional<std::uint64_t>& field) -> PResult<bool> {
      field = VORN_TRY(parse_positive(tok(t, 1)));
      return true;
    };
    // handle_structure_kw turns a missing argument into nullopt, so a bare text keyword clears its
    // field rather than failing.
    auto set_text = [&](std::optional<std::string>& field) -> PResult<bool> {
      field = handle_structure_kw(tok(t, 1));
      return true;
    };
    auto set_flag = [&](bool& field) -> PResult<bool> {
      field = true;
      return true;
    };
    if (kw == "tolerance") {
      c.min_distance = VORN_TRY(parse_f32(tok(t, 1)));
      tolerance_seen = true;
      return true;
    }
    // -1 takes the current Unix time in seconds; zero and the other negatives give seed 0.
    if (kw == "seed") {
      const std::int64_t v = VORN_TRY(parse_i64(tok(t, 1)));
      if (v == -1) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        c.seed = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
      } else {
        c.seed = v > 0 ? static_cast<std::uint64_t>(v) : 0;
      }
      return true;
    }
    // The format is the lowercased text after the last dot, or "pdb" when there is none: "out.XYZ"
    // gives "xyz".
    if (kw == "output") {
      if (t.size() < 2) return Err(parse_err("output requires path"));
      const std::string_view path = t[1];
      const std::size_t dot = path.rfind('.');
      vorn_structure::model::OutputSpec out;
      out.path = std::string(path);
      out.format = dot == std::string_view::npos ? std::string("pdb") : vorn_support::unicode::to_lower(path.substr(dot + 1));
      c.output = std::move(out);
      output_seen = true;
      return true;
    }
    if (kw == "filetype") return set_text(c.filetype);
    // "none" tokens are skipped. Three values give a box from the origin ("pbc 10 20 30" gives min
    // (0, 0, 0) and max (10, 20, 30)). Six or more use the first six as min and max. Any other
    // count fails.
    if (kw == "pbc") {
      std::vector<float> values;
      for (std::size_t i = 1; i < t.size(); ++i) {
        if (vorn_support::eq_ignore_ascii_case(t[i], "none")) continue;
        values.push_back(VORN_TRY(parse_f32(t[i])));
      }
      if (values.size() == 3) {
        c.pbc_min = Point{0, 0, 0};
        c.pbc_max = Point{values[0], values[1], values[2]};
      } else if (values.size() >= 6) {
        c.pbc_min = Point{values[0], values[1], values[2]};
        c.pbc_max = Point{values[3], values[4], values[5]};
      } else {
        return Err(parse_err("pbc requires 3 or 6 values"));
      }
      c.pbc = true;
      return true;
    }
    // One value sets both the outer iteration limit and the optimiser's limit.
    if (kw == "maxit") {
      const std::uint64_t v = VORN_TRY(parse_positive(tok(t, 1)));
      c.maxit = v;
      c.gencan_maxit = v;
      return true;
    }
    if (kw == "nloop") return set_positive(c.nloop);
    if (kw == "nloop0") return set_positive(c.nloop0);
    if (kw == "discale") return set_float(c.discale);
    if (kw == "sidemax") return set_float(c.sidemax);
    if (kw == "precision") return set_float(c.precision);
    if (kw == "movefrac") return set_float(c.movefrac);
    if (kw == "fbins") return set_float(c.fbins);
    if (kw == "writeout") return set_float(c.writeout);
    if (kw == "short_tol_dist") return set_float(c.short_tol_dist);
    if (kw == "short_tol_scale") return set_float(c.short_tol_scale);
    if (kw == "iprint1" || kw == "iprint2") {
      const std::int64_t v = VORN_TRY(parse_i64(tok(t, 1)));
      (kw == "iprint1" ? c.iprint1 : c.iprint2) = narrow_i32(v);
      return true;
    }
    if (kw == "writecrd") return set_text(c.write_crd);
    if (kw == "restart_from") return set_text(c.restart_from);
    if (kw == "restart_to") return set_text(c.restart_to);
    // The keyword always enables the sides; an argument that does not parse as a float is ignored
    // without error.
    if (kw == "add_box_sides") {
      c.add_box_sides = true;
      if (t.size() >= 2) {
        auto v = parse_f32(t[1]);
        if (v.ok()) c.add_box_sides_fix = v.value();
      }
      return true;
    }
    if (kw == "avoid_overlap") {
      c.avoid_overlap = yes_or_absent(t);
      return true;
    }
    if (kw == "check") return set_flag(c.check);
    if (kw == "chkgrad") return set_flag(c.chkgrad);
    if (kw == "packall") return set_flag(c.packall);
    if (kw == "writebad") return set_flag(c.writebad);
    if (kw == "ignore_conect") return set_flag(c.ignore_conect);
    if (kw == "non_standard_conect") return set_flag(c.non_standard_conect);
    if (kw == "hexadecimal_indices") return set_flag(c.hexadecimal_indices);
    if (kw == "add_amber_ter") return set_flag(c.add_amber_ter);
    if (kw == "amber_ter_preserve") return set_flag(c.amber_ter_preserve);
    if (kw == "use_short_tol") return set_flag(c.use_short_tol);
    if (kw == "movebadrandom") return set_flag(c.movebadrandom);
    if (kw == "disable_movebad") return set_flag(c.disable_movebad);
    if (kw == "randominitialpoint") return set_flag(c.randominitialpoint);
    // false lets line() try the next keyword set or report the keyword as unrecognized.
    return false;
  }

  // Structure keywords of the current entry; false when not one of them.
  PResult<bool> structure(const std::string& kw, const Tokens& t) {
    // Only called while a block is open, so current is set.
    StructureSpec& s = *current;
    auto set_float = [&](std::optional<float>& field) -> PResult<bool> {
      field = VORN_TRY(parse_f32(tok(t, 1)));
      return true;
    };
    auto set_positive = [&](std::optional<std::uint64_t>& field) -> PResult<bool> {
      field = VORN_TRY(parse_positive(tok(t, 1)));
      return true;
    };
    auto set_text = [&](std::optional<std::string>& field) -> PResult<bool> {
      field = handle_structure_kw(tok(t, 1));
      return true;
    };
    if (kw == "number") {
      s.count = VORN_TRY(parse_positive(tok(t, 1)));
      return true;
    }
    // Every structure-level "inside" widens the regions union, for free and fixed structures
    // alike; finish may use that union as the box bounds.
    if (const auto mode = constraint_mode(kw)) {
      ConstraintSpec c = VORN_TRY(parse_shape_constraint(*mode, t));
      if (*mode == ConstraintMode::Inside) regions.merge_shape(c.shape);
      s.constraints.push_back(std::move(c));
      return true;
    }
    // Each fixed line appends one position and one set of angles. The angles stay zero unless six
    // numbers follow the keyword, so four or five numbers still give zero angles.
    if (kw == "fixed") {
      if (t.size() < 4) return Err(parse_err("fixed requires x y z"));
      const Point pos = VORN_TRY(parse_point(t, 1));
      Point angles{0, 0, 0};
      if (t.size() >= 7) angles = VORN_TRY(parse_point(t, 4));
      s.fixed = true;
      if (!s.positions) s.positions.emplace();
      s.positions->push_back(pos);
      if (!s.fixed_eulers) s.fixed_eulers.emplace();
      s.fixed_eulers->push_back(angles);
      return true;
    }
    // center_given stops close_entry from switching centring off for a fixed structure.
    if (kw == "center" || kw == "centerofmass") {
      s.center = true;
      center_given = true;
      return true;
    }
    if (kw == "rotate" || kw == "norotate") {
      s.rotate = kw == "rotate";
      return true;
    }
    if (kw == "changechains") {
      s.changechains = true;
      return true;
    }
    if (kw == "connect") {
      s.connect = yes_or_absent(t);
      return true;
    }
    if (kw == "chain") return set_text(s.chain);
    if (kw == "segid") return set_text(s.segid);
    if (kw == "filetype") return set_text(s.format);
    if (kw == "restart_from") return set_text(s.restart_from);
    if (kw == "restart_to") return set_text(s.restart_to);
    if (kw == "translate") {
      if (t.size() < 4) return Err(parse_err("translate requires x y z"));
      s.translate = VORN_TRY(parse_point(t, 1));
      return true;
    }
    // The first use sets all three angle bounds to [-kPi, kPi]; the chosen angle then gets centre
    // plus or minus |delta|, in radians. Centre 90 and delta 30 give about [1.047, 2.094].
    if (kw == "constrain_rotation") {
      if (t.size() < 4) return Err(parse_err("constrain_rotation requires axis center delta"));
      const float center = VORN_TRY(parse_f32(t[2]));
      const float delta = VORN_TRY(parse_f32(t[3]));
      const std::string axis = vorn_support::unicode::to_lower(t[1]);
      // Packmol bounds the third Euler angle for x, the first for y and the
      // second for z (measured on its output against the angle convention
      // of the poses).
      int k = -1;
      if (axis == "x" || axis == "1") k = 2;
      else if (axis == "y" || axis == "2") k = 0;
      else if (axis == "z" || axis == "3") k = 1;
      if (k < 0) return Err(parse_err("invalid rotation axis"));
      if (!s.rot_bounds) s.rot_bounds = config::RotBounds{{{-kPi, kPi}, {-kPi, kPi}, {-kPi, kPi}}};
      const float c = center * kPi / 180.0f;
      const float d = std::fabs(delta) * kPi / 180.0f;
      (*s.rot_bounds)[k] = {c - d, d + c};
      return true;
    }
    if (kw == "nloop") return set_positive(s.nloop);
    if (kw == "nloop0") return set_positive(s.nloop0);
    if (kw == "maxmove") return set_positive(s.maxmove);
    if (kw == "resnumbers") {
      s.resnumbers = narrow_i32(VORN_TRY(parse_i64(tok(t, 1))));
      return true;
    }
    if (kw == "radius") return set_float(s.radius);
    if (kw == "fscale") return set_float(s.fscale);
    if (kw == "short_radius") return set_float(s.short_radius);
    if (kw == "short_radius_scale") return set_float(s.short_radius_scale);
    // false makes line() try the global keywords, so global settings may also appear inside a
    // structure block.
    return false;
  }

  // Unknown keywords fail here and do not fall back to the structure or global sets, so "end
  // atoms" must close the sub-block before other keywords.
  PStatus atoms_keyword(const std::string& kw, const Tokens& t) {
    StructureSpec& s = *current;
    if (const auto mode = constraint_mode(kw)) {
      // indices is empty only after "end atoms" or a new structure, so a constraint needs an atoms
      // line first.
      if (indices.empty()) return Err(parse_err("atoms block missing indices"));
      ConstraintSpec c = VORN_TRY(parse_shape_constraint(*mode, t));
      VORN_TRY(charge_indices(indices.size()));
      s.atom_constraints.push_back(AtomConstraintSpec{indices, std::move(c)});
      return {};
    }
    // A pointer to member picks which optional to set, so one path serves all four override
    // keywords.
    std::optional<float> AtomOverride::*field = nullptr;
    if (kw == "radius") field = &AtomOverride::radius;
    else if (kw == "fscale") field = &AtomOverride::fscale;
    else if (kw == "short_radius") field = &AtomOverride::short_radius;
    else if (kw == "short_radius_scale") field = &AtomOverride::short_radius_scale;
    if (field == nullptr) return Err(parse_err("unknown atoms keyword " + kw));
    AtomOverride o;
    o.*field = VORN_TRY(parse_f32(tok(t, 1)));
    // Numbers after the value limit the override to those atoms: "radius 1.5 3 4" covers atoms 3
    // and 4 only, and that list is not charged. Without them, the block's list is copied and
    // charged.
    if (t.size() > 2) {
      o.indices.reserve(t.size() - 2);
      for (std::size_t i = 2; i < t.size(); ++i) o.indices.push_back(VORN_TRY(parse_positive(t[i])));
    } else {
      VORN_TRY(charge_indices(indices.size()));
      o.indices = indices;
    }
    s.atom_overrides.push_back(std::move(o));
    return {};
  }

  PStatus line(std::string_view raw) {
    // A '#' or '!' anywhere, even in the middle of a token, ends the line.
    const std::size_t cut = raw.find_first_of("#!");
    if (cut != std::string_view::npos) raw = raw.substr(0, cut);
    raw = vorn_support::trim(raw);
    if (raw.empty()) return {};
    const Tokens t = vorn_support::unicode::split_whitespace(raw);
    if (t.empty()) return {};
    const std::string kw = vorn_support::unicode::to_lower(t[0]);

    // A bare "end", or "end" followed by another word, goes on to the keyword lookup below like
    // any other keyword.
    if (kw == "end" && t.size() >= 2) {
      const std::string what = vorn_support::unicode::to_lower(t[1]);
      if (what == "structure") {
        close_entry();
        atoms_open = false;
        indices.clear();
        return {};
      }
      if (what == "atoms") {
        atoms_open = false;
        indices.clear();
        return {};
      }
    }
    // Any open block is closed first, so a missing "end structure" still keeps the earlier
    // structure.
    if (kw == "structure") {
      if (t.size() < 2) return Err(parse_err("structure requires a path"));
      close_entry();
      current.emplace();
      current->path = std::string(t[1]);
      atoms_open = false;
      indices.clear();
      return {};
    }
    // Handled before the block check, so an atoms line is accepted outside a structure as well.
    if (kw == "atoms") return atoms_line(t);
    if (!current) {
      if (VORN_TRY(global(kw, t))) return {};
      return Err(parse_err("unrecognized keyword: " + kw));
    }
    if (atoms_open) return atoms_keyword(kw, t);
    // Structure keywords are tried first, so names shared with the globals (nloop, nloop0,
    // filetype, restart_from, restart_to) set the structure's value inside a block.
    if (VORN_TRY(structure(kw, t))) return {};
    if (VORN_TRY(global(kw, t))) return {};
    return Err(parse_err("unrecognized keyword: " + kw));
  }

  PResult<PackConfig> finish() {
    close_entry();
    if (!tolerance_seen) return Err(parse_err("tolerance not set in input"));
    if (!output_seen) return Err(parse_err("output not set in input"));
    // The pbc bounds come from the inside-region union only when no pbc line set them. For
    // example, inside box 0 0 0 10 10 10 plus inside sphere 20 0 0 5 gives (0, -5, -5) to (25, 10,
    // 10).
    if (!cfg.pbc_min && regions.lo) {
      cfg.pbc_min = regions.lo;
      cfg.pbc_max = regions.hi;
    }
    // The box comes from the inside regions exactly when no pbc line appeared.
    cfg.box_from_inside_regions = !cfg.pbc;
    return std::move(cfg);
  }
};

}  // namespace

// Wraps the library parser and puts the offending token into the error text.
PResult<float> parse_f32(std::optional<std::string_view> token) {
  if (!token) return Err(parse_err("missing value"));
  auto r = vorn_support::num::parse_f32(*token);
  if (!r.ok()) return Err(parse_err("invalid float: " + std::string(*token)));
  return r.value();
}

PResult<std::int64_t> parse_i64(std::optional<std::string_view> token) {
  if (!token) return Err(parse_err("missing value"));
  auto r = vorn_support::num::parse_i64(*token);
  if (!r.ok()) return Err(parse_err("invalid integer: " + std::string(*token)));
  return r.value();
}

// Copies the token; an absent token gives nullopt.
std::optional<std::string> handle_structure_kw(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  return std::string(*token);
}

// need counts the whole line, keyword and shape name included; extra tokens beyond it are ignored.
PResult<ConstraintSpec> parse_shape_constraint(ConstraintMode mode, std::span<const std::string_view> t) {
  if (t.size() < 2) return Err(parse_err("constraint shape missing"));
  const std::string name = vorn_support::unicode::to_lower(t[1]);
  std::size_t need = 0;
  const char* short_msg = "";
  if (name == "box") need = 8, short_msg = "box requires min and max";
  else if (name == "cube") need = 6, short_msg = "cube requires center x y z side";
  else if (name == "sphere") need = 6, short_msg = "sphere requires center and radius";
  else if (name == "ellipsoid") need = 9, short_msg = "ellipsoid requires center and radii";
  else if (name == "cylinder") need = 10, short_msg = "cylinder requires base, axis, radius, height";
  else if (name == "plane") need = 6, short_msg = "plane requires nx ny nz d";
  else if (name == "xygauss") need = 8, short_msg = "xygauss requires x y sx sy z0 amp";
  else return Err(parse_err("unsupported constraint shape: " + name));
  if (t.size() < need) return Err(parse_err(short_msg));

  // The numbers after the shape name, read in order.
  float v[8] = {};
  // The numbers read are need - 2, except for ellipsoid, which reads six. Cylinder's eight is the
  // largest count, which fits v.
  const std::size_t count = name == "ellipsoid" ? 6 : need - 2;
  for (std::size_t i = 0; i < count; ++i) v[i] = VORN_TRY(parse_f32(t[2 + i]));

  ConstraintSpec c;
  c.mode = mode;
  if (name == "box") {
    c.shape = ShapeSpec::Box{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
  } else if (name == "cube") {
    c.shape = ShapeSpec::Cube{{v[0], v[1], v[2]}, v[3]};
  } else if (name == "sphere") {
    c.shape = ShapeSpec::Sphere{{v[0], v[1], v[2]}, v[3]};
  } else if (name == "ellipsoid") {
    c.shape = ShapeSpec::Ellipsoid{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
  } else if (name == "cylinder") {
    c.shape = ShapeSpec::Cylinder{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, v[6], v[7]};
  } else if (name == "plane") {
    // The plane n·p = d is anchored at p = n d / |n|^2: n (0, 0, 2) and d 4 give g 4 and p (0, 0,
    // 2). A near-zero normal falls back to (0, 0, d).
    const Point n{v[0], v[1], v[2]};
    const float d = v[3];
    const float g = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    Point p{0, 0, d};
    if (g > 1e-8f) p = Point{n[0] * d / g, n[1] * d / g, n[2] * d / g};
    c.shape = ShapeSpec::Plane{p, n};
  } else {
    // In the order of the error text: centre x and y, widths sx and sy, then z0 and the amplitude.
    c.shape = ShapeSpec::XyGauss{{v[0], v[1]}, {v[2], v[3]}, v[4], v[5]};
  }
  return c;
}

// The loop runs while pos <= size, so a last line without a newline is still read. Text ending in
// a newline yields an empty final line, which line() skips. Empty text fails in finish for the
// missing tolerance, and the first failing line stops the parse.
PResult<PackConfig> parse_packmol_inp(std::string_view text) {
  Parser p;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Dropping the carriage return lets CRLF text parse like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    VORN_TRY(p.line(line));
    pos = nl + 1;
  }
  return p.finish();
}

}  // namespace vorn_pack::inp
