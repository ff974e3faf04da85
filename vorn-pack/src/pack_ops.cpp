/*
 * Implements the per-copy helpers of a packing run: template measures, geometric widths, message
 * fragments for copies that miss their region, and the placement of one copy with its constraint
 * test, chain letter and snapshots. A try usually draws a Turn with draw_turn and a centre with
 * random_center, then builds positions with transform_positions_into (or place_inside_boxes, which
 * can stop early) and judges them with satisfies_structure_constraints. thinnest_width searches
 * directions for the narrowest slab, seeded from the inertia axes and a spiral of directions.
 * maybe_write_snapshot reads the SnapshotClock, writes through write_snapshot and restarts the
 * clock only after a successful write.
 */
#include "vorn-pack/src/pack_ops.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "support/src/number_text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-structure/src/io.hpp"
#include "zodi-core/src/constraint_penalty.hpp"
#include "zodi-core/src/constraints.hpp"
#include "zodi-core/src/inertia.hpp"

namespace vorn_pack::pack_ops {

using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;

// Compares squared distances over every pair and takes one square root at the end; with fewer than
// two points the loops do nothing and the result is 0.
float largest_distance(std::span<const Vec3> points) {
  float d2 = 0.0f;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vec3& p = points[i];
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      const Vec3& q = points[j];
      const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      d2 = std::fmax(d2, dx * dx + dy * dy + dz * dz);
    }
  }
  return std::sqrt(d2);
}

// Example: precision 0.01 gives 2 * 0.1 = 0.2 A, one sqrt(precision) past a face on each side.
float fit_slack(float precision) { return 2.0f * std::sqrt(precision); }

std::string one_decimal(float v) { return vorn_support::num::fixed(v, 1); }

std::string extent_figures(const std::array<float, 3>& e) {
  return one_decimal(e[0]) + " x " + one_decimal(e[1]) + " x " + one_decimal(e[2]) + " A";
}

