/*
 * Packs the configured copies of each structure into a box, optionally periodic, and returns the
 * atoms in input order. The entry functions normalise the config and create one Run. Run::go then
 * reads restart poses, loads and checks each template, places fixed copies at their given poses
 * and places free copies by random trials scored against atoms already on the grid. It then runs
 * the optimisation loops, which call movebad passes when progress stalls, and finally relaxes,
 * wraps, writes restart files and renumbers the output. Atoms, positions and parameters grow in
 * placement order. The per-molecule lists and poses_ are indexed by placement number, so input
 * order is recovered only at the end. The entry functions then check close pairs and attach a note
 * when the packing did not converge.
 */
#include "vorn-pack/src/pack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/env_switch.hpp"
#include "vorn-pack/src/movebad.hpp"
#include "vorn-pack/src/relax.hpp"
#include "vorn-pack/src/restart.hpp"
#include "vorn-pack/src/self_image.hpp"
#include "vorn-pack/src/state.hpp"
#include "vorn-pack/src/streaming.hpp"
#include "vorn-structure/src/io.hpp"
#include "zodi-core/src/constraints.hpp"

namespace vorn_pack::pack {

using atom_params::AtomParams;
using gencan::PenaltyValue;
using pack_ops::MoleculeTemplate;
using pack_ops::Pose;
using pack_ops::Quaternion;
using pack_ops::TemplateEntry;
using pack_ops::Turn;
using vorn_structure::model::AtomRecord;
using vorn_structure::model::Bond;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;
using zodi_core::pbc::PbcBox;
using Clock = std::chrono::steady_clock;

namespace num = vorn_support::num;

// A step of the optimisation stalls when its best penalty has not fallen
// below kStallGain times its last mark in kStallLoops loops.
constexpr std::uint64_t kStallLoops = 100;
// With a mark of 10, a loop must bring the penalty below 9 to reset the stall count; anything from
// 9 upward counts toward kStallLoops.
constexpr float kStallGain = 0.9f;

namespace {

// The flush makes each line appear at once, even when stderr is buffered or interleaved with other
// output.
void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Whole seconds and the remainder are converted separately, so a long count keeps its nanoseconds;
// 2,500,000,000 ns gives 2 + 0.5 = 2.5 s.
double seconds_of(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::uint64_t ms_since(Clock::time_point t0) { return streaming::elapsed_ms(Clock::now() - t0); }

// Rejects NaN and either infinity on any of the three axes.
bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The axis-aligned bounds of an "inside" region, when the shape encloses one.
std::optional<std::pair<Vec3, Vec3>> inside_bounds(const ConstraintSpec& c) {
  // Only an "inside" constraint bounds a region; an outside constraint, or a shape with no case
  // below, yields no bounds.
  if (c.mode != ConstraintMode::Inside) return std::nullopt;
  return std::visit(
      [](const auto& s) -> std::optional<std::pair<Vec3, Vec3>> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ShapeSpec::Box>) {
          return std::pair{s.min, s.max};
        } else if constexpr (std::is_same_v<T, ShapeSpec::Cube>) {
          // A cube of side 4 centred at (1, 1, 1) gives bounds (-1, -1, -1) to (3, 3, 3).
          const float h = s.side / 2.0f;
          return std::pair{Vec3{s.center[0] - h, s.center[1] - h, s.center[2] - h},
                           Vec3{s.center[0] + h, s.center[1] + h, s.center[2] + h}};
        } else if constexpr (std::is_same_v<T, ShapeSpec::Sphere>) {
          // A sphere's bounds are the cube of side 2r around its centre, which also contains
          // points outside the sphere.
          const float r = s.radius;
          return std::pair{Vec3{s.center[0] - r, s.center[1] - r, s.center[2] - r},
                           Vec3{s.center[0] + r, s.center[1] + r, s.center[2] + r}};
        } else if constexpr (std::is_same_v<T, ShapeSpec::Ellipsoid>) {
          return std::pair{Vec3{s.center[0] - s.radii[0], s.center[1] - s.radii[1], s.center[2] - s.radii[2]},
                           Vec3{s.center[0] + s.radii[0], s.center[1] + s.radii[1], s.center[2] + s.radii[2]}};
        } else {
          return std::nullopt;
        }
      },
      c.shape.variant());
}

// The region a structure's "inside" constraints hold each copy to, when it
// has a plain shape: the common part of its boxes and cubes, or one sphere.
struct HeldRegion {
  // Set only when the single region is a sphere; lo and hi then hold the sphere's bounding cube.
  bool sphere = false;
  Vec3 lo{}, hi{};  // the box, or the sphere's bounding box
  Vec3 centre{};
  float radius = 0.0f;
};

// A structure with no constraints gives false, so it has no held region and skips the fit checks
// that use one.
bool all_inside(const config::StructureSpec& s) {
  return !s.constraints.empty() && std::all_of(s.constraints.begin(), s.constraints.end(), [](const ConstraintSpec& c) {
           return c.mode == ConstraintMode::Inside;
         });
}

// Boxes and cubes are intersected axis by axis. A single sphere keeps its centre and radius. Any
// other shape returns nothing as soon as it is met.
std::optional<HeldRegion> held_region(const config::StructureSpec& s) {
  if (!all_inside(s)) return std::nullopt;
  HeldRegion r;
  std::size_t boxes = 0, spheres = 0;
  for (const ConstraintSpec& c : s.constraints) {
    const auto& v = c.shape.variant();
    if (const auto* sp = std::get_if<ShapeSpec::Sphere>(&v)) {
      r.sphere = true;
      r.centre = sp->center;
      r.radius = sp->radius;
      ++spheres;
    } else if (std::holds_alternative<ShapeSpec::Box>(v) || std::holds_alternative<ShapeSpec::Cube>(v)) {
      ++boxes;
    } else {
      return std::nullopt;
    }
    // Never empty here: every constraint is an inside sphere, box or cube, and each of these has
    // bounds.
    const auto b = inside_bounds(c);
    // The first region seeds lo and hi, because the zero defaults would otherwise clamp the
    // intersection; intersecting that region with itself in the loop below changes nothing.
    if (boxes + spheres == 1) {
      r.lo = b->first;
      r.hi = b->second;
    }
    for (int k = 0; k < 3; ++k) {
      r.lo[k] = std::fmax(r.lo[k], b->first[k]);
      r.hi[k] = std::fmin(r.hi[k], b->second[k]);
    }
  }
  // Checked after the loop because the loop accepts spheres and boxes in any order; two spheres,
  // or a sphere together with a box, have no plain shape.
  if (spheres > 1 || (spheres == 1 && boxes > 0)) return std::nullopt;
  return r;
}

// The turn every copy of a structure keeps, when its copies cannot turn.
std::optional<Quaternion> fixed_turn(const config::StructureSpec& s) {
  // A structure that does not rotate keeps the identity. A rotating one is fixed only when all
  // three bound pairs have equal ends, and a NaN bound counts as free.
  if (!s.rotate) return Quaternion::identity();
  if (!s.rot_bounds) return std::nullopt;
  const auto& b = *s.rot_bounds;
  for (int k = 0; k < 3; ++k)
    if (!(b[k][0] == b[k][1])) return std::nullopt;
  return Quaternion::from_packmol_euler(b[0][0], b[1][0], b[2][0]);
}

// The text follows "does not fit inside its region", so it starts with either a comma or " of ".
std::string region_text(const HeldRegion& r) {
  using pack_ops::one_decimal;
  if (r.sphere)
    return ", a sphere of radius " + one_decimal(r.radius) + " A about (" + one_decimal(r.centre[0]) + ", " +
           one_decimal(r.centre[1]) + ", " + one_decimal(r.centre[2]) + ")";
  return " of " + pack_ops::box_figures(r.lo, r.hi);
}

// A structure whose "inside" regions cannot hold one molecule: regions that
// do not meet, or a common part too small for the molecule, which the
// message shows beside the molecule's figures.
PStatus check_region(const config::StructureSpec& s, const MoleculeTemplate& t) {
  using pack_ops::one_decimal;
  // Only constraints that yield bounds take part; the rest are skipped instead of ending the
  // check.
  std::optional<std::pair<Vec3, Vec3>> common;
  for (const ConstraintSpec& c : s.constraints) {
    const auto b = inside_bounds(c);
    if (!b) continue;
    if (!common) {
      common = *b;
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      common->first[k] = std::fmax(common->first[k], b->first[k]);
      common->second[k] = std::fmin(common->second[k], b->second[k]);
    }
  }
  // With no bounded region there is nothing to measure against.
  if (!common) return {};
  float diag2 = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float e = common->second[k] - common->first[k];
    // Boxes [0, 10] and [12, 20] on x intersect to first 12 and second 10, so e = -2 and the
    // regions do not meet.
    if (e < 0.0f) return Err(PackError::InvalidConfig("inside regions of structure " + s.path + " do not meet"));
    diag2 += e * e;
  }
  // A refusal needs more than one atom and a diameter over the common box's diagonal; a 10 x 10 x
  // 10 box has a diagonal of about 17.3, so a 20 A molecule is refused.
  if (!(t.atoms.size() > 1 && t.diameter * t.diameter > diag2)) return {};
  // The region as the placement shows it when it has a plain shape, else
  // the box its inside regions share.
  const std::optional<HeldRegion> held = held_region(s);
  const bool sphere = held && held->sphere;
  const std::string where = held ? region_text(*held) : " of " + pack_ops::box_figures(common->first, common->second);
  // For a sphere the message quotes the sphere's diameter, while the test above used the diagonal
  // of its bounding cube.
  const std::string limit = sphere ? "the sphere's diameter of " + one_decimal(2.0f * held->radius) + " A"
                                   : "the " + one_decimal(std::sqrt(diag2)) + " A diagonal of the region";
  return Err(PackError::InvalidConfig(
      "structure " + s.path + " does not fit inside its region" + where + ": " +
      pack_ops::principal_spans(pack_ops::principal_extents(pack_ops::template_positions(t))) + " and is " +
      one_decimal(t.diameter) + " A from end to end, more than " + limit));
}

