/*
 * Bins a selection's atoms onto a 2-D grid in the plane normal to the averaging axis and reports
 * the per-frame mean. init checks the options and resets run state. The first frame processed
 * fixes the grid through fix_bounds, either from an orthorhombic box or from the selection's own
 * extent. Each frame then adds a weight per atom to its cell, and finalize divides by the frame
 * count and builds axes, bounds and bin widths.
 */
#include "zodi-engine/src/plans/analysis/densmap/densmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::densmap {

using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::finite_positive;

namespace {

auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Maps with more cells than this are refused rather than allocated.
constexpr std::size_t kMaxCells = std::size_t{1} << 28;

// The cell of x wrapped into a box of length l over n cells (box mode).
std::optional<std::size_t> box_cell(double x, double l, std::size_t n) {
  if (!finite_positive(l) || !std::isfinite(x)) return std::nullopt;
  const double u = x / l;
  // fr is the fraction in [0, 1) after wrapping. For example, x = -0.3, l = 2 and n = 4 give u =
  // -0.15, fr = 0.85 and cell floor(3.4) = 3. The clamp to n - 1 covers fr rounding up to 1.
  const double fr = u - std::floor(u);
  return std::min(num::saturating_cast<std::size_t>(std::floor(static_cast<double>(n) * fr)), n - 1);
}

}  // namespace

const char* unit_text(DensityUnit u) {
  switch (u) {
    case DensityUnit::PerVolume: return "nm-3";
    case DensityUnit::PerArea: return "nm-2";
    case DensityUnit::Count: return "count";
  }
  // This is reached only for a value outside the enumerators, and falls back to the volume unit.
  return "nm-3";
}

std::array<std::size_t, 2> DensityMapPlan::plane_axes_of(std::size_t average) { return sorient::plane_axes(average); }

ZStatus DensityMapPlan::init(const System& system, const Device& device) {
  (void)device;
  if (average >= 3) return parse("densmap average axis must be 0, 1, or 2");
  if (!finite_positive(bin)) return parse("densmap bin must be finite and > 0");
  if (!finite_positive(length_scale)) return parse("densmap length_scale must be finite and > 0");
  if (n1 && *n1 == 0) return parse("densmap n1 must be > 0");
  if (n2 && *n2 == 0) return parse("densmap n2 must be > 0");
  if (xmin && xmax && !(std::isfinite(*xmin) && std::isfinite(*xmax) && *xmin <= *xmax))
    return parse("densmap requires finite xmin/xmax with xmax >= xmin");
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  plane_axes = plane_axes_of(average);
  // Run state is cleared so that a second call to init starts a fresh map.
  grid_sum.clear();
  lo1 = hi1 = lo2 = hi2 = avg_span = 0.0;
  bins1 = bins2 = 0;
  n_frames = 0;
  box_sum1 = box_sum2 = 0.0;
  used_box = bounds_fixed = false;
  return {};
}

ZStatus DensityMapPlan::fix_bounds(const FrameChunk& chunk, std::size_t f) {
  const auto cell = chunk.frame_cell(f);
  const std::size_t a = plane_axes[0], b = plane_axes[1], c = average;
  const double s = length_scale;
  // In box mode the grid starts at 0 and spans the box lengths. The box sums are zeroed because
  // process_chunk adds this same frame's lengths.
  if (cell.is_orthorhombic()) {
    used_box = true;
    lo1 = lo2 = 0.0;
    hi1 = static_cast<double>(cell.v[a]) * s;
    hi2 = static_cast<double>(cell.v[b]) * s;
    avg_span = static_cast<double>(cell.v[c]) * s;
    box_sum1 = box_sum2 = 0.0;
    if (!n1 && !finite_positive(hi1)) return mismatch("densmap requires positive spatial extent");
    // An explicit n1 or n2 skips the extent check, so the cell count need not follow from bin.
    bins1 = n1 ? *n1 : sorient::slice_count_of(hi1, bin);
    if (!n2 && !finite_positive(hi2)) return mismatch("densmap requires positive spatial extent");
    bins2 = n2 ? *n2 : sorient::slice_count_of(hi2, bin);
  } else {
    used_box = false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Starting at NaN lets fmin and fmax take the first finite coordinate. If no selected
    // coordinate on an axis is finite, the bound stays NaN and an error is returned.
    std::array<double, 3> lo{nan, nan, nan}, hi{nan, nan, nan};
    const auto pos = chunk.frame_coords(f);
    for (const uint32_t i : selection.span())
      for (std::size_t k = 0; k < 3; ++k) {
        const double x = static_cast<double>(pos[i][k]) * s;
        lo[k] = std::fmin(lo[k], x);
        hi[k] = std::fmax(hi[k], x);
      }
    for (std::size_t k = 0; k < 3; ++k)
      if (!std::isfinite(lo[k]) || !std::isfinite(hi[k]))
        return mismatch("densmap could not determine bounds from the selected atoms");
    lo1 = lo[a];
    // A zero-width extent is widened to one bin so that the grid and the area stay positive. The
    // averaging span falls back to bin in the same way.
    hi1 = hi[a] > lo[a] ? hi[a] : lo[a] + bin;
    lo2 = lo[b];
    hi2 = hi[b] > lo[b] ? hi[b] : lo[b] + bin;
    avg_span = hi[c] > lo[c] ? hi[c] - lo[c] : bin;
    if (!n1 && !finite_positive(hi1 - lo1)) return mismatch("densmap requires positive spatial extent");
    bins1 = n1 ? *n1 : sorient::slice_count_of(hi1 - lo1, bin);
    if (!n2 && !finite_positive(hi2 - lo2)) return mismatch("densmap requires positive spatial extent");
    bins2 = n2 ? *n2 : sorient::slice_count_of(hi2 - lo2, bin);
  }
  // sat_mul keeps the product from wrapping, so an oversized grid is refused before any
  // allocation.
  if (num::sat_mul(bins1, bins2) > kMaxCells)
    return zodi_core::Err(ZodiError::Parse("densmap grid of " + std::to_string(bins1) + " x " + std::to_string(bins2) +
                                           " cells is too large"));
  grid_sum.assign(bins1 * bins2, 0.0);
  bounds_fixed = true;
  return {};
}

