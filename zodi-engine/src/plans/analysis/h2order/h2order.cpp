/*
 * Profiles water orientation along one axis. init checks the options and clears the run state. The
 * first frame with waters fixes the slicing in fix_bounds (the cell span or the oxygen range, and
 * the slice count). After that, process_chunk bins each water by its oxygen coordinate and adds
 * three things to that slice: the cosine of the water's dipole with the axis, its dipole vector
 * and a count. finalize divides the sums by the counts and reports slice centres and bounds; in
 * box mode the upper bound is the mean cell length over frames.
 */
#include "zodi-engine/src/plans/analysis/h2order/h2order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/analysis/spol/spol.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::h2order {

using sorient::Vec3d;
using zodi_core::CellBox;
using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::cell_length;

namespace {

auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Upper limit of 2^26 slices, checked whether the count is given as n_slices or derived from
// extent and bin; it caps the three per-slice arrays that fix_bounds allocates.
constexpr std::size_t kMaxSlices = std::size_t{1} << 26;

}  // namespace

// Only checks options and resets state. The per-slice arrays stay empty until fix_bounds, because
// their size may depend on the first frame's cell or oxygens.
ZStatus H2OrderPlan::init(const System& system, const Device& device) {
  (void)device;
  const std::size_t n_atoms = system.n_atoms();
  if (axis >= 3) return parse("h2order axis must be 0, 1, or 2");
  if (!sorient::finite_positive(bin)) return parse("h2order bin must be finite and > 0");
  if (!sorient::finite_positive(length_scale)) return parse("h2order length_scale must be finite and > 0");
  // Entry k of the three index vectors names one water's oxygen and its two hydrogens.
  if (hydrogen1_indices.size() != oxygen_indices.size() || hydrogen2_indices.size() != oxygen_indices.size())
    return mismatch("h2order oxygen/hydrogen index vectors must have identical length");
  if (charges.size() != n_atoms) return mismatch("h2order charges length must match system atom count");
  for (const double q : charges)
    if (!std::isfinite(q)) return parse("h2order charges must contain only finite values");
  for (const auto* list : {&oxygen_indices, &hydrogen1_indices, &hydrogen2_indices})
    for (const uint32_t a : *list)
      if (a >= n_atoms) return mismatch("h2order water atom index out of bounds");
  if (n_slices && *n_slices == 0) return parse("h2order n_slices must be > 0");
  if (n_slices && *n_slices > kMaxSlices)
    return zodi_core::Err(ZodiError::Parse("h2order profile of " + std::to_string(*n_slices) + " slices is too large"));
  order_sum.clear();
  slice_dipole_sum.clear();
  water_counts.clear();
  slice_count = 0;
  lower = upper = 0.0;
  n_frames = 0;
  extent_sum = 0.0;
  used_box = false;
  bounds_fixed = false;
  return {};
}