// Why no copy of the molecule lies in the region, its constraints met
// within the precision (each atom up to sqrt(precision) past a face): the
// molecule against the region, or none when a copy may lie in it.
std::optional<std::string> region_misfit(const HeldRegion& r, const MoleculeTemplate& t,
                                         const std::optional<Quaternion>& turn, float precision) {
  using pack_ops::one_decimal;
  // The slack widens every limit below, so a molecule that overshoots only within the precision is
  // not refused.
  const float slack = pack_ops::fit_slack(precision);
  const std::vector<Vec3> atoms = pack_ops::template_positions(t);
  if (r.sphere) {
    // A single atom, or a diameter no larger than the sphere's diameter plus the slack, leaves a
    // copy possible.
    if (!(t.diameter > 2.0f * r.radius + slack) || t.atoms.size() < 2) return std::nullopt;
    return pack_ops::principal_spans(pack_ops::principal_extents(atoms)) + " and is " + one_decimal(t.diameter) +
           " A from end to end, more than the sphere's diameter of " + one_decimal(2.0f * r.radius) + " A";
  }
  // With a fixed turn, the turned molecule's extent on each axis is compared with the region's
  // edge on that axis, and the letters name every axis that is too long.
  if (turn) {
    const Vec3 ext = pack_ops::turned_extents(atoms, *turn);
    const pack_ops::AxesOver over =
        pack_ops::axes_over(ext, {r.hi[0] - r.lo[0], r.hi[1] - r.lo[1], r.hi[2] - r.lo[2]}, slack);
    if (over.letters.empty()) return std::nullopt;
    return "in its fixed orientation the molecule" + pack_ops::turned_spans(ext, "region", over.letters);
  }
  // A free-turning molecule first gets the quick test on its principal extents against the
  // shortest edge. Only when that fails is its thinnest width computed, and the refusal needs that
  // width over the edge plus the slack.
  const auto e = pack_ops::principal_extents(atoms);
  const float across = std::fmin(std::fmin(r.hi[0] - r.lo[0], r.hi[1] - r.lo[1]), r.hi[2] - r.lo[2]);
  if (pack_ops::thinnest_within(e, across + slack)) return std::nullopt;
  const float thick = pack_ops::thinnest_width(atoms);
  if (!(thick > across + slack)) return std::nullopt;
  return pack_ops::principal_spans(e) + pack_ops::thicker_than(thick, across, "region");
}

// ------------------------------------------------------------------- run

class Run {
 public:
  // Every random draw of the run, in placement and in the movebad pass, comes from this one
  // generator, so a seed and a config reproduce a run.
  Run(const config::PackConfig& config, std::uint64_t seed, bool stream)
      : cfg_(config), rng_(pack_ops::Rng::from_seed(seed)), emitter_(stream) {}

  // The order is fixed. n_ must be known before restart counts are checked, templates build grid_
  // before anything is placed, and fixed copies go first so free copies are scored against them.
  PResult<PackRun> go() {
    if (env_switch_set("VORN_PACK_PROFILE")) profile_.emplace();
    pbc_ = VORN_TRY(periodic_box(cfg_));
    box_size_ = cfg_.box.size;
    // Without pbc_min the box starts at the origin, and every centre drawn later is offset by
    // origin_.
    origin_ = cfg_.pbc_min.value_or(Vec3{0.0f, 0.0f, 0.0f});
    n_ = 0;
    for (const auto& s : cfg_.structures) n_ += static_cast<std::size_t>(s.count);
    if (emitter_.enabled()) {
      streaming::PackStarted e;
      e.total_molecules = n_;
      e.box_size = box_size_;
      e.box_origin = origin_;
      if (cfg_.output) e.output_path = cfg_.output->path;
      streaming::emit_pack_started(emitter_, e);
    }
    VORN_TRY(read_restart_inputs());
    fbins_ = cfg_.fbins.value_or(gencan::kDefaultFbins);
    place_clock_.restart();
    VORN_TRY(load_templates());
    VORN_TRY(check_box_given());
    VORN_TRY(place_fixed());
    VORN_TRY(place_free());
    VORN_TRY(optimise());
    return finish();
  }

 private:
  // ---------------------------------------------------------------- set-up

