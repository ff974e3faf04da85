/*
 * Gives the grid geometry, solute centring, water placement and frame selection that both
 * solvation-grid plans share. Voxels are indexed x fastest from the grid origin in cubes of one
 * spacing. derive_auto_grid fits a grid to one frame; check_gist_grid bounds its size for the
 * device. Per frame, solute_center supplies the centre, and place_water counts one water's oxygen
 * in its voxel and, when asked, the bin of its orientation relative to that centre. FrameChoice
 * decides which frames of a run are used and carries a cursor that assumes frame numbers arrive in
 * ascending order.
 */
#include "zodi-engine/src/plans/analysis/gist/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

std::optional<std::size_t> orientation_bin(const Vec3d& a, const Vec3d& b, std::size_t bins) {
  const double a2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  const double b2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  if (a2 == 0.0 || b2 == 0.0) return std::nullopt;
  // raw is the cosine of the angle between the two vectors.
  const double raw = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (std::sqrt(a2) * std::sqrt(b2));
  if (std::isnan(raw)) return std::nullopt;  // a vector that is not finite has no direction
  const double c = std::clamp(raw, -1.0, 1.0);
  // Cosine -1 to 1 maps onto 0 to bins: with 4 bins a cosine of 0.5 gives floor(3) = 3, and a
  // cosine of exactly 1 gives 4, which the min below folds into bin 3.
  const std::size_t k = num::saturating_cast<std::size_t>(std::floor(static_cast<double>(bins) * (c + 1.0) * 0.5));
  return std::min(k, bins - 1);
}

ZResult<Vec3d> mean_center_indices(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> indices,
                                   double length_scale) {
  const auto pos = chunk.frame_coords(frame);
  Vec3d sum{0.0, 0.0, 0.0};
  std::size_t present = 0;
  for (const uint32_t i : indices) {
    if (i >= chunk.n_atoms) return zodi_core::Err(ZodiError::Mismatch("gist solute selection index out of bounds"));
    // present counts only the atoms add_present accepted, so absent atoms neither add to the sum
    // nor to the divisor.
    geometry::utils::add_present(pos[i], length_scale, sum, present);
  }
  // With no atom present this is 0 / 0 and the centre is NaN, not an error.
  const double n = static_cast<double>(present);
  return Vec3d{sum[0] / n, sum[1] / n, sum[2] / n};
}

ZResult<Vec3d> mean_center_all_atoms(const FrameChunk& chunk, std::size_t frame, double length_scale) {
  if (chunk.n_atoms == 0) return zodi_core::Err(ZodiError::Mismatch("gist requires at least one atom"));
  const auto pos = chunk.frame_coords(frame);
  Vec3d sum{0.0, 0.0, 0.0};
  std::size_t present = 0;
  for (const auto& p : pos) geometry::utils::add_present(p, length_scale, sum, present);
  const double n = static_cast<double>(present);
  return Vec3d{sum[0] / n, sum[1] / n, sum[2] / n};
}

ZResult<Vec3d> solute_center(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> solute,
                             double length_scale) {
  // An empty solute list means the whole frame serves as the solute.
  if (solute.empty()) return mean_center_all_atoms(chunk, frame, length_scale);
  return mean_center_indices(chunk, frame, solute, length_scale);
}

std::optional<std::size_t> GistGrid::voxel_of(const Vec3d& p) const {
  std::array<std::size_t, 3> ix{};
  for (int k = 0; k < 3; ++k) {
    // f is the position in voxel units: origin 0, spacing 0.5 and p = 1.2 give 2.4, so voxel index
    // 2.
    const double f = (p[k] - origin[k]) / spacing;
    // The negated test also rejects NaN, which fails every comparison.
    if (!(f >= 0.0)) return std::nullopt;  // below the grid, or not a number
    ix[k] = num::saturating_cast<std::size_t>(std::floor(f));
    if (ix[k] >= dims[k]) return std::nullopt;
  }
  // x varies fastest, then y, then z.
  return ix[0] + dims[0] * (ix[1] + dims[1] * ix[2]);
}

bool GistGrid::near(const Vec3d& p, double margin) const {
  for (int k = 0; k < 3; ++k) {
    const double f = (p[k] - origin[k]) / spacing;
    // margin is in voxels, and both bounds are inclusive, so a point exactly margin voxels beyond
    // the far face still counts as near.
    if (!(f >= -margin && f <= static_cast<double>(dims[k]) + margin)) return false;
  }
  return true;
}

