#pragma once
// Geometry shared by the solvent plans (orientation, polarisation, water
// order profile, tetrahedral order): the nearest image of one frame's cell
// on displacements already scaled by the plan's length scale, a molecule
// made whole, and the solute reference points of a frame (every solute
// atom, or one mass-weighted centre of the solute made whole around its
// first atom). With them, the
// small rules the slab and profile plans (potential, density map, water
// order) share: option checks, cell lengths along an axis, plane axes and
// the slice of a coordinate in a fixed range.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_engine::plans::analysis::sorient {

using zodi_core::CellBox;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Vec3d = std::array<double, 3>;
using Pos4 = std::array<float, 4>;

// The nearest image of one frame's cell in the scaled unit (fractional
// coordinates through the unscaled inverse, then divided by the scale).
using zodi_core::neighbors::FrameImage;
using zodi_core::neighbors::least_quotient;

// The solute reference points of one frame, into `out` (reused between
// frames): each solute atom's scaled position in order, or with `use_com`
// the single mass-weighted centre of the solute made whole around its
// first atom (a mass that is not > 0 weighs 1); solute atoms that are not
// finite are left out of the centre (it is not a number when none is
// left). Callers guarantee a non-empty solute of valid indices. `keep`, the
// solute's own, is kept by the caller from frame to frame.
ZStatus reference_positions_into(std::span<const Pos4> positions, std::span<const uint32_t> solute,
                                 std::span<const float> masses, double length_scale, const FrameImage& image,
                                 bool use_com, std::vector<Vec3d>& out,
                                 zodi_core::neighbors::WholeKeep* keep = nullptr);

// A point in the scaled unit in single precision (for the neighbour searches).
inline zodi_core::frame::Vec4f single_point(const Vec3d& p) {
  return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f};
}

// The frame's cell with its lengths scaled by `length_scale`.
CellBox scaled_cell(const CellBox& cell, double length_scale);

// Two sets of points in the scaled unit (solute reference points, solvent
// points) set out for the shared neighbour search: single-precision copies
// in one list and the frame's cell scaled the same way. After prepare,
// search.for_each_near hands each entry of `from` (its place in `from`) the
// places in `to` of the points whose nearest image may lie within the
// cutoff; every one that does is among them. Storage is kept between frames.
class ScaledPairs {
 public:
  zodi_core::neighbors::PairSearch search;

  void prepare(std::span<const Vec3d> from, std::span<const Vec3d> to, const CellBox& cell, double length_scale,
               double cutoff);

 private:
  std::vector<std::array<float, 4>> points_;
  std::vector<uint32_t> from_, to_;
};

// Small vector helpers of the solvent plans.
inline double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3d scaled_position(const Pos4& p, double s) {
  return {static_cast<double>(p[0]) * s, static_cast<double>(p[1]) * s, static_cast<double>(p[2]) * s};
}

// The atoms of one molecule made whole from its first atom
// (FrameImage::whole_group, `keep` the molecule's own where its owner keeps
// one): place(k, r) takes atom k (k >= 1) at r in the scaled unit (an atom
// that repeats the first at the first's position).
template <class Place>
void whole_molecule(std::span<const Pos4> pos, std::span<const uint32_t> atoms, const FrameImage& image, double s,
                    Place&& place, zodi_core::neighbors::WholeKeep* keep = nullptr) {
  const auto& anchor = pos[atoms[0]];
  const Vec3d ra = scaled_position(anchor, s);
  image.whole_group(
      atoms.size(),
      [&](std::size_t k, double* d) {
        for (std::size_t c = 0; c < 3; ++c) d[c] = static_cast<double>(pos[atoms[k]][c] - anchor[c]) * s;
      },
      [&](std::size_t k, const double* d) { place(k, atoms[k] == atoms[0] ? ra : add(ra, {d[0], d[1], d[2]})); },
      nullptr, keep);
}

// Checks of option values: finite and > 0, finite and >= 0.
inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
inline bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// The first frame's profile extent rule of the solvent plans: min over the
// three cell lengths (orthorhombic edges or triclinic diagonal), NaN skipped,
// from +infinity down.
double smallest_cell_length(const CellBox& cell);

// The cell's length along `axis`: the edge of an orthorhombic cell, the
// diagonal entry of a triclinic one.
inline double cell_length(const CellBox& cell, std::size_t axis) {
  return cell.is_triclinic() ? static_cast<double>(cell.v[4 * axis]) : static_cast<double>(cell.v[axis]);
}

// The two other axes of `axis`, ascending.
inline std::array<std::size_t, 2> plane_axes(std::size_t axis) {
  if (axis == 0) return {1, 2};
  if (axis == 1) return {0, 2};
  return {0, 1};
}

// The slice of x in [lo, hi] cut into n: none outside the range (or for a
// range or value that is not finite, or an empty range); hi itself in the
// last slice.
std::optional<std::size_t> slice_in_range(double x, double lo, double hi, std::size_t n);

// The slice of x wrapped into a cell of length l along the axis, cut into
// n: none for an x that is not finite or an l that is not finite and > 0.
std::optional<std::size_t> slice_in_cell(double x, double l, std::size_t n);

// Slices of width about `bin` over `extent`: max(round(extent / bin), 1).
std::size_t slice_count_of(double extent, double bin);

// The centres of n equal slices of [lo, hi], (k + 0.5) (hi - lo) / n + lo.
std::vector<float> slice_centres(std::size_t n, double lo, double hi);

}  // namespace zodi_engine::plans::analysis::sorient