  PStatus read_restart_inputs() {
    // A read failure of either the global file or a per-structure file ends the run.
    if (cfg_.restart_from) global_restart_ = VORN_TRY(restart::read_restart(*cfg_.restart_from));
    spec_restart_.resize(cfg_.structures.size());
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s)
      if (cfg_.structures[s].restart_from)
        spec_restart_[s] = VORN_TRY(restart::read_restart(*cfg_.structures[s].restart_from));
    if (global_restart_ && global_restart_->size() != n_)
      return Err(PackError::InvalidConfig("restart_from entry count does not match total molecule count"));
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s)
      if (spec_restart_[s] && spec_restart_[s]->size() != cfg_.structures[s].count)
        return Err(PackError::InvalidConfig("restart_from entry count does not match count for structure " +
                                            cfg_.structures[s].path));
    // offsets_ holds the first input-order index of each structure's molecules; counts 3, 5 and 2
    // give offsets 0, 3 and 8, which restart_pose uses to index the global restart list.
    offsets_.assign(cfg_.structures.size(), 0);
    std::size_t off = 0;
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
      offsets_[s] = off;
      off += static_cast<std::size_t>(cfg_.structures[s].count);
    }
    return {};
  }

  PStatus load_templates() {
    const auto t0 = Clock::now();
    if (emitter_.enabled()) streaming::emit_phase_started(emitter_, {streaming::PackPhase::TemplateLoad, n_, {}});
    float largest_radius = 0.0f;
    templates_.reserve(cfg_.structures.size());
    for (const config::StructureSpec& s : cfg_.structures) {
      // A structure's own format overrides the config-wide filetype.
      const std::optional<std::string>& format = s.format ? s.format : cfg_.filetype;
      auto data = vorn_structure::io::read_molecule(s.path, format, cfg_.ignore_conect, cfg_.non_standard_conect,
                                                    s.topology);
      if (!data.ok()) return Err(PackError::from(data.error()));
      TemplateEntry entry;
      MoleculeTemplate& t = entry.templ;
      t.atoms = std::move(data->atoms);
      t.bonds = std::move(data->bonds);
      t.ter_indices = std::move(data->ter_after);
      if (t.atoms.empty()) return Err(PackError::InvalidConfig("structure " + s.path + " has no atoms"));
      for (const AtomRecord& a : t.atoms)
        if (!finite3(a.position))
          return Err(PackError::InvalidConfig("structure " + s.path + " has non-finite coordinates"));
      if (s.chain) {
        // Only the first character of the chain text is used, and an empty chain text gives 'A'.
        const char32_t c = s.chain->empty() ? U'A' : vorn_support::unicode::to_u32(*s.chain).front();
        for (AtomRecord& a : t.atoms) a.chain = c;
      }
      if (s.segid)
        for (AtomRecord& a : t.atoms) a.segid = *s.segid;
      // The mean position is subtracted before translate is added, so a centred and translated
      // template sits at the translate vector.
      if (s.center) {
        const float n = static_cast<float>(t.atoms.size());
        Vec3 mean{0.0f, 0.0f, 0.0f};
        for (const AtomRecord& a : t.atoms)
          for (int k = 0; k < 3; ++k) mean[k] += a.position[k];
        for (int k = 0; k < 3; ++k) mean[k] /= n;
        for (AtomRecord& a : t.atoms)
          for (int k = 0; k < 3; ++k) a.position[k] -= mean[k];
      }
      if (s.translate)
        for (AtomRecord& a : t.atoms)
          for (int k = 0; k < 3; ++k) a.position[k] += (*s.translate)[k];
      // Measured after centring and translation, so the template's measures describe the
      // coordinates that placement actually turns and moves.
      pack_ops::measure_template(t);
      const std::size_t natoms = t.atoms.size();
      // Atom constraint indices count from 1; 0, or anything above the atom count, is refused
      // before the atom parameters are built.
      for (const config::AtomConstraintSpec& ac : s.atom_constraints)
        for (const std::uint64_t idx : ac.indices)
          if (idx < 1 || idx > natoms)
            return Err(PackError::InvalidConfig("atom constraint index " + num::integer(idx) +
                                                " out of range for structure " + s.path + " (" +
                                                num::integer(static_cast<std::uint64_t>(natoms)) + " atoms)"));
      entry.atom_params = VORN_TRY(atom_params::build_atom_params(cfg_, s, natoms));
      // maxmove falls back from the structure to the config, then to the copy count, and is never
      // below 1.
      entry.maxmove = s.maxmove ? *s.maxmove : cfg_.maxmove ? *cfg_.maxmove : std::max<std::uint64_t>(s.count, 1);
      // Residue numbering defaults to mode 2 (running numbers) for several copies and mode 1
      // (template numbers) for a single copy.
      entry.resnumbers = s.resnumbers ? *s.resnumbers : (s.count >= 2 ? 2 : 1);
      entry.keep_bonds = s.connect && !cfg_.ignore_conect;
      // The largest atom radius across all structures sets the grid's cell size below.
      for (const AtomParams& p : entry.atom_params) largest_radius = std::fmax(largest_radius, p.radius);
      // Fixed copies are not placed into a region, so the fit checks apply only to structures that
      // move.
      if (!s.fixed) {
        VORN_TRY(check_region(s, t));
        VORN_TRY(check_misfit(s, t));
      }
      templates_.push_back(std::move(entry));
    }
    // Built only after every entry is pushed, so index s of template_atoms_ matches index s of
    // templates_.
    for (const TemplateEntry& e : templates_) template_atoms_.emplace_back(e.templ.atoms);
    if (profile_) profile_->templates += Clock::now() - t0;
    if (emitter_.enabled())
      streaming::emit_phase_complete(emitter_, {streaming::PackPhase::TemplateLoad, ms_since(t0), {}, {}});
    // Short-range mode changes how candidates are scored and removes the cap on tries in
    // place_free.
    short_range_ = cfg_.use_short_tol;
    for (const TemplateEntry& e : templates_)
      for (const AtomParams& p : e.atom_params) short_range_ = short_range_ || p.use_short_radius;
    Vec3 hi;
    for (int k = 0; k < 3; ++k) hi[k] = origin_[k] + box_size_[k];
    // The cell is fbins_ times twice the largest radius; with fbins_ = 1.5 and a radius of 1.0,
    // cells are 3.0 A. The 1e-6 floor keeps the cell positive when all radii are zero.
    grid_.emplace(origin_, hi, std::fmax(fbins_ * 2.0f * largest_radius, 0.000001f), pbc_);
    // Copies reaching across half the periodic box are placed clear of their
    // own images too, measured on a grid of their own.
    if (pbc_) {
      // One extra grid is created as soon as any free structure may reach its own image, and all
      // such structures share it.
      const Vec3 half{0.5f * pbc_->length[0], 0.5f * pbc_->length[1], 0.5f * pbc_->length[2]};
      for (std::size_t s = 0; s < templates_.size() && s < cfg_.structures.size(); ++s)
        if (!cfg_.structures[s].fixed && may_meet_own_image(templates_[s].templ.diameter, half)) {
          own_grid_.emplace(origin_, hi, std::fmax(2.0f * largest_radius, 0.000001f), pbc_);
          break;
        }
    }
    // Both lists are sized for every molecule up front and indexed by molecule number minus one,
    // because copies are placed out of input order.
    poses_.assign(n_, Pose{});
    placed_.assign(n_, 0);
    reserve_packed_storage();
    return {};
  }

  // The per-atom and per-molecule lists get their final size up front:
  // grown by doubling, the atom records alone would hold up to twice the
  // packed system (and three times while moving to a larger block).
  void reserve_packed_storage() {
    std::size_t atoms = 0, bonds = 0;
    for (std::size_t s = 0; s < templates_.size() && s < cfg_.structures.size(); ++s) {
      const std::size_t count = static_cast<std::size_t>(cfg_.structures[s].count);
      const MoleculeTemplate& t = templates_[s].templ;
      // When count times atoms (or bonds) would overflow the running total, nothing is reserved
      // and the lists grow as they are filled.
      if (count != 0 && (t.atoms.size() > (std::numeric_limits<std::size_t>::max() - atoms) / count ||
                         t.bonds.size() > (std::numeric_limits<std::size_t>::max() - bonds) / count))
        return;
      atoms += count * t.atoms.size();
      // Bonds are counted only for structures whose bonds add_molecule keeps.
      if (templates_[s].keep_bonds) bonds += count * t.bonds.size();
    }
    try {
      atoms_.reserve(atoms);
      positions_.reserve(atoms);
      params_.reserve(atoms);
      bonds_.reserve(bonds);
      mol_structure_.reserve(n_);
      mol_copy_.reserve(n_);
      mol_start_.reserve(n_);
    } catch (const std::exception&) {
      // Too large to hold at once: the lists grow as molecules are placed.
    }
  }

  // -------------------------------------------------------------- placement

  // The restart pose of copy `copy` (0-based) of structure s, if any.
  std::optional<Pose> restart_pose(std::size_t s, std::size_t copy) const {
    const restart::RestartEntry* e = nullptr;
    // A structure's own restart list wins over the global one. The global list is indexed from the
    // structure's offset, so copy 2 of a structure at offset 3 reads entry 5.
    if (spec_restart_[s] && copy < spec_restart_[s]->size()) {
      e = &(*spec_restart_[s])[copy];
    } else if (global_restart_ && offsets_[s] + copy < global_restart_->size()) {
      e = &(*global_restart_)[offsets_[s] + copy];
    }
    if (!e) return std::nullopt;
    return Pose{e->center, e->euler};
  }

  // Appends one molecule of structure s (copy number from 1) placed at
  // `positions` (R(q) p + centre) with the pose.
  PStatus add_molecule(std::size_t s, std::uint64_t copy, const std::vector<Vec3>& positions, const Pose& pose,
                       bool file_on_grid) {
    const TemplateEntry& e = templates_[s];
    // The molecule number counts from 1 in placement order, so it equals the number of molecules
    // placed so far plus one.
    const std::int32_t g = static_cast<std::int32_t>(mol_structure_.size() + 1);
    // Template bond and TER indices are shifted by this first atom index of the new molecule.
    const std::size_t base = atoms_.size();
    std::vector<AtomRecord> mol(e.templ.atoms);
    for (std::size_t l = 0; l < mol.size(); ++l) mol[l].position = positions[l];
    // Residues start at the counter's current value, which is advanced only after the atoms are
    // appended.
    VORN_TRY(number_molecule(mol, s, copy, g, residue_counter_));
    if (e.keep_bonds)
      for (const Bond& b : e.templ.bonds) bonds_.emplace_back(b.first + base, b.second + base);
    if (cfg_.amber_ter_preserve)
      for (const std::uint64_t t : e.templ.ter_indices) ter_.push_back(t + base);
    for (std::size_t l = 0; l < mol.size(); ++l) {
      positions_.push_back(positions[l]);
      params_.push_back(e.atom_params[l]);
      atoms_.push_back(std::move(mol[l]));
      // Atoms not filed here are not on the grid, so later placement does not score against them
      // until the grid is rebuilt from positions.
      if (file_on_grid) grid_->insert(base + l, positions[l]);
    }
    // Marks the last atom of each molecule, including those of molecules already marked through
    // the template's own TER indices.
    if (cfg_.add_amber_ter && !atoms_.empty()) ter_.push_back(atoms_.size() - 1);
    residue_counter_ += e.templ.residue_count;
    // poses_ and placed_ were sized in load_templates, so they are written by index here instead
    // of appended.
    poses_[static_cast<std::size_t>(g - 1)] = pose;
    placed_[static_cast<std::size_t>(g - 1)] = 1;
    mol_structure_.push_back(s);
    mol_copy_.push_back(copy);
    mol_start_.push_back(base);
    return {};
  }

  // Molecule number g, chain and residue numbers of copy `copy` of structure
  // s, whose residues are numbered from `first_residue` when the template
  // asks for running numbers.
  PStatus number_molecule(std::span<AtomRecord> mol, std::size_t s, std::uint64_t copy, std::int32_t g,
                          std::int32_t first_residue) const {
    // Used both at placement and again when the output is laid out in input order, with a
    // different molecule number and first residue.
    const TemplateEntry& e = templates_[s];
    for (AtomRecord& a : mol) a.mol_id = g;
    pack_ops::apply_chain(mol, cfg_.structures[s], g);
    for (std::size_t l = 0; l < mol.size(); ++l) {
      switch (e.resnumbers) {
        // Mode 0 gives each residue the copy number, mode 1 keeps the template's numbers, and mode
        // 3 uses the molecule number.
        case 0: mol[l].resid = static_cast<std::int32_t>(copy); break;
        case 1: mol[l].resid = e.templ.atoms[l].resid; break;
        // Template residues 5 to 7 (first_resid 5) with first_residue 10 become 10 to 12.
        case 2: mol[l].resid = e.templ.atoms[l].resid + first_residue - e.templ.first_resid; break;
        case 3: mol[l].resid = g; break;
        default: return Err(PackError::InvalidConfig("resnumbers must be 0, 1, 2, or 3"));
      }
    }
    return {};
  }

  // Molecules in the order of the input, structure by structure and copies
  // in order; placement goes fixed molecules first, then by size.
  std::vector<std::size_t> input_order() const {
    // Placement order is sorted back to input order by structure index, then by copy number,
    // regardless of the size order used in placement.
    std::vector<std::size_t> order(mol_structure_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (mol_structure_[a] != mol_structure_[b]) return mol_structure_[a] < mol_structure_[b];
      return mol_copy_[a] < mol_copy_[b];
    });
    return order;
  }

  // The packed atoms, bonds and TER marks laid out in input order, molecule
  // and residue numbers given again in that order.
  PStatus write_in_input_order(const std::vector<std::size_t>& order, PackOutput& out) {
    // Where each atom goes, then the records permuted in place: the packed
    // system is not held twice.
    std::vector<std::uint64_t> moved(atoms_.size(), 0);
    std::size_t at = 0;
    for (const std::size_t m : order) {
      const std::size_t begin = mol_start_[m], size = templates_[mol_structure_[m]].templ.atoms.size();
      for (std::size_t l = 0; l < size; ++l) moved[begin + l] = at + l;
      at += size;
    }
    // The atom counts of all molecules in order must cover atoms_ exactly, or the permutation
    // below would be wrong.
    if (at != atoms_.size()) return Err(PackError::PlacementFailed("internal error: atom count mismatch"));
    {
      // Follows permutation cycles. Each swap puts one atom at its destination and swaps the
      // targets in step, so the loop ends. For dest [2, 0, 1], the first swap gives [1, 0, 2] and
      // the second [0, 1, 2].
      std::vector<std::uint64_t> dest = moved;
      for (std::size_t i = 0; i < dest.size(); ++i) {
        while (dest[i] != i) {
          const std::size_t j = dest[i];
          std::swap(atoms_[i], atoms_[j]);
          std::swap(dest[i], dest[j]);
        }
      }
    }
    // atoms_ is emptied here, so any evaluation that reads it must come before this call.
    out.atoms = std::move(atoms_);
    atoms_.clear();
    // Molecules are renumbered from 1 in input order, and residues run on from 1 by each
    // template's residue count.
    std::int32_t residue = 1;
    at = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
      const std::size_t m = order[r], s = mol_structure_[m];
      const std::size_t size = templates_[s].templ.atoms.size();
      VORN_TRY(number_molecule(std::span<AtomRecord>(out.atoms).subspan(at, size), s, mol_copy_[m],
                               static_cast<std::int32_t>(r + 1), residue));
      residue += templates_[s].templ.residue_count;
      at += size;
    }
    out.bonds.clear();
    out.bonds.reserve(bonds_.size());
    // Bond ends are remapped through the same permutation as the atoms.
    for (const Bond& b : bonds_) out.bonds.emplace_back(moved[b.first], moved[b.second]);
    out.ter_after.clear();
    // TER indices past the last atom are dropped. The rest are sorted and made unique, because a
    // template TER and an added TER can mark the same atom.
    for (const std::uint64_t t : ter_)
      if (t < moved.size()) out.ter_after.push_back(moved[t]);
    std::sort(out.ter_after.begin(), out.ter_after.end());
    out.ter_after.erase(std::unique(out.ter_after.begin(), out.ter_after.end()), out.ter_after.end());
    return {};
  }

  PStatus snapshot_if_due() {
    return pack_ops::maybe_write_snapshot(cfg_, atoms_, bonds_, ter_, box_size_, place_clock_);
  }

  PStatus place_fixed() {
    std::vector<Vec3> cand;
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
      const config::StructureSpec& spec = cfg_.structures[s];
      if (!spec.fixed) continue;
      const TemplateEntry& e = templates_[s];
      for (std::size_t k = 0; k < spec.count; ++k) {
        Pose pose;
        Quaternion q;
        // A copy beyond the listed positions keeps the default Pose centre, and a copy without a
        // listed angle keeps the default angles.
        if (spec.positions) {
          if (k < spec.positions->size()) pose.centre = (*spec.positions)[k];
          if (spec.fixed_eulers && k < spec.fixed_eulers->size()) pose.euler = (*spec.fixed_eulers)[k];
          // The angles of a `fixed` line turn the molecule about x, y and z as Packmol does.
          q = Quaternion::from_fixed_angles(pose.euler[0], pose.euler[1], pose.euler[2]);
        } else if (auto r = restart_pose(s, k)) {
          pose = *r;
          q = Quaternion::from_packmol_euler(pose.euler[0], pose.euler[1], pose.euler[2]);
        } else {
          return Err(PackError::InvalidConfig("fixed structure missing positions and restart_from"));
        }
        pack_ops::transform_positions_into(e.templ, q, pose.centre, cand);
        // Only with a periodic box is every atom required to lie in the cell.
        if (pbc_) VORN_TRY(check_inside_cell(cand, spec.path, k + 1));
        if (!pack_ops::satisfies_structure_constraints(cand, spec, pbc_))
          return Err(PackError::PlacementFailed("fixed placement violates constraints"));
        // Fixed copies are checked against each other and filed on the grid only with
        // avoid_overlap; otherwise free copies are placed without seeing them.
        if (cfg_.avoid_overlap &&
            spatial_hash::overlaps_params(grid_->hash(), cand, e.atom_params, grid_->filed(), params_, pbc_))
          return Err(PackError::PlacementFailed("fixed placement overlaps"));
        VORN_TRY(add_molecule(s, k + 1, cand, pose, cfg_.avoid_overlap));
      }
      // A snapshot may be written after each fixed structure, timed by the placement clock.
      VORN_TRY(snapshot_if_due());
    }
    return {};
  }

  // A Packmol input without pbc is packed in the box spanning its inside
  // regions; with none, a molecule that is not fixed has nowhere to go.
  PStatus check_box_given() const {
    // With pbc, or when the box does not come from inside regions, there is nothing to check.
    if (!cfg_.box_from_inside_regions || pbc_) return {};
    for (const config::StructureSpec& s : cfg_.structures)
      if (!s.fixed)
        return Err(PackError::InvalidConfig(
            "structure " + s.path +
            " has no inside region at structure level: without pbc the packing box is the union of the "
            "structures' inside box, cube, sphere and ellipsoid regions, and this input has none; give the "
            "structure an inside region outside any atoms block, or set pbc"));
    return {};
  }

  // A fixed molecule is not wrapped: every atom must lie in the periodic cell
  // as placed (Packmol refuses the input otherwise).
  PStatus check_inside_cell(const std::vector<Vec3>& cand, const std::string& path, std::size_t copy) const {
    // The negated test also refuses a NaN coordinate.
    for (std::size_t a = 0; a < cand.size(); ++a)
      for (int k = 0; k < 3; ++k)
        if (!(cand[a][k] >= pbc_->min[k] && cand[a][k] <= pbc_->max[k])) {
          // 'x' + k names the axis as x, y or z.
          const std::string where = "atom " + num::integer(static_cast<std::uint64_t>(a + 1)) + " of copy " +
                                    num::integer(static_cast<std::uint64_t>(copy)) + " of " + path + " has " +
                                    std::string(1, static_cast<char>('x' + k)) + " = " + num::fixed(cand[a][k], 3) +
                                    ", not in [" + num::fixed(pbc_->min[k], 3) + ", " + num::fixed(pbc_->max[k], 3) +
                                    "]";
          if (cfg_.box_from_inside_regions)
            return Err(PackError::InvalidConfig(
                "Fixed molecules are outside the packing box: the input has no pbc, so the box is the union of the "
                "structures' inside regions, and " +
                where));
          return Err(PackError::InvalidConfig("Fixed molecules are outside the PBC box: " + where));
        }
    return {};
  }

  // Overlap of a candidate copy with its own images, in the measure of
  // overlap_penalty_params: zero unless it reaches across half the periodic box.
  float own_image_penalty(const std::vector<Vec3>& cand, const TemplateEntry& e) {
    // Without the shared grid, no structure can reach its own image, so the penalty is zero.
    if (!own_grid_) return 0.0f;
    const PbcBox& box = *pbc_;
    if (!may_meet_own_image(e.templ.diameter, {0.5f * box.length[0], 0.5f * box.length[1], 0.5f * box.length[2]}))
      return 0.0f;
    return spatial_hash::own_image_penalty_params(cand, e.atom_params, *own_grid_);
  }

  // The candidate's overlap with the placed molecules and with its own
  // images; the latter is left out once the former reaches `bound` (a pose
  // no better than the best one tried).
  float candidate_penalty(const std::vector<Vec3>& cand, const TemplateEntry& e, float bound) {
    // In short-range mode any contact with its own image makes the candidate infinitely bad
    // instead of adding to its score.
    if (short_range_) {
      const float v = spatial_hash::overlaps_short_tol_params(grid_->hash(), cand, e.atom_params, grid_->filed(),
                                                              params_, pbc_);
      // Once the overlap alone reaches the bound the candidate cannot win, so the image check is
      // skipped; with bound 0.5 and v = 0.7, 0.7 is returned unchanged.
      if (!(v < bound)) return v;
      return own_image_penalty(cand, e) > 0.0f ? std::numeric_limits<float>::infinity() : v;
    }
    const float v =
        spatial_hash::overlap_penalty_params(grid_->hash(), cand, e.atom_params, grid_->filed(), params_, pbc_);
    return v < bound ? v + own_image_penalty(cand, e) : v;
  }

  Turn draw_turn(const config::StructureSpec& spec) { return pack_ops::draw_turn(spec, rng_); }

  // The first pose of a copy that no pose tried put inside its region: of
  // `tries` random poses centred in the region's bounds (within the box),
  // the one of least constraint and overlap penalty.
  Pose start_in_region(const config::StructureSpec& spec, const TemplateEntry& e, std::uint64_t tries,
                       std::vector<Vec3>& cand) {
    // Starts from the whole box and narrows each axis to the intersection of the inside bounds; an
    // axis where that intersection is empty keeps the full box.
    Vec3 lo = origin_, hi;
    for (int k = 0; k < 3; ++k) hi[k] = origin_[k] + box_size_[k];
    Vec3 rlo = lo, rhi = hi;
    for (const ConstraintSpec& c : spec.constraints)
      if (const auto b = inside_bounds(c))
        for (int k = 0; k < 3; ++k) {
          rlo[k] = std::fmax(rlo[k], b->first[k]);
          rhi[k] = std::fmin(rhi[k], b->second[k]);
        }
    for (int k = 0; k < 3; ++k)
      if (rlo[k] < rhi[k]) {
        lo[k] = rlo[k];
        hi[k] = rhi[k];
      }
    Pose best;
    float best_score = std::numeric_limits<float>::infinity();
    // At least one pose is tried even when tries is zero.
    for (std::uint64_t t = 0; t < std::max<std::uint64_t>(tries, 1); ++t) {
      Vec3 centre;
      const Turn turn = draw_turn(spec);
      // An axis with no width takes its single value instead of a random draw.
      for (int k = 0; k < 3; ++k) centre[k] = lo[k] < hi[k] ? rng_.uniform_f32(lo[k], hi[k]) : lo[k];
      pack_ops::transform_positions_into(e.templ, turn.q, centre, cand);
      // The score adds image overlap, overlap with filed atoms and each atom's constraint
      // violation, with atom indices counted from 1.
      float score =
          own_image_penalty(cand, e) +
          spatial_hash::overlap_penalty_params(grid_->hash(), cand, e.atom_params, grid_->filed(), params_, pbc_);
      for (std::size_t a = 0; a < cand.size(); ++a) score += pack_ops::constraint_violation(spec, a + 1, cand[a]);
      // The first try is always kept, so a pose is returned even when every score is infinite or
      // NaN.
      if (t == 0 || score < best_score) {
        best_score = score;
        best = Pose{centre, turn.euler()};
      }
    }
    return best;
  }

  // A structure whose region holds no copy of its molecule within the
  // precision is refused before anything is placed, with the figures of
  // both, rather than packed to a box that cannot converge.
  PStatus check_misfit(const config::StructureSpec& s, const MoleculeTemplate& t) const {
    const std::optional<HeldRegion> region = held_region(s);
    if (!region) return {};
    const std::optional<std::string> misfit = region_misfit(*region, t, fixed_turn(s), cfg_.precision.value_or(0.01f));
    if (!misfit) return {};
    return Err(PackError::InvalidConfig("structure " + s.path + " does not fit inside its region" +
                                        region_text(*region) + ": " + *misfit));
  }

  // The refusal of a centre for structure s, naming the structure and giving
  // its figures beside the box's.
  PackError too_wide_for_box(const PackError& e, std::size_t s) const {
    using pack_ops::one_decimal;
    // The radius is the template's reach from its centre; the message compares twice that with the
    // box's diagonal.
    const float r = templates_[s].templ.radius;
    const float diagonal = std::sqrt(box_size_[0] * box_size_[0] + box_size_[1] * box_size_[1] +
                                     box_size_[2] * box_size_[2]);
    return PackError::InvalidConfig(
        e.detail() + ": structure " + num::integer(static_cast<std::uint64_t>(s + 1)) + " (" +
        cfg_.structures[s].path + ") reaches " + one_decimal(r) + " A from its centre, " + one_decimal(2.0f * r) +
        " A across, more than the " + one_decimal(diagonal) + " A diagonal of the box, " +
        one_decimal(box_size_[0]) + " x " + one_decimal(box_size_[1]) + " x " + one_decimal(box_size_[2]) + " A");
  }

  PStatus place_free() {
    struct Item {
      std::size_t s;
      std::uint64_t copy;
    };
    std::vector<Item> list;
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s)
      if (!cfg_.structures[s].fixed)
        for (std::uint64_t c = 1; c <= cfg_.structures[s].count; ++c) list.push_back({s, c});
    // Larger molecules are placed first, while the box is emptiest; ties go by structure and then
    // by copy, so the order is deterministic.
    std::sort(list.begin(), list.end(), [&](const Item& a, const Item& b) {
      const float ra = templates_[a.s].templ.radius, rb = templates_[b.s].templ.radius;
      if (ra > rb) return true;
      if (rb > ra) return false;
      return a.s != b.s ? a.s < b.s : a.copy < b.copy;
    });
    // Either option shuffles the size order away, and with both set the list is shuffled twice.
    if (cfg_.packall) rng_.shuffle(list);
    if (cfg_.randominitialpoint) rng_.shuffle(list);

    const auto t0 = Clock::now();
    if (emitter_.enabled()) streaming::emit_phase_started(emitter_, {streaming::PackPhase::CorePlacement, n_, {}});
    // max_attempts bounds every copy's tries and also caps the per-copy limit computed below.
    const std::uint64_t max_attempts = cfg_.max_attempts.value_or(10000);
    const float nf = static_cast<float>(std::max<std::size_t>(n_, 1));
    std::vector<Vec3> cand, best_pos;
    std::uint64_t placed_free = 0;
    for (const Item& item : list) {
      const auto m0 = Clock::now();
      const config::StructureSpec& spec = cfg_.structures[item.s];
      const TemplateEntry& e = templates_[item.s];
      const float g = static_cast<float>(mol_structure_.size() + 1);
      // fill falls from 1 toward 0 as molecules are placed. The first copy gets round(224 + 32) =
      // 256 tries after a valid pose, a copy halfway gets 0.25 * 224 + 32 = 88, and the last
      // copies get about 32.
      const float fill = 1.0f - std::fmin((g - 1.0f) / nf, 1.0f);
      const std::uint64_t cap = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(std::lround(fill * fill * 224.0f + 32.0f)), max_attempts);

      bool have_best = false;
      float best_pen = 0.0f;
      Pose best;
      bool accepted = false;
      // Keeps the lowest penalty seen and passes it as the bound, so a candidate already worse
      // skips the image check. A zero penalty accepts the pose at once.
      auto consider = [&](const Pose& pose) {
        const float pen =
            candidate_penalty(cand, e, have_best ? best_pen : std::numeric_limits<float>::infinity());
        if (!have_best || pen < best_pen) {
          have_best = true;
          best_pen = pen;
          best = pose;
        }
        return pen == 0.0f;
      };
      // A restart pose that meets the constraints is scored first: at zero overlap it is accepted,
      // otherwise it becomes the pose the random tries must beat.
      if (auto r = restart_pose(item.s, static_cast<std::size_t>(item.copy - 1))) {
        const Quaternion q = Quaternion::from_packmol_euler(r->euler[0], r->euler[1], r->euler[2]);
        pack_ops::transform_positions_into(e.templ, q, r->centre, cand);
        if (pack_ops::satisfies_structure_constraints(cand, spec, pbc_)) accepted = consider(*r);
      }

      // Centre interval when every constraint is an inside box.
      bool box_interval = false;
      Vec3 lo{}, hi{};
      // With only inside boxes, each centre is drawn from their intersection, shrunk by the
      // molecule's radius; for a region 0 to 30 on an axis and radius 5, centres fall in [5, 25].
      if (!spec.constraints.empty() &&
          std::all_of(spec.constraints.begin(), spec.constraints.end(), pack_ops::is_inside_box)) {
        box_interval = true;
        for (int k = 0; k < 3; ++k) {
          lo[k] = origin_[k] + e.templ.radius;
          hi[k] = origin_[k] + box_size_[k] - e.templ.radius;
        }
        Vec3 blo = origin_, bhi;
        for (int k = 0; k < 3; ++k) bhi[k] = origin_[k] + box_size_[k];
        for (const ConstraintSpec& c : spec.constraints) {
          // Every constraint passed is_inside_box, so each one holds a Box.
          const auto& b = std::get<ShapeSpec::Box>(c.shape.variant());
          for (int k = 0; k < 3; ++k) {
            lo[k] = std::fmax(lo[k], b.min[k]);
            hi[k] = std::fmin(hi[k], b.max[k]);
            blo[k] = std::fmax(blo[k], b.min[k]);
            bhi[k] = std::fmin(bhi[k], b.max[k]);
          }
        }
        // Along an edge shorter than the molecule the centre may lie anywhere
        // in the region: a turned copy can still fit.
        for (int k = 0; k < 3; ++k) {
          if (lo[k] < hi[k]) continue;
          lo[k] = blo[k];
          hi[k] = bhi[k];
          // If even the unshrunk intersection is empty on an axis, box_interval is dropped and
          // centres come from the other draws.
          if (!(lo[k] < hi[k])) box_interval = false;
        }
      }

      // Most tries of a molecule in a thin box fail at its first atoms.
      const bool boxes_only = box_interval && spec.atom_constraints.empty();
      // The periodic box is the only bound of a copy held by nothing. Its
      // centre is drawn clear of the faces by its radius unless that leaves
      // out much of the box (a radius over a tenth of the shortest edge, as
      // a chain's; one longer than the box's diagonal has no such centre):
      // then anywhere in the box, the copy across its faces.
      const bool across_faces =
          pbc_ && spec.constraints.empty() && spec.atom_constraints.empty() &&
          e.templ.radius > 0.1f * std::fmin(std::fmin(pbc_->length[0], pbc_->length[1]), pbc_->length[2]);
      std::uint64_t attempts = 0;
      while (!accepted && attempts < max_attempts) {
        const Turn turn = draw_turn(spec);
        Vec3 centre;
        if (box_interval) {
          for (int k = 0; k < 3; ++k) centre[k] = rng_.uniform_f32(lo[k], hi[k]);
        } else if (across_faces) {
          for (int k = 0; k < 3; ++k) centre[k] = rng_.uniform_f32(pbc_->min[k], pbc_->max[k]);
        } else {
          // A draw fails when the molecule's radius leaves no centre inside the box; the error is
          // rewritten to name the structure and its figures.
          auto drawn = pack_ops::random_center(rng_, box_size_, e.templ.radius);
          if (!drawn.ok()) return Err(too_wide_for_box(drawn.error(), item.s));
          const Vec3 c = *drawn;
          for (int k = 0; k < 3; ++k) centre[k] = c[k] + origin_[k];
        }
        ++attempts;
        if (boxes_only) {
          // Each rejected pose has already been counted as an attempt, so invalid poses use up
          // max_attempts too.
          if (!pack_ops::place_inside_boxes(e.templ, turn.q, centre, spec, pbc_, cand)) continue;
        } else {
          pack_ops::transform_positions_into(e.templ, turn.q, centre, cand);
          if (!pack_ops::satisfies_structure_constraints(cand, spec, pbc_)) continue;
        }
        if (consider(Pose{centre, turn.euler()})) break;
        // This is reached only after a valid pose was scored, so the cap stops the search once
        // that many attempts have passed. Short-range mode keeps searching until zero penalty or
        // max_attempts.
        if (!short_range_ && attempts >= cap) break;
      }
      if (!have_best) {
        // No pose tried lies inside the copy's region. The region can hold
        // the molecule (check_misfit refused it otherwise), so the copy
        // starts where Packmol starts every copy, at a random pose in its
        // region, and the constraint-only fit of the optimisation turns it in.
        if (all_inside(spec)) {
          best = start_in_region(spec, e, cap, cand);
        } else {
          if (cfg_.writebad) VORN_TRY(pack_ops::write_bad_snapshot(cfg_, atoms_, bonds_, ter_, box_size_));
          // Copies of the same file, placed before this one and asked for in all.
          std::uint64_t placed = 0, total = 0;
          // Copies are counted by file path, so two structures read from the same file count
          // together in the message.
          for (const Item* it = list.data(); it != &item; ++it) placed += cfg_.structures[it->s].path == spec.path;
          for (const config::StructureSpec& other : cfg_.structures)
            if (!other.fixed && other.path == spec.path) total += other.count;
          std::string m = "failed to place structure " + spec.path + ": " + num::integer(placed) + " of its " +
                          num::integer(total) + (total == 1 ? " copy" : " copies") + " placed; no " +
                          (fixed_turn(spec) ? "position" : "orientation") + " of the next one in " +
                          num::integer(attempts) + (attempts == 1 ? " try" : " tries");
          m += " meets its constraints";
          return Err(PackError::PlacementFailed(m));
        }
      }
      // Whichever pose won, whether from a restart, the random tries or start_in_region, is
      // rebuilt from its angles and filed on the grid.
      const Quaternion q = Quaternion::from_packmol_euler(best.euler[0], best.euler[1], best.euler[2]);
      pack_ops::transform_positions_into(e.templ, q, best.centre, best_pos);
      VORN_TRY(add_molecule(item.s, item.copy, best_pos, best, true));
      ++placed_free;
      if (emitter_.enabled())
        streaming::emit_molecule_placed(emitter_, {placed_free, n_, spec.path, true});
      VORN_TRY(snapshot_if_due());
      if (profile_) profile_->place_core += Clock::now() - m0;
    }
    if (emitter_.enabled())
      streaming::emit_phase_complete(emitter_, {streaming::PackPhase::CorePlacement, ms_since(t0), {}, {}});
    return {};
  }

  // ----------------------------------------------------------- optimisation

  PResult<PenaltyValue> evaluate(std::optional<std::size_t> subset) {
    // A subset restricts the penalty to one structure's molecules, and nullopt covers the whole
    // system.
    return gencan::evaluate_state(cfg_, atoms_, positions_, params_, mol_structure_, template_atoms_, pbc_,
                                  cfg_.use_short_tol, true, subset, std::nullopt, buffer_);
  }

  PResult<PenaltyValue> optimise_subset(std::optional<std::size_t> subset, float radscale, bool include_overlap) {
    // Radii are enlarged by radscale for the optimiser, and 1/radscale passes the true scale for
    // its stopping test.
    const std::vector<AtomParams> scaled = atom_params::scale_atom_params(params_, radscale);
    // The optimiser works at the scaled radii but stops, as Packmol does, once
    // no overlap remains at the true ones.
    return gencan::optimize_gencan<Pose>(cfg_, atoms_, positions_, scaled, poses_, mol_structure_, template_atoms_,
                                         pbc_, include_overlap, subset, std::nullopt, emitter_, 1.0f / radscale,
                                         &buffer_);
  }

  PStatus movebad(std::optional<std::size_t> subset) {
    const auto t0 = Clock::now();
    // The optimiser moves positions without refiling them, and the pass reads the grid, so it is
    // rebuilt from current positions first.
    rebuild_hash_from_positions(*grid_, positions_);
    movebad::MovebadState st{cfg_,    templates_, template_atoms_, atoms_,        positions_, params_,
                             *grid_,  poses_,     box_size_,       origin_,       pbc_,       rng_,
                             mol_structure_, movebad_index_};
    VORN_TRY(movebad::run_movebad_pass(st, subset));
    if (profile_) profile_->movebad += Clock::now() - t0;
    return {};
  }

  // Both the deepest overlap and the largest constraint violation must be within the precision.
  static bool meets(const PenaltyValue& v, float p) { return v.overlap <= p && v.constraint <= p; }

  PStatus optimise() {
    // Every molecule must have been placed, and the placement count must match n_, before the
    // index and penalties are built.
    for (std::size_t g = 0; g < n_; ++g)
      if (!placed_[g]) return Err(PackError::PlacementFailed("internal error: missing placement records"));
    if (mol_structure_.size() != n_) return Err(PackError::PlacementFailed("internal error: molecule mapping mismatch"));
    // Built once, because the molecule and atom layout no longer changes after placement.
    movebad_index_ = movebad::build_movebad_index(atoms_, mol_structure_, cfg_.structures.size());
    const float p = cfg_.precision.value_or(0.01f);
    const bool trace = env_switch_set("VORN_PACK_TRACE_OUTER");
    const PenaltyValue first = VORN_TRY(evaluate(std::nullopt));
    // When the placed state already meets the precision, no loop runs and the poses stay as
    // placed.
    if (meets(first, p)) {
      if (trace) write_stderr("initial approximation is a solution. nothing to do.\n");
      return {};
    }
    const bool snapshots = cfg_.writebad || cfg_.writeout.has_value();
    // With snapshots on, the first penalty is the mark a snapshot must beat; otherwise the mark is
    // infinity and goes unused.
    float best_f = snapshots ? first.f : std::numeric_limits<float>::infinity();
    // discale is raised to at least 1, and without it radii start 10% enlarged.
    const float radscale0 = cfg_.discale ? std::fmax(*cfg_.discale, 1.0f) : 1.1f;

    const auto stage0 = Clock::now();
    pack_ops::SnapshotClock opt_clock;
    if (emitter_.enabled())
      streaming::emit_phase_started(emitter_, {streaming::PackPhase::Gencan, n_, cfg_.maxit});

    // Constraint-only fits, structure by structure.
    for (std::size_t i = 0; i < cfg_.structures.size(); ++i) {
      const config::StructureSpec& spec = cfg_.structures[i];
      // nloop0 comes from the structure, then the config, and defaults to 0, which skips the
      // constraint-only fit.
      const std::uint64_t nl = spec.nloop0 ? *spec.nloop0 : cfg_.nloop0.value_or(0);
      if (nl == 0 || spec.fixed) continue;
      if (VORN_TRY(evaluate(i)).constraint <= p) continue;
      float radscale = radscale0;
      for (std::uint64_t loop = 0; loop < nl; ++loop) {
        // Overlap is left out, so this loop only pulls the structure's copies into their
        // constraints.
        float c = VORN_TRY(optimise_subset(i, radscale, false)).constraint;
        if (!cfg_.disable_movebad && c > p) {
          VORN_TRY(movebad(i));
          c = VORN_TRY(evaluate(i)).constraint;
        }
        if (c <= p) break;
        // Each loop shrinks the scale by a tenth without going below 1: 1.1 becomes 0.99, which is
        // raised to 1.0.
        if (radscale > 1.0f) radscale = std::fmax(0.9f * radscale, 1.0f);
      }
    }

    // Overlap minimisation: each structure alone, then all together.
    std::vector<std::optional<std::size_t>> steps;
    // Under packall only the all-molecule step runs, and that step always comes last.
    if (!cfg_.packall)
      for (std::size_t i = 0; i < cfg_.structures.size(); ++i)
        if (!cfg_.structures[i].fixed) steps.emplace_back(i);  // a fixed structure has nothing to move
    steps.emplace_back(std::nullopt);
    for (const std::optional<std::size_t>& step : steps) {
      // A per-structure step uses the structure's nloop when set; otherwise the config's nloop,
      // default 1, applies.
      const std::uint64_t loops = step && cfg_.structures[*step].nloop ? *cfg_.structures[*step].nloop
                                                                       : cfg_.nloop.value_or(1);
      if (loops == 0) continue;
      float radscale = radscale0;
      // Counts the movable molecules of the step, which scales the few_bad threshold below.
      std::size_t step_molecules = 0;
      for (std::size_t m = 0; m < mol_structure_.size(); ++m)
        if (!cfg_.structures[mol_structure_[m]].fixed && (!step || mol_structure_[m] == *step)) ++step_molecules;
      PenaltyValue v = VORN_TRY(evaluate(step));
      // Starting at 99.99 keeps a stall movebad from firing on the first loop, since it needs an
      // improvement of 10 or less.
      float fimp = 99.99f;
      float flast = v.f;
      if (meets(v, p)) {
        // A satisfied structure step moves on to the next step; a satisfied all-molecule step ends
        // the optimisation.
        if (step) continue;
        break;
      }
      bool done = false, moved_early = false;
      // A step whose best penalty has not fallen by a tenth in kStallLoops
      // loops is stalled: more loops of the same kind only move the worst
      // molecules about, and a run that cannot succeed would spend its whole
      // budget so. The step ends; after the last one the run keeps the best
      // state it reached with all molecules.
      float mark = v.f;
      std::uint64_t stall = 0;
      // The all-molecule step records its starting state, so restore_best has something to return
      // to.
      if (!step) keep_best(v.f);
      for (std::uint64_t loop = 0; loop < loops; ++loop) {
        // The worst molecules are moved at the true radii once a loop
        // stalls, as Packmol does. While one kind is packed alone they are
        // also moved, once, at the enlarged radii when the last loop left
        // overlaps at the true radii and the penalty of a few molecules among
        // many (under 0.01 per molecule): such a molecule is caught in a
        // fixed one or a crowd and more iterations do not free it. What is
        // left of a constraint alone the optimiser resolves better than a
        // move, and so it does with all kinds together, where a moved
        // molecule lands among the others.
        const bool few_bad = step && !moved_early && loop > 0 && radscale > 1.000001f && v.overlap > p &&
                             v.f <= 0.01f * static_cast<float>(step_molecules);
        moved_early = moved_early || few_bad;
        // A stall move needs true radii and an improvement of at most 10%; few_bad alone may
        // trigger a move at enlarged radii.
        if (!cfg_.disable_movebad && ((radscale <= 1.000001f && fimp <= 10.0f) || few_bad)) {
          const auto m0 = Clock::now();
          if (emitter_.enabled()) streaming::emit_phase_started(emitter_, {streaming::PackPhase::Movebad, n_, {}});
          VORN_TRY(movebad(step));
          if (emitter_.enabled())
            streaming::emit_phase_complete(emitter_, {streaming::PackPhase::Movebad, ms_since(m0), {}, {}});
          // flast is reset to the penalty after the move, so fimp measures the optimiser's gain
          // from the moved state.
          flast = VORN_TRY(evaluate(step)).f;
        }
        VORN_TRY(optimise_subset(step, radscale, true));
        v = VORN_TRY(evaluate(step));
        if (flast <= 0.0f) {
          fimp = 100.0f;
        } else {
          // fimp is the percent fall of f during the loop; flast 2.0 and f 1.5 give 25, and the
          // result is clamped to ±99.99.
          fimp = std::clamp(-100.0f * (v.f - flast) / flast, -99.99f, 99.99f);
        }
        if (trace) {
          const std::string head = step ? "outer spec=" + std::to_string(*step) : std::string("outer spec=all");
          write_stderr(head + " loop=" + std::to_string(loop) + " f=" + num::fixed(v.f, 6) +
                       " overlap=" + num::fixed(v.overlap, 6) + " constraint=" + num::fixed(v.constraint, 6) +
                       " fimp=" + num::fixed(fimp, 3) + " radscale=" + num::fixed(radscale, 3) + "\n");
        }
        if (snapshots) {
          // Snapshots always compare the whole system's penalty, even while one structure is
          // optimised alone.
          const float f_all = step ? VORN_TRY(evaluate(std::nullopt)).f : v.f;
          VORN_TRY(maybe_write_gencan_snapshot(f_all, opt_clock, best_f));
        }
        if (meets(v, p)) {
          done = true;
          break;
        }
        if (!step) keep_best(v.f);
        if (v.f < kStallGain * mark) {
          mark = v.f;
          stall = 0;
        } else if (++stall >= kStallLoops) {
          if (trace) write_stderr(std::string("outer stalled: no gain in ") + std::to_string(stall) + " loops\n");
          break;
        }
        // Radii shrink toward true size when overlaps at the true radii are gone but improvement
        // is under 10%, or when improvement is under 2%.
        if (radscale > 1.0f && ((v.overlap <= p && fimp < 10.0f) || fimp < 2.0f))
          radscale = std::fmax(0.9f * radscale, 1.0f);
        flast = v.f;
      }
      if (done && !step) break;
      // An all-molecule step that ended without meeting the precision returns to its best recorded
      // state, if that was lower.
      if (!step) VORN_TRY(restore_best());
    }
    if (profile_) profile_->gencan += Clock::now() - stage0;
    if (emitter_.enabled())
      streaming::emit_phase_complete(emitter_, {streaming::PackPhase::Gencan, ms_since(stage0), {}, {}});
    return {};
  }

  // The state of least penalty the all-molecule step has reached.
  void keep_best(float f) {
    // The negated test also ignores a NaN penalty; positions and poses are copied whole.
    if (!(f < best_.f)) return;
    best_.f = f;
    best_.positions.assign(positions_.begin(), positions_.end());
    best_.poses.assign(poses_.begin(), poses_.end());
  }
  // Back to that state when the step ended above it.
  PStatus restore_best() {
    // When nothing was kept, the sizes differ and there is nothing to restore.
    if (best_.positions.size() != positions_.size()) return {};
    const PenaltyValue now = VORN_TRY(evaluate(std::nullopt));
    // The current state is kept unless the recorded one is strictly lower.
    if (!(best_.f < now.f)) return {};
    std::copy(best_.positions.begin(), best_.positions.end(), positions_.begin());
    std::copy(best_.poses.begin(), best_.poses.end(), poses_.begin());
    // Atom records carry their own positions, so they are synced with the restored positions.
    for (std::size_t i = 0; i < positions_.size(); ++i) atoms_[i].position = positions_[i];
    return {};
  }

  PStatus maybe_write_gencan_snapshot(float f, pack_ops::SnapshotClock& clock, float& best_f) {
    // A snapshot needs a positive interval that has elapsed and an output path.
    if (!cfg_.writeout || !(*cfg_.writeout > 0.0f) || !(clock.seconds() >= *cfg_.writeout) || !cfg_.output)
      return {};
    // writebad writes even a state worse than the best so far; best_f only ever falls.
    if (f < best_f || cfg_.writebad) {
      VORN_TRY(pack_ops::write_snapshot(cfg_, atoms_, bonds_, ter_, box_size_));
      if (f < best_f) best_f = f;
    }
    // The interval restarts after each due check, whether or not a file was written.
    clock.restart();
    return {};
  }

  // ------------------------------------------------------------------ end

  PResult<PackRun> finish() {
    // A relax step count of zero, or none at all, skips relaxation.
    if (cfg_.relax_steps && *cfg_.relax_steps != 0) {
      const auto t0 = Clock::now();
      if (emitter_.enabled())
        streaming::emit_phase_started(emitter_, {streaming::PackPhase::Relax, n_, cfg_.relax_steps});
      VORN_TRY(relax::relax_overlaps(cfg_, atoms_, positions_, params_, poses_, n_, 1.0f, mol_structure_, templates_,
                                     box_size_, origin_, pbc_));
      if (profile_) profile_->relax += Clock::now() - t0;
      if (emitter_.enabled())
        streaming::emit_phase_complete(emitter_,
                                       {streaming::PackPhase::Relax, ms_since(t0), cfg_.relax_steps, {}});
    }
    // Wrapping comes before the restart files, so the poses written are the wrapped ones.
    wrap_free_copies();
    bool any_restart = cfg_.restart_to.has_value();
    for (const auto& s : cfg_.structures) any_restart = any_restart || s.restart_to.has_value();
    const std::vector<std::size_t> order = input_order();
    if (any_restart) {
      // Restart entries are written in input order, so a later run with the same structures reads
      // them back copy by copy.
      std::vector<Pose> poses;
      std::vector<std::size_t> structures;
      for (const std::size_t m : order) {
        poses.push_back(poses_[m]);
        structures.push_back(mol_structure_[m]);
      }
      VORN_TRY(write_restart_outputs(cfg_, poses, n_, structures));
    }
    if (profile_) profile_->report();

    PackRun out;
    // Evaluated before write_in_input_order moves the atom records out.
    const PenaltyValue v = VORN_TRY(evaluate(std::nullopt));
    out.summary.precision = cfg_.precision.value_or(0.01f);
    out.summary.f = v.f;
    out.summary.overlap = v.overlap;
    out.summary.constraint = v.constraint;
    // Convergence also needs every copy's angles within its rotation bounds, since a restart pose
    // can lie outside them.
    out.summary.converged = meets(v, out.summary.precision) && rotations_within_bounds();
    VORN_TRY(write_in_input_order(order, out.output));
    out.output.box_lengths = box_size_;
    return out;
  }

  // Under a periodic box a copy held by nothing else is moved by whole box
  // lengths to bring its centre into the box; its atoms stay together, the
  // copy whole across the faces.
  void wrap_free_copies() {
    if (!pbc_) return;
    for (std::size_t g = 0; g < mol_structure_.size() && g < poses_.size(); ++g) {
      const config::StructureSpec& spec = cfg_.structures[mol_structure_[g]];
      if (spec.fixed || !spec.constraints.empty() || !spec.atom_constraints.empty()) continue;
      Vec3 shift{0.0f, 0.0f, 0.0f};
      bool moved = false;
      for (int k = 0; k < 3; ++k) {
        // n counts the whole box lengths between the centre and the cell. With min 0 and length
        // 30, centre 65 gives n = 2 and a shift of -60, and centre -3 gives n = -1 and a shift of
        // +30.
        const float n = std::floor((poses_[g].centre[k] - pbc_->min[k]) / pbc_->length[k]);
        // An axis where the centre is already in the cell, or where n is not finite, is left
        // alone.
        if (!std::isfinite(n) || n == 0.0f) continue;
        shift[k] = -n * pbc_->length[k];
        moved = true;
      }
      if (!moved) continue;
      for (int k = 0; k < 3; ++k) poses_[g].centre[k] += shift[k];
      const std::size_t begin = mol_start_[g], size = templates_[mol_structure_[g]].templ.atoms.size();
      // All atoms of the copy shift by the same vector, so the molecule stays whole even when it
      // crosses a face.
      for (std::size_t a = begin; a < begin + size && a < positions_.size(); ++a) {
        for (int k = 0; k < 3; ++k) positions_[a][k] += shift[k];
        atoms_[a].position = positions_[a];
      }
    }
  }

  // Whether every rotatable copy's angles lie within its structure's
  // rotation bounds (the optimiser keeps them there; a restart pose may not be).
  bool rotations_within_bounds() const {
    // Lets angles that sit on a bound within float error still count as inside it.
    constexpr float kSlack = 1e-4f;
    for (std::size_t g = 0; g < mol_structure_.size() && g < poses_.size(); ++g) {
      const config::StructureSpec& spec = cfg_.structures[mol_structure_[g]];
      if (spec.fixed || !spec.rotate || !spec.rot_bounds) continue;
      for (int k = 0; k < 3; ++k) {
        const float a = poses_[g].euler[k];
        if (!(a >= (*spec.rot_bounds)[k][0] - kSlack && a <= (*spec.rot_bounds)[k][1] + kSlack)) return false;
      }
    }
    return true;
  }

  // Held by reference, so the config must outlive the Run.
  const config::PackConfig& cfg_;
  pack_ops::Rng rng_;
  streaming::StreamEmitter emitter_;
  std::optional<PackProfile> profile_;
  std::optional<PbcBox> pbc_;
  Vec3 box_size_{};
  Vec3 origin_{};
  std::size_t n_ = 0;
  float fbins_ = gencan::kDefaultFbins;
  std::optional<std::vector<restart::RestartEntry>> global_restart_;
  // One optional restart list per structure, indexed like cfg_.structures.
  std::vector<std::optional<std::vector<restart::RestartEntry>>> spec_restart_;
  std::vector<std::size_t> offsets_;
  std::vector<TemplateEntry> templates_;
  std::vector<gencan::TemplateAtoms> template_atoms_;
  bool short_range_ = false;
  std::optional<spatial_hash::AtomGrid> grid_;
  std::optional<spatial_hash::AtomGrid> own_grid_;  // empty between uses
  pack_ops::SnapshotClock place_clock_;

  // positions_, params_ and atoms_ run parallel, one entry per atom in placement order.
  std::vector<Vec3> positions_;
  std::vector<AtomParams> params_;
  std::vector<AtomRecord> atoms_;
  std::vector<Bond> bonds_;
  std::vector<std::uint64_t> ter_;
  std::vector<Pose> poses_;
  std::vector<std::uint8_t> placed_;
  // Indexed by molecule number minus one: the structure index, the copy number from 1, and the
  // first atom index.
  std::vector<std::size_t> mol_structure_;
  std::vector<std::uint64_t> mol_copy_;
  std::vector<std::size_t> mol_start_;
  // The next residue number for running numbering; it advances by each template's residue count.
  std::int32_t residue_counter_ = 1;

  movebad::MovebadIndex movebad_index_;
  gencan::ObjectiveBuffer buffer_;
  // The lowest-penalty state of the all-molecule step, which starts at infinity so the first state
  // is always kept.
  struct {
    float f = std::numeric_limits<float>::infinity();
    std::vector<Vec3> positions;
    std::vector<Pose> poses;
  } best_;
};

}  // namespace