ZResult<std::optional<std::size_t>> place_water(std::span<const zodi_core::frame::Vec4f> pos, uint32_t oxygen,
                                                uint32_t h1, uint32_t h2, bool orient, const Vec3d& centre,
                                                double length_scale, const GistGrid& grid, std::size_t bins,
                                                std::vector<uint32_t>& counts, std::vector<uint32_t>& orient_counts) {
  // Only the oxygen is an error when outside the frame; a missing hydrogen just skips the
  // orientation count below.
  if (oxygen >= pos.size()) return zodi_core::Err(ZodiError::Mismatch("gist oxygen index out of bounds"));
  const double s = length_scale;
  const auto scaled = [&](uint32_t i) { return Vec3d{pos[i][0] * s, pos[i][1] * s, pos[i][2] * s}; };
  const Vec3d o = scaled(oxygen);
  const auto v = grid.voxel_of(o);
  // A water outside the grid succeeds with no voxel and changes no count.
  if (!v) return std::optional<std::size_t>{};
  counts[*v] = num::sat_add<uint32_t>(counts[*v], 1);
  if (orient && h1 < pos.size() && h2 < pos.size()) {
    const Vec3d a = scaled(h1), b = scaled(h2);
    // h points from the oxygen to the hydrogens' midpoint and r from the centre to the oxygen;
    // their cosine picks the orientation bin.
    const Vec3d h{(a[0] + b[0]) / 2.0 - o[0], (a[1] + b[1]) / 2.0 - o[1], (a[2] + b[2]) / 2.0 - o[2]};
    const Vec3d r{o[0] - centre[0], o[1] - centre[1], o[2] - centre[2]};
    if (const auto k = orientation_bin(h, r, bins)) {
      // Orientation counts are voxel-major, bins consecutive entries per voxel.
      auto& c = orient_counts[*v * bins + *k];
      c = num::sat_add<uint32_t>(c, 1);
    }
  }
  return v;
}

ZResult<std::size_t> check_gist_grid(const Dims& dims, std::size_t bins) {
  // Saturating products turn an overflowing voxel count into the maximum, which then fails the
  // limit below instead of wrapping to a small number.
  const std::size_t n = num::sat_mul(num::sat_mul(dims[0], dims[1]), dims[2]);
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ||
      num::sat_mul(n, std::max<std::size_t>(bins, 1)) > std::numeric_limits<uint32_t>::max())
    return zodi_core::Err(ZodiError::Parse("gist grid of " + std::to_string(dims[0]) + " x " +
                                           std::to_string(dims[1]) + " x " + std::to_string(dims[2]) +
                                           " voxels with " + std::to_string(bins) +
                                           " orientation bins is too large"));
  return n;
}

ZResult<GistGrid> derive_auto_grid(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> solute,
                                   double length_scale, double spacing, double padding) {
  if (chunk.n_atoms == 0) return zodi_core::Err(ZodiError::Mismatch("gist grid requires at least one atom"));
  const auto pos = chunk.frame_coords(frame);
  Vec3d lo, hi;
  // Infinite starting bounds let the first present atom set both lo and hi.
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  const auto take = [&](const zodi_core::frame::Vec4f& p) {
    if (!geometry::utils::present(p)) return;  // an atom not finite is absent
    for (int k = 0; k < 3; ++k) {
      const double x = static_cast<double>(p[k]) * length_scale;
      lo[k] = std::min(lo[k], x);
      hi[k] = std::max(hi[k], x);
    }
  };
  if (solute.empty()) {
    for (const auto& p : pos) take(p);
  } else {
    for (const uint32_t i : solute) {
      if (i >= chunk.n_atoms) return zodi_core::Err(ZodiError::Mismatch("gist solute selection index out of bounds"));
      take(pos[i]);
    }
  }
  GistGrid g;
  g.spacing = spacing;
  for (int k = 0; k < 3; ++k) {
    g.origin[k] = lo[k] - padding;
    // The padded extent is divided into whole voxels: extent 0 to 10, padding 2 and spacing 0.5
    // give ceil(14 / 0.5) = 28 voxels from origin -2.
    const double n = std::ceil((hi[k] - lo[k] + 2.0 * padding) / spacing);
    g.dims[k] = std::max<std::size_t>(num::saturating_cast<std::size_t>(n), 1);
  }
  return g;
}

bool FrameChoice::keep(uint64_t g) {
  // frames_processed is not advanced here, so the limit holds only as far as the caller counts
  // accepted frames.
  if (max_frames && frames_processed >= *max_frames) return false;
  if (!frame_indices) return true;
  const auto& list = *frame_indices;
  while (index_cursor < list.size() && list[index_cursor] < g) ++index_cursor;
  if (index_cursor < list.size() && list[index_cursor] == g) {
    ++index_cursor;
    return true;
  }
  return false;
}

void FrameChoice::set_indices(std::optional<std::vector<uint64_t>> list) {
  if (list) {
    // Sorting and removing repeats is what lets keep advance its cursor monotonically; an unsorted
    // list would lose entries behind the cursor.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  frame_indices = std::move(list);
}

}  // namespace zodi_engine::plans::analysis::gist