// Example: lo (0,0,0), hi (10,20,30) gives "10.0 x 20.0 x 30.0 A (x 0.0 to 10.0, y 0.0 to 20.0, z
// 0.0 to 30.0)".
std::string box_figures(const Vec3& lo, const Vec3& hi) {
  std::string m = extent_figures({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  for (int k = 0; k < 3; ++k)
    m += std::string(k == 0 ? " (" : ", ") + static_cast<char>('x' + k) + " " + one_decimal(lo[k]) + " to " +
         one_decimal(hi[k]);
  return m + ")";
}

AxesOver axes_over(const Vec3& extent, const Vec3& room, float slack) {
  AxesOver a;
  for (int k = 0; k < 3; ++k) {
    // The negated test counts a NaN extent as not over. Example: extent (12,5,11), room
    // (10,10,10), slack 0.2 gives letters "x and z" and over {true,false,true}.
    if (!(extent[k] > room[k] + slack)) continue;
    a.letters += std::string(a.letters.empty() ? "" : " and ") + static_cast<char>('x' + k);
    a.over[static_cast<std::size_t>(k)] = true;
  }
  return a;
}

std::string principal_spans(const std::array<float, 3>& principal) {
  return "the molecule spans " + extent_figures(principal) + " along its principal axes";
}

std::string thicker_than(float thinnest, float across, std::string_view what) {
  return " and is " + one_decimal(thinnest) + " A thick at its thinnest, more than the " + one_decimal(across) +
         " A across the " + std::string(what);
}

std::string turned_spans(const Vec3& extent, std::string_view what, std::string_view axes) {
  return " spans " + extent_figures(extent) + " along x, y and z, more than the " + std::string(what) + " along " +
         std::string(axes);
}

void measure_template(MoleculeTemplate& t) {
  float r2 = 0.0f;
  for (const AtomRecord& a : t.atoms) {
    const Vec3& p = a.position;
    r2 = std::fmax(r2, p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  }
  // Measured from the template frame origin, not from the centroid.
  t.radius = std::sqrt(r2);
  const float d = largest_distance(template_positions(t));
  // A single atom or coincident atoms would give 0; the field then holds 1.
  t.diameter = d == 0.0f ? 1.0f : d;
  // The ordered set gives the smallest residue number first and counts each number once; no atoms
  // give first_resid 1 and residue_count 1.
  std::set<std::int32_t> resids;
  for (const AtomRecord& a : t.atoms) resids.insert(a.resid);
  t.first_resid = resids.empty() ? 1 : *resids.begin();
  t.residue_count = std::max<std::int32_t>(static_cast<std::int32_t>(resids.size()), 1);
}

std::vector<Vec3> template_positions(const MoleculeTemplate& t) {
  std::vector<Vec3> out;
  out.reserve(t.atoms.size());
  for (const AtomRecord& a : t.atoms) out.push_back(a.position);
  return out;
}

namespace {

using D3 = std::array<double, 3>;

// Divides by the point count, so callers pass only non-empty sets (principal_extents and
// thinnest_width guard this).
std::vector<D3> centred(std::span<const Vec3> points) {
  D3 c{0.0, 0.0, 0.0};
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) c[k] += p[k];
  for (double& v : c) v /= static_cast<double>(points.size());
  std::vector<D3> out;
  out.reserve(points.size());
  for (const Vec3& p : points) out.push_back({p[0] - c[0], p[1] - c[1], p[2] - c[2]});
  return out;
}

// The spread of the projections onto d; it is a length only when d has unit length.
double width_along(const std::vector<D3>& pts, const D3& d) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const D3& p : pts) {
    const double x = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  return hi - lo;
}

D3 unit(const D3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

}  // namespace

std::array<float, 3> principal_extents(std::span<const Vec3> points) {
  std::array<float, 3> out{0.0f, 0.0f, 0.0f};
  if (points.empty()) return out;
  const std::vector<D3> pts = centred(points);
  zodi_core::inertia::InertiaSums sums;
  for (const D3& p : pts) sums.add(p[0], p[1], p[2]);
  const auto axes = sums.axes();
  // Sorted afterwards, so out[2] is the narrowest principal extent, which thinnest_within relies
  // on.
  for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(width_along(pts, axes.axes[i]));
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

float thinnest_width(std::span<const Vec3> points) {
  if (points.size() < 2) return 0.0f;
  const std::vector<D3> pts = centred(points);
  // The width is smallest at a kink (a direction normal to a face of the
  // hull, or to two of its edges), where a search along fixed axes stalls:
  // the steps go in turned directions, and start from the best of the
  // principal axes and an even spread of directions over the half sphere.
  struct Seed {
    double w;
    D3 d;
  };
  std::vector<Seed> seeds;
  zodi_core::inertia::InertiaSums sums;
  for (const D3& p : pts) sums.add(p[0], p[1], p[2]);
  const auto axes = sums.axes();
  for (const auto& a : axes.axes)
    if (std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2])) seeds.push_back({width_along(pts, a), a});
  constexpr int kSpread = 256;
  constexpr double kGolden = 2.399963229728653;  // pi (3 - sqrt 5)
  for (int i = 0; i < kSpread; ++i) {
    // A golden-angle spiral over z in (0,1): only the upper half sphere is needed because the
    // width along d equals the width along -d. Each such d has unit length since r^2 + z^2 = 1.
    const double z = (i + 0.5) / kSpread, r = std::sqrt(1.0 - z * z), phi = kGolden * i;
    const D3 d{r * std::cos(phi), r * std::sin(phi), z};
    seeds.push_back({width_along(pts, d), d});
  }
  // Only the four narrowest seeds are refined; partial_sort orders just those.
  const std::size_t keep = std::min<std::size_t>(4, seeds.size());
  std::partial_sort(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(keep), seeds.end(),
                    [](const Seed& a, const Seed& b) { return a.w < b.w; });
  double best = seeds.front().w;
  for (std::size_t s = 0; s < keep; ++s) {
    D3 d = seeds[s].d;
    double w = seeds[s].w, step = 0.2, turn = 0.0;
    // The step halves on each failed round, so from 0.2 it drops below 1e-8 after 25 failures;
    // 4000 rounds caps successful ones.
    for (int it = 0; it < 4000 && step > 1e-8; ++it) {
      // The helper must not be parallel to d: when |d[0]| >= 0.6, |d[1]| <= 0.8 for a unit d, so
      // the y axis is safe.
      const D3 helper = std::fabs(d[0]) < 0.6 ? D3{1, 0, 0} : D3{0, 1, 0};
      const D3 t1 = unit({d[1] * helper[2] - d[2] * helper[1], d[2] * helper[0] - d[0] * helper[2],
                          d[0] * helper[1] - d[1] * helper[0]});
      // t1 and t2 span the plane normal to d, giving the directions in which d is tilted.
      const D3 t2{d[1] * t1[2] - d[2] * t1[1], d[2] * t1[0] - d[0] * t1[2], d[0] * t1[1] - d[1] * t1[0]};
      // Adding tan(step) along the tangent plane and normalising tilts d by step radians.
      const double tan_step = std::tan(step);
      double w_next = w;
      D3 d_next = d;
      constexpr int kDirections = 12;
      for (int j = 0; j < kDirections; ++j) {
        // Twelve candidates 30 degrees apart around d, with the ring rotated by turn.
        const double a = turn + 6.283185307179586 * j / kDirections, ca = std::cos(a) * tan_step,
                     sa = std::sin(a) * tan_step;
        const D3 c = unit({d[0] + ca * t1[0] + sa * t2[0], d[1] + ca * t1[1] + sa * t2[1], d[2] + ca * t1[2] + sa * t2[2]});
        const double wc = width_along(pts, c);
        if (wc < w_next) {
          w_next = wc;
          d_next = c;
        }
      }
      // Shifting the ring by the golden angle each round keeps successive rounds from probing the
      // same azimuths.
      turn += kGolden;
      // Greedy descent: move to the best candidate if it narrows the width, otherwise refine the
      // step.
      if (w_next < w) {
        w = w_next;
        d = d_next;
      } else {
        step *= 0.5;
      }
    }
    best = std::fmin(best, w);
  }
  return static_cast<float>(best);
}

bool thinnest_within(const std::array<float, 3>& principal, float limit) {
  // Extents all finite come from finite axes, each one a start of the search.
  const bool finite = std::isfinite(principal[0]) && std::isfinite(principal[1]) && std::isfinite(principal[2]);
  // A non-finite extent leaves the answer to the search, so it reports false.
  return finite && principal[2] <= limit;
}

PResult<Vec3> random_center(Rng& rng, const Vec3& size, float radius) {
  // Only a molecule longer than the box diagonal fits in no orientation; one
  // wider than an edge fits once turned, so its centre may lie anywhere on
  // that axis and the orientation and constraints decide.
  const float d = 2.0f * radius;
  // Written negated so a NaN size or radius fails too. Example: radius 10 in a 15^3 box: 400 <
  // 675, so the molecule fits when turned.
  if (!(d * d < size[0] * size[0] + size[1] * size[1] + size[2] * size[2]))
    return Err(PackError::InvalidConfig("structure radius exceeds box size"));
  Vec3 v;
  for (int k = 0; k < 3; ++k)
    v[k] = d < size[k] ? rng.uniform_f32(radius, size[k] - radius) : rng.uniform_f32(0.0f, size[k]);
  return v;
}

namespace {

// Rotation by a unit quaternion: 2(u.p)u + (w^2 - u.u)p + 2w(u x p).
Vec3 turned(const Quaternion& q, const Vec3& p) {
  const float ux = q.x, uy = q.y, uz = q.z, w = q.w;
  const float ww = w * w - (ux * ux + uy * uy + uz * uz);
  const float up = ux * p[0] + uy * p[1] + uz * p[2];
  const float cx = uy * p[2] - uz * p[1], cy = uz * p[0] - ux * p[2], cz = ux * p[1] - uy * p[0];
  return {2.0f * up * ux + ww * p[0] + 2.0f * w * cx, 2.0f * up * uy + ww * p[1] + 2.0f * w * cy,
          2.0f * up * uz + ww * p[2] + 2.0f * w * cz};
}

}  // namespace

void transform_positions_into(const MoleculeTemplate& t, const Quaternion& q, const Vec3& centre,
                              std::vector<Vec3>& out) {
  // Clears the caller's buffer so it can be reused across tries without reallocating.
  out.clear();
  out.reserve(t.atoms.size());
  for (const AtomRecord& a : t.atoms) {
    const Vec3 r = turned(q, a.position);
    out.push_back({r[0] + centre[0], r[1] + centre[1], r[2] + centre[2]});
  }
}

Vec3 turned_extents(std::span<const Vec3> points, const Quaternion& q) {
  if (points.empty()) return {0.0f, 0.0f, 0.0f};
  // lo and hi start at the first turned point, so an empty span has to be handled first.
  Vec3 lo = turned(q, points.front()), hi = lo;
  for (const Vec3& p : points) {
    const Vec3 r = turned(q, p);
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], r[k]);
      hi[k] = std::fmax(hi[k], r[k]);
    }
  }
  return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