// Runs once, at the first frame processed. slice_count, and without a box also lower and upper,
// then hold for the whole run.
ZStatus H2OrderPlan::fix_bounds(const FrameChunk& chunk, std::size_t f) {
  const auto cell = chunk.frame_cell(f);
  double extent;
  if (!cell.is_none()) {
    used_box = true;
    const double l = cell_length(cell, axis) * length_scale;
    lower = 0.0;
    upper = l;
    extent = l;
  } else {
    used_box = false;
    // Starts at NaN because fmin and fmax return the other argument when one is NaN, so the first
    // present oxygen sets both ends; if no oxygen is present they stay NaN and the check below
    // fails.
    double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
    const auto pos = chunk.frame_coords(f);
    for (std::size_t k = 0; k < oxygen_indices.size(); ++k) {
      // A water with an atom not finite is absent.
      const uint32_t o = oxygen_indices[k];
      if (!(geometry::utils::present(pos[o]) && geometry::utils::present(pos[hydrogen1_indices[k]]) &&
            geometry::utils::present(pos[hydrogen2_indices[k]])))
        continue;
      const double z = static_cast<double>(pos[o][axis]) * length_scale;
      lo = std::fmin(lo, z);
      hi = std::fmax(hi, z);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return mismatch("h2order could not determine bounds from oxygen positions");
    lower = lo;
    // A single oxygen layer gives hi == lo, and the range is widened to one bin: every oxygen at
    // 2.0 with bin 0.25 gives bounds 2.0 to 2.25.
    upper = hi > lo ? hi : lo + bin;
    extent = upper - lower;
  }
  // An explicit n_slices wins over bin, which then matters only for the one-layer widening above.
  if (n_slices) {
    slice_count = *n_slices;
  } else {
    if (!sorient::finite_positive(extent)) return mismatch("h2order requires positive spatial extent");
    slice_count = sorient::slice_count_of(extent, bin);
    if (slice_count > kMaxSlices)
      return zodi_core::Err(ZodiError::Parse("h2order profile of " + std::to_string(slice_count) + " slices is too large"));
  }
  order_sum.assign(slice_count, 0.0);
  slice_dipole_sum.assign(3 * slice_count, 0.0);
  water_counts.assign(slice_count, 0);
  bounds_fixed = true;
  return {};
}

ZStatus H2OrderPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const double s = length_scale;
  // With no waters, frames are still counted but the bounds are never fixed, so slice_count stays
  // 0 and finalize returns only the header fields.
  if (oxygen_indices.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!bounds_fixed) VORN_TRY(fix_bounds(chunk, f));
    const std::size_t ns = slice_count;
    const auto cell = chunk.frame_cell(f);
    double l;
    // In box mode each frame is sliced over its own cell length, so slice j covers the same
    // fraction of the cell in every frame. Otherwise the range fixed at the first frame is reused.
    if (used_box) {
      if (cell.is_none())
        return mismatch("h2order currently requires orthorhombic or triclinic boxes when box metadata is present");
      l = cell_length(cell, axis) * s;
    } else {
      l = upper - lower;
    }
    const sorient::FrameImage image = VORN_TRY(sorient::FrameImage::of_unscaled_inverse(cell, s));
    const auto pos = chunk.frame_coords(f);
    for (std::size_t k = 0; k < oxygen_indices.size(); ++k) {
      const auto& o = pos[oxygen_indices[k]];
      const double z = static_cast<double>(o[axis]) * s;
      const auto slice = used_box ? sorient::slice_in_cell(z, l, ns) : sorient::slice_in_range(z, lower, upper, ns);
      // A water whose oxygen maps to no slice is skipped and not counted.
      if (!slice) continue;
      const std::size_t j = *slice;
      const Vec3d e1 = image.between(pos[hydrogen1_indices[k]], o);
      const Vec3d e2 = image.between(pos[hydrogen2_indices[k]], o);
      const Vec3d ro = sorient::scaled_position(o, s);
      const double qo = charges[oxygen_indices[k]], q1 = charges[hydrogen1_indices[k]],
                   q2 = charges[hydrogen2_indices[k]];
      Vec3d mu;
      // Each hydrogen is placed at the oxygen plus its image.between offset, so a water split
      // across the cell boundary keeps its shape.
      for (int c = 0; c < 3; ++c) mu[c] = qo * ro[c] + q1 * (ro[c] + e1[c]) + q2 * (ro[c] + e2[c]);
      // A water with an atom that is not finite is absent: not counted.
      if (!(std::isfinite(mu[0]) && std::isfinite(mu[1]) && std::isfinite(mu[2]))) continue;
      const double mu2 = sorient::dot(mu, mu);
      // Cosine of the dipole with the axis, in -1..1; a zero dipole counts as 0 instead of
      // dividing by zero.
      const double cosv = mu2 > 0.0 ? mu[axis] / std::sqrt(mu2) : 0.0;
      order_sum[j] += cosv;
      for (int c = 0; c < 3; ++c) slice_dipole_sum[3 * j + c] += spol::kDebyePerENm * mu[c];
      // Saturating add, so a count cannot wrap back to zero.
      water_counts[j] = num::sat_add<uint64_t>(water_counts[j], 1);
    }
    // Only sliced frames add to extent_sum, which keeps it in step with n_frames for the box-mode
    // mean in finalize.
    extent_sum += l;
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> H2OrderPlan::finalize() {
  executor::H2OrderOutput out;
  out.axis = axis;
  out.n_frames = n_frames;
  out.used_box = used_box;
  out.length_scale = static_cast<float>(length_scale);
  if (!(n_frames > 0 && slice_count > 0)) return PlanOutput(std::move(out));
  const std::size_t n = slice_count;
  const double a = used_box ? 0.0 : lower;
  // Box mode reports 0 to the mean cell length. Lengths 3.0 and 3.2 over two frames with 16 slices
  // give bounds 0 to 3.1 and a width of 0.19375.
  const double b = used_box ? extent_sum / static_cast<double>(n_frames) : upper;
  const double width = (b - a) / static_cast<double>(n);
  out.coordinate = sorient::slice_centres(n, a, b);
  out.order.resize(n);
  out.dipole.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = static_cast<double>(water_counts[i]);
    // Empty slices keep the 0 that resize gave them instead of dividing by zero.
    if (water_counts[i] == 0) continue;
    out.order[i] = static_cast<float>(order_sum[i] / c);
    for (int k = 0; k < 3; ++k) out.dipole[3 * i + k] = static_cast<float>(slice_dipole_sum[3 * i + k] / c);
  }
  out.counts = std::exchange(water_counts, {});
  out.dipole_shape = {n, 3};
  out.bounds = {static_cast<float>(a), static_cast<float>(b)};
  out.slice_width = static_cast<float>(width);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::h2order
