#pragma once
// Geometry shared by the solvent plans (orientation, polarisation, water
// order profile, tetrahedral order): the minimum-image rule of one frame's
// cell on displacements already scaled by the plan's length scale, the
// scaled minimum-image displacement between two atoms, and the solute
// reference points of a frame (every solute atom, or one mass-weighted
// centre of the solute made whole around its first atom). With them, the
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
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_engine::plans::analysis::sorient {

using zodi_core::CellBox;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Vec3d = std::array<double, 3>;
using Pos4 = std::array<float, 4>;

// The minimum-image rule of one frame, prepared once: no cell leaves a
// displacement alone; an orthorhombic cell wraps each axis whose scaled
// length is > 0 (round half away from zero); a triclinic cell rounds the
// fractional coordinates (no search over neighbouring images, so a strongly
// skewed cell gives the fractional-rounding image).
class FrameImage {
 public:
  // Fails with the error of the cell matrix inverse (a singular triclinic
  // cell: Mismatch "box matrix not invertible").
  static ZResult<FrameImage> of(const CellBox& cell, double length_scale);

  Vec3d apply(Vec3d d) const {
    if (kind_ == CellBox::Kind::None) return d;
    if (kind_ == CellBox::Kind::Triclinic) return apply_triclinic(d);
    for (std::size_t k = 0; k < 3; ++k) {
      const double l = lengths_[k];
      const double a = std::fabs(d[k]);
      if (a < half_[k]) d[k] -= std::copysign(0.0, d[k]);  // -0 becomes +0, as d - round(d / l) l gives
      else if (a < three_half_[k]) d[k] -= std::copysign(l, d[k]);
      else if (l > 0.0) d[k] -= std::round(d[k] / l) * l;
    }
    return d;
  }
  // (a - b) per component in single precision, widened and scaled, imaged.
  Vec3d between(const Pos4& a, const Pos4& b) const {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return apply({static_cast<double>(dx) * scale_, static_cast<double>(dy) * scale_, static_cast<double>(dz) * scale_});
  }
  bool has_cell() const { return kind_ != CellBox::Kind::None; }

  // Calls keep(k, d, r2) for each entry k of `entries`, in order, whose
  // displacement d = apply(p[k] - c) has 0 < r2 = d.d <= limit2, with the
  // points p as columns x, y, z. Two entries at a time, each imaged as apply
  // images it (an entry whose image needs the library takes apply itself).
  template <class Keep>
  void for_each_within(const Vec3d& c, std::span<const uint32_t> entries, const double* x, const double* y,
                       const double* z, double limit2, Keep&& keep) const;

 private:
  Vec3d apply_triclinic(const Vec3d& d) const {
    double f[3];
    for (std::size_t j = 0; j < 3; ++j)
      f[j] = unit_image((d[0] * inv_[j] + d[1] * inv_[3 + j] + d[2] * inv_[6 + j]) / scale_);
    Vec3d out;
    for (std::size_t j = 0; j < 3; ++j) out[j] = f[0] * cell_[j] + f[1] * cell_[3 + j] + f[2] * cell_[6 + j];
    return out;
  }
  // f - round(f), rounding halves away from zero: below 0.5 the rounded
  // value is a zero (f - (+-0) is f + 0), below 1.5 it is one with the sign
  // of f, so only a fractional coordinate farther out needs the library.
  static double unit_image(double f) {
    const double a = std::fabs(f);
    if (a < 0.5) return f + 0.0;
    if (a < 1.5) return f - std::copysign(1.0, f);
    return f - std::round(f);
  }

  CellBox::Kind kind_ = CellBox::Kind::None;
  double scale_ = 1.0;
  std::array<double, 3> lengths_{};  // scaled (orthorhombic)
  // Orthorhombic: the least |d| whose quotient |d| / l reaches 0.5 and 1.5
  // on each axis (0 where the axis is not wrapped). Below them round(d / l)
  // is 0 and +-1, so the image needs no division.
  std::array<double, 3> half_{}, three_half_{};
  zodi_core::pbc_utils::Mat3d cell_{};  // scaled rows (triclinic)
  zodi_core::pbc_utils::Mat3d inv_{};   // unscaled inverse (triclinic)
};

namespace image_lanes {
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t L2 __attribute__((vector_size(16)));
inline D2 pick(L2 m, D2 a, D2 b) { return (D2)(((L2)a & m) | ((L2)b & ~m)); }
inline D2 magnitude(D2 v) { return (D2)((L2)v & INT64_MAX); }
// m (not negative) with the sign of s.
inline D2 signed_as(D2 m, D2 s) { return (D2)(((L2)s & INT64_MIN) | (L2)m); }
}  // namespace image_lanes

template <class Keep>
void FrameImage::for_each_within(const Vec3d& c, std::span<const uint32_t> entries, const double* x, const double* y,
                                 const double* z, double limit2, Keep&& keep) const {
  using namespace image_lanes;
  auto one = [&](uint32_t k) {
    const Vec3d d = apply({x[k] - c[0], y[k] - c[1], z[k] - c[2]});
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (r2 > 0.0 && r2 <= limit2) keep(k, d, r2);
  };
  const std::size_t n = entries.size();
  std::size_t t = 0;
  for (; t + 2 <= n; t += 2) {
    const uint32_t k0 = entries[t], k1 = entries[t + 1];
    D2 d[3] = {D2{x[k0], x[k1]} - c[0], D2{y[k0], y[k1]} - c[1], D2{z[k0], z[k1]} - c[2]};
    L2 slow = L2{0, 0};
    if (kind_ == CellBox::Kind::Orthorhombic) {
      for (std::size_t a = 0; a < 3; ++a) {
        const D2 m = magnitude(d[a]);
        slow |= ~(m < three_half_[a]);
        d[a] = pick(m < half_[a], d[a] + 0.0, d[a] - signed_as(D2{} + lengths_[a], d[a]));
      }
    } else if (kind_ == CellBox::Kind::Triclinic) {
      D2 f[3];
      for (std::size_t j = 0; j < 3; ++j) {
        f[j] = (d[0] * inv_[j] + d[1] * inv_[3 + j] + d[2] * inv_[6 + j]) / scale_;
        const D2 m = magnitude(f[j]);
        slow |= ~(m < 1.5);
        f[j] = pick(m < 0.5, f[j] + 0.0, f[j] - signed_as(D2{} + 1.0, f[j]));
      }
      for (std::size_t j = 0; j < 3; ++j) d[j] = f[0] * cell_[j] + f[1] * cell_[3 + j] + f[2] * cell_[6 + j];
    }
    if (slow[0] | slow[1]) {
      one(k0);
      one(k1);
      continue;
    }
    const D2 r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const L2 in = (r2 > 0.0) & (r2 <= limit2);
    if (in[0]) keep(k0, Vec3d{d[0][0], d[1][0], d[2][0]}, r2[0]);
    if (in[1]) keep(k1, Vec3d{d[0][1], d[1][1], d[2][1]}, r2[1]);
  }
  for (; t < n; ++t) one(entries[t]);
}

// The least non-negative d with d / l >= target, for a plain l > 0: below
// it the quotient d / l stays under target (division is monotone), so an
// image can be taken by comparing instead of dividing.
double least_quotient(double l, double target);

// The scaled minimum-image displacement a - b in `cell`.
ZResult<Vec3d> minimum_image_between_atoms(const Pos4& a, const Pos4& b, const CellBox& cell, double length_scale);

// The solute reference points of one frame: each solute atom's scaled
// position in order, or with `use_com` the single mass-weighted centre of
// the solute made whole around its first atom (a mass that is not > 0
// weighs 1); solute atoms that are not finite are left out of the centre
// (it is not a number when none is left). Callers guarantee a non-empty
// solute of valid indices.
ZResult<std::vector<Vec3d>> reference_positions(std::span<const Pos4> positions, std::span<const uint32_t> solute,
                                                std::span<const float> masses, double length_scale,
                                                const CellBox& cell, bool use_com);
// The same with a prepared image, into `out` (reused between frames).
ZStatus reference_positions_into(std::span<const Pos4> positions, std::span<const uint32_t> solute,
                                 std::span<const float> masses, double length_scale, const FrameImage& image,
                                 bool use_com, std::vector<Vec3d>& out);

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