bool is_inside_box(const ConstraintSpec& c) {
  return c.mode == ConstraintMode::Inside && std::holds_alternative<ShapeSpec::Box>(c.shape.variant());
}

namespace {

// Whether p lies in every box (faces included) of constraints that are all
// inside boxes.
bool inside_boxes(const Vec3& p, std::span<const ConstraintSpec> boxes) {
  for (const ConstraintSpec& c : boxes) {
    // std::get throws unless every constraint passed here is a box, so callers pass only specs for
    // which is_inside_box holds.
    const auto& b = std::get<ShapeSpec::Box>(c.shape.variant());
    for (int k = 0; k < 3; ++k)
      if (!(b.min[k] <= p[k] && p[k] <= b.max[k])) return false;
  }
  return true;
}

}  // namespace

bool place_inside_boxes(const MoleculeTemplate& t, const Quaternion& q, const Vec3& centre,
                        const config::StructureSpec& s, const std::optional<PbcBox>& pbc, std::vector<Vec3>& out) {
  out.clear();
  out.reserve(t.atoms.size());
  for (const AtomRecord& a : t.atoms) {
    const Vec3 r = turned(q, a.position);
    out.push_back({r[0] + centre[0], r[1] + centre[1], r[2] + centre[2]});
    // The wrapped image is tested while out keeps the unwrapped position; on failure out ends at
    // the offending atom.
    if (!inside_boxes(pbc ? pbc->wrap(out.back()) : out.back(), s.constraints)) return false;
  }
  return true;
}