// --------------------------------------------------------------- profile

std::string PackProfile::line() const {
  // The total is the sum of the five timed phases.
  const double t = seconds_of(templates), p = seconds_of(place_core), m = seconds_of(movebad),
               g = seconds_of(gencan), r = seconds_of(relax);
  return "vorn-pack profile (s): total=" + num::fixed(t + p + m + g + r, 3) + " templates=" + num::fixed(t, 3) +
         " place_core=" + num::fixed(p, 3) + " movebad=" + num::fixed(m, 3) + " gencan=" + num::fixed(g, 3) +
         " relax=" + num::fixed(r, 3) + "\n";
}

void PackProfile::report() const { write_stderr(line()); }

// -------------------------------------------------------------- entries

PResult<std::optional<PbcBox>> periodic_box(const config::PackConfig& config) {
  // Without pbc the result is an empty box, not an error. Explicit bounds are used only when both
  // pbc_min and pbc_max are given; otherwise the box comes from the box size.
  if (!config.pbc) return std::optional<PbcBox>{};
  auto box = (config.pbc_min && config.pbc_max) ? PbcBox::from_bounds(*config.pbc_min, *config.pbc_max)
                                                : PbcBox::from_size(config.box.size);
  if (!box.ok()) return Err(PackError::from(box.error()));
  return std::optional<PbcBox>(*box);
}