ZStatus DensityMapPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // With no atoms selected, frames are counted but bounds are never fixed, so finalize returns
  // only metadata.
  if (selection.size() == 0) {
    n_frames += chunk.n_frames;
    return {};
  }
  const std::size_t a = plane_axes[0], b = plane_axes[1], c = average;
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!bounds_fixed) VORN_TRY(fix_bounds(chunk, f));
    const auto cell = chunk.frame_cell(f);
    double h, i_len, span;
    // Once box mode is chosen, every later frame must be orthorhombic. Each frame uses its own box
    // lengths and adds them to the sums that finalize averages.
    if (used_box) {
      if (!cell.is_orthorhombic())
        return mismatch("densmap currently requires orthorhombic boxes when box metadata is present");
      h = static_cast<double>(cell.v[a]) * s;
      i_len = static_cast<double>(cell.v[b]) * s;
      span = static_cast<double>(cell.v[c]) * s;
      box_sum1 += h;
      box_sum2 += i_len;
    } else {
      // Outside box mode, the extent is the one fixed from the first frame processed.
      h = hi1 - lo1;
      i_len = hi2 - lo2;
      span = avg_span;
    }
    const double area = h * i_len;
    if (!finite_positive(area)) return mismatch("densmap requires positive planar extent");
    const double cells = static_cast<double>(bins1 * bins2);
    // The weight turns a count into density per cell. For example, a 10 x 10 grid over a 5 x 5
    // area gives a weight of 100 / 25 = 4 per unit area. PerVolume also divides by the averaging
    // span, and Count keeps the weight at 1.
    double weight = 1.0;
    if (unit == DensityUnit::PerArea) {
      weight = cells / area;
    } else if (unit == DensityUnit::PerVolume) {
      if (!finite_positive(span)) return mismatch("densmap requires positive averaging-axis span");
      weight = cells / (span * area);
    }
    const auto pos = chunk.frame_coords(f);
    for (const uint32_t idx : selection.span()) {
      const double z = static_cast<double>(pos[idx][c]) * s;
      // Both slab bounds are inclusive and are compared in scaled units.
      if (xmin && *xmin > z) continue;
      if (xmax && z > *xmax) continue;
      const double x1 = static_cast<double>(pos[idx][a]) * s;
      const double x2 = static_cast<double>(pos[idx][b]) * s;
      const auto i = used_box ? box_cell(x1, h, bins1) : sorient::slice_in_range(x1, lo1, hi1, bins1);
      const auto j = used_box ? box_cell(x2, i_len, bins2) : sorient::slice_in_range(x2, lo2, hi2, bins2);
      // An atom is counted only when both axes give a cell.
      if (i && j) grid_sum[*i * bins2 + *j] += weight;
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> DensityMapPlan::finalize() {
  executor::DensityMapOutput out;
  out.plane_axes = plane_axes;
  out.average_axis = average;
  out.unit = unit_text(unit);
  out.n_frames = n_frames;
  out.used_box = used_box;
  out.length_scale = static_cast<float>(length_scale);
  // Without a grid or any frames, only the metadata is returned.
  if (bins1 == 0 || bins2 == 0 || n_frames == 0) return PlanOutput(std::move(out));
  const double frames = static_cast<double>(n_frames);
  // In box mode each axis runs from 0 to the mean box length over all counted frames.
  const double l1 = used_box ? 0.0 : lo1, u1 = used_box ? box_sum1 / frames : hi1;
  const double l2 = used_box ? 0.0 : lo2, u2 = used_box ? box_sum2 / frames : hi2;
  out.axis1 = sorient::slice_centres(bins1, l1, u1);
  out.axis2 = sorient::slice_centres(bins2, l2, u2);
  const float inv = 1.0f / static_cast<float>(n_frames);
  out.matrix.resize(grid_sum.size());
  for (std::size_t k = 0; k < grid_sum.size(); ++k) out.matrix[k] = static_cast<float>(grid_sum[k]) * inv;
  // The accumulator is released once it has been copied into the float matrix.
  grid_sum = {};
  out.n1 = bins1;
  out.n2 = bins2;
  out.bounds = {static_cast<float>(l1), static_cast<float>(u1), static_cast<float>(l2), static_cast<float>(u2)};
  out.bin_width = {static_cast<float>((u1 - l1) / static_cast<double>(bins1)),
                   static_cast<float>((u2 - l2) / static_cast<double>(bins2))};
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::densmap