bool satisfies_structure_constraints(std::span<const Vec3> positions, const config::StructureSpec& s,
                                     const std::optional<PbcBox>& pbc) {
  namespace zc = zodi_core::constraints;
  if (s.constraints.empty() && s.atom_constraints.empty()) return true;
  if (s.atom_constraints.empty()) {
    // When every constraint is an inside box, the direct box test on the wrapped positions
    // replaces the general check.
    if (std::all_of(s.constraints.begin(), s.constraints.end(), is_inside_box)) {
      for (const Vec3& raw : positions)
        if (!inside_boxes(pbc ? pbc->wrap(raw) : raw, s.constraints)) return false;
      return true;
    }
    return zc::satisfies_constraints(positions, s.constraints, pbc);
  }
  if (!zc::satisfies_constraints(positions, s.constraints, pbc)) return false;
  for (const config::AtomConstraintSpec& ac : s.atom_constraints) {
    for (const std::uint64_t k : ac.indices) {
      // Atom indices are 1-based; 0 or one beyond the copy fails the copy.
      if (k == 0 || k > positions.size()) return false;
      if (!zc::satisfies_constraints(positions.subspan(static_cast<std::size_t>(k - 1), 1),
                                     std::span<const ConstraintSpec>(&ac.constraint, 1), pbc))
        return false;
    }
  }
  return true;
}