PResult<PackRun> run_once(const config::PackConfig& config, std::uint64_t seed, bool stream) {
  Run r(config, seed, stream);
  return r.go();
}

PResult<PackRun> run_with_summary(const config::PackConfig& config, bool stream) {
  // The run, the periodic box and the check all use the normalised config.
  const config::PackConfig normalised = VORN_TRY(config.normalized());
  PackRun r = VORN_TRY(run_once(normalised, normalised.seed.value_or(1234567), stream));
  // The box is derived again here for the check, which runs after the Run is gone.
  const std::optional<PbcBox> pbc = VORN_TRY(periodic_box(normalised));
  r.summary.tolerance = normalised.min_distance.value_or(2.0f);
  r.summary.check = check_overlaps(r.output.atoms, r.summary.tolerance, pbc);
  // With check set, any close pair ends the call with an error instead of returning the packing.
  if (normalised.check && r.summary.check.close_pairs > 0)
    return Err(PackError::PlacementFailed("check failed: overlaps detected"));
  if (!r.summary.converged) r.output.note = not_converged_note(r.summary);
  return r;
}

std::string not_converged_figures(const PackSummary& s) {
  std::string m = "deepest overlap " + num::display(s.overlap) + " A, largest constraint violation " +
                  num::display(s.constraint) + ", " + std::to_string(s.check.close_pairs) +
                  " atom pairs of different molecules or of a molecule and its image closer than " +
                  num::display(s.tolerance) + " A";
  // The closest distance is known only when at least one close pair was found.
  if (s.check.min_distance) m += " (closest " + num::display(*s.check.min_distance) + " A)";
  return m;
}