float constraint_violation(const config::StructureSpec& s, std::size_t k, const Vec3& p) {
  float v = 0.0f;
  for (const auto& c : s.constraints) {
    const float pen = zodi_core::constraint_penalty::penalty_and_grad(p, c).penalty;
    if (pen > 0.0f) v += pen;
  }
  for (const auto& ac : s.atom_constraints) {
    // k is compared as given, so it must be 1-based like the indices of the atom constraints.
    if (std::find(ac.indices.begin(), ac.indices.end(), static_cast<std::uint64_t>(k)) == ac.indices.end()) continue;
    const float pen = zodi_core::constraint_penalty::penalty_and_grad(p, ac.constraint).penalty;
    if (pen > 0.0f) v += pen;
  }
  return v;
}

void apply_chain(std::span<AtomRecord> atoms, const config::StructureSpec& s, std::int32_t molecule_number) {
  // 36 symbols: molecule 1 is 'A', 26 'Z', 27 '1', 36 '0', and 37 onwards '#'; numbers below 1
  // count as 1.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  char32_t c;
  if (s.chain) {
    // An empty chain string leaves the chains as they are; otherwise its first code point is used.
    if (s.chain->empty()) return;
    c = vorn_support::unicode::to_u32(*s.chain).front();
  } else if (s.changechains) {
    const std::int32_t m = std::max(molecule_number, 1);
    c = m > 36 ? U'#' : static_cast<char32_t>(kAlphabet[m - 1]);
  } else {
    return;
  }
  for (AtomRecord& a : atoms) a.chain = c;
}

float SnapshotClock::seconds() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds and the nanosecond remainder are converted separately, so the fraction is not
  // lost when a long run's full nanosecond count is rounded to float; 3.5 s gives 3 + 0.5.
  return static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
}

PStatus write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                       std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size) {
  if (!config.output) return {};
  vorn_structure::model::PackOutput out;
  out.atoms.assign(atoms.begin(), atoms.end());
  out.bonds.assign(bonds.begin(), bonds.end());
  out.ter_after.assign(ter.begin(), ter.end());
  out.box_lengths = box_size;
  out.note = "packing not finished: a snapshot written during the run, before its final check";
  // Box sides are written when the run is periodic or asks for them, and bonds unless
  // ignore_conect is set.
  auto written = vorn_structure::io::write_output(out, *config.output, config.pbc || config.add_box_sides,
                                                  !config.ignore_conect, config.hexadecimal_indices,
                                                  config.add_box_sides_fix.value_or(0.0f));
  if (!written.ok()) return Err(PackError::from(written.error()));
  return {};
}

PStatus maybe_write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                             std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size,
                             SnapshotClock& clock) {
  // Needs a positive writeout; the negated test also skips NaN.
  if (!config.writeout || !(*config.writeout > 0.0f) || !config.output) return {};
  if (!(clock.seconds() >= *config.writeout)) return {};
  VORN_TRY(write_snapshot(config, atoms, bonds, ter, box_size));
  // Restarted only after a successful write; a failed write returns early with the clock still
  // running.
  clock.restart();
  return {};
}

PStatus write_bad_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                           std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size) {
  return write_snapshot(config, atoms, bonds, ter, box_size);
}

Turn draw_turn(const config::StructureSpec& spec, Rng& rng) {
  Turn t;
  // Without rotation the identity turn with zero angles is kept.
  if (!spec.rotate) return t;
  if (spec.rot_bounds) {
    for (int k = 0; k < 3; ++k)
      t.angles[k] = rng.uniform_f32_inclusive((*spec.rot_bounds)[k][0], (*spec.rot_bounds)[k][1]);
    t.q = Quaternion::from_packmol_euler(t.angles[0], t.angles[1], t.angles[2]);
    return t;
  }
  t.q = Quaternion::random(rng);
  // Marks the angles as not yet worked out, so euler() converts the quaternion only for a pose
  // that is kept.
  t.random = true;
  return t;
}

}  // namespace vorn_pack::pack_ops