std::string not_converged_note(const PackSummary& s) {
  return "packing not converged to the precision " + num::display(s.precision) + ": " + not_converged_figures(s);
}

PResult<PackOutput> run_with_stream(const config::PackConfig& config, bool stream) {
  PackRun r = VORN_TRY(run_with_summary(config, stream));
  return std::move(r.output);
}

PResult<PackOutput> run(const config::PackConfig& config) { return run_with_stream(config, false); }

OverlapCheck check_overlaps(std::span<const AtomRecord> atoms, float t, const std::optional<PbcBox>& pbc) {
  OverlapCheck out;
  if (atoms.empty()) return out;
  // The grid bounds span all atoms, padded by the tolerance on each side; the 1e-6 floor keeps the
  // padding positive for a zero tolerance.
  const float m = std::fmax(t, 0.000001f);
  Vec3 lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::infinity()};
  Vec3 hi{-lo[0], -lo[1], -lo[2]};
  for (const AtomRecord& a : atoms)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], a.position[k]);
      hi[k] = std::fmax(hi[k], a.position[k]);
    }
  for (int k = 0; k < 3; ++k) {
    lo[k] -= m;
    hi[k] += m;
  }
  spatial_hash::AtomGrid grid(lo, hi, t, pbc);
  const float t2 = t * t;
  Vec3 half{0.0f, 0.0f, 0.0f};
  if (pbc)
    for (int k = 0; k < 3; ++k) half[k] = 0.5f * pbc->length[k];
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::int32_t mi = atoms[i].mol_id;
    const Vec3& p = atoms[i].position;
    // Each atom is compared only with atoms inserted before it and is then inserted, so every pair
    // is counted once.
    grid.for_each_near(p, [&](std::size_t j, const Vec3& d, float dd) {
      // Only pairs strictly closer than the tolerance count.
      if (!(dd < t2)) return;
      // Two atoms of one molecule count only through an image of it.
      if (atoms[j].mol_id == mi) {
        const Vec3& q = atoms[j].position;
        // Atoms of one molecule count only with pbc and only when through_image judges their
        // separation d to come through an image rather than the direct difference.
        if (!pbc || !through_image({p[0] - q[0], p[1] - q[1], p[2] - q[2]}, d, half)) return;
      }
      ++out.close_pairs;
      best = std::fmin(best, dd);
    });
    grid.insert(i, atoms[i].position);
  }
  // best holds squared distances, so the closest distance is its root.
  if (out.close_pairs > 0) out.min_distance = std::sqrt(best);
  return out;
}

PStatus write_restart_outputs(const config::PackConfig& config, std::span<const Pose> poses, std::size_t n,
                              std::span<const std::size_t> mol_structure) {
  // An index with no pose gives an entry with the default centre and angles.
  auto entry_of = [&](std::size_t g) {
    restart::RestartEntry e;
    if (g < poses.size()) {
      e.center = poses[g].centre;
      e.euler = poses[g].euler;
    }
    return e;
  };
  if (config.restart_to) {
    std::vector<restart::RestartEntry> all;
    all.reserve(n);
    for (std::size_t g = 0; g < n; ++g) all.push_back(entry_of(g));
    VORN_TRY(restart::write_restart(*config.restart_to, all));
  }
  for (std::size_t s = 0; s < config.structures.size(); ++s) {
    if (!config.structures[s].restart_to) continue;
    std::vector<restart::RestartEntry> list;
    for (std::size_t g = 0; g < mol_structure.size(); ++g)
      if (mol_structure[g] == s) list.push_back(entry_of(g < n ? g : poses.size()));
    VORN_TRY(restart::write_restart(*config.structures[s].restart_to, list));
  }
  return {};
}

void rebuild_hash_from_positions(spatial_hash::AtomGrid& grid, std::span<const Vec3> positions) {
  grid.rebuild(positions);
}

}  // namespace vorn_pack::pack
