/*
 * Maps, frame by frame, which voxels of a box around a centre selection are empty of the atoms of
 * another selection, and accumulates these flags into grid statistics. init settles the grid: the
 * voxel edge (1 on each axis by default), the region size (given, or derived from the centre
 * selection's extent in the initial positions), the voxel dimensions, the default shift and a
 * reset of the statistics. process_chunk marks each voxel free, places the grid from the centre
 * selection and shift, clears the voxels each selected atom occupies through occupy, and hands the
 * flags to the statistics. init must precede process_chunk, which dereferences box_unit and
 * region_size.
 */
#include "zodi-engine/src/plans/analysis/free_volume/free_volume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::free_volume {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

namespace {

auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

}  // namespace

ZStatus FreeVolumePlan::init(const System& system, const Device& device) {
  (void)device;
  const Vec3 u = box_unit.value_or(Vec3{1.0, 1.0, 1.0});
  Vec3 r;
  if (region_size) {
    r = *region_size;
  } else {
    const auto& p0 = system.positions0;
    if (!p0 || p0->empty() || center_selection.size() == 0)
      return mismatch(
          "free_volume could not auto-detect region_size: no positions available. Please provide region_size "
          "explicitly or ensure the system has initial coordinates.");
    VORN_TRY(geometry::utils::check_indices(center_selection.span(), p0->size()));
    for (int k = 0; k < 3; ++k) {
      // Starting at NaN lets fmin and fmax take the first coordinate as both bounds, since they
      // ignore a NaN argument.
      double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
      for (const uint32_t i : center_selection.span()) {
        const double x = static_cast<double>((*p0)[i][k]);
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
      }
      const double e = (hi - lo) * 0.1;
      // The extent is widened by 10% on each side and kept at least 1: x from 2 to 12 gives (12 +
      // 1) - (2 - 1) = 12.
      r[k] = std::fmax((hi + e) - (lo - e), 1.0);
    }
  }
  for (int k = 0; k < 3; ++k)
    if (u[k] <= 0.0) return mismatch("free_volume requires positive box_unit");
  for (int k = 0; k < 3; ++k)
    if (r[k] <= 0.0) return mismatch("free_volume requires positive region_size");
  // Storing the resolved values means process_chunk can dereference them, and a later init finds
  // region_size set and skips detection.
  box_unit = u;
  region_size = r;
  dims = voxel_grid::grid_dims(r, u);
  // Unless a shift was given it is half the region on each axis, recomputed from the current
  // region.
  if (!shift_given) shift = {r[0] * 0.5, r[1] * 0.5, r[2] * 0.5};
  const std::size_t n = VORN_TRY(voxel_grid::check_grid(dims, "free_volume"));
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  VORN_TRY(geometry::utils::check_indices(center_selection.span(), system.n_atoms()));
  stats_.reset(n);
  return {};
}

void FreeVolumePlan::occupy(std::vector<uint32_t>& flags, const Vec3& d, const std::array<std::size_t, 3>& ix) const {
  const Vec3& u = *box_unit;
  const auto [nx, ny, nz] = dims;
  // A probe radius that is zero, negative or NaN occupies only the voxel that holds the atom.
  if (!(probe_radius > 0.0)) {
    flags[ix[0] + nx * (ix[1] + ny * ix[2])] = 0;
    return;
  }
  const double p = probe_radius, p2 = p * p;
  std::array<int64_t, 3> k{};
  // The search reaches k voxels either way per axis: radius 1.5 with edge 1 checks ix-2 to ix+2.
  for (int a = 0; a < 3; ++a) k[a] = num::saturating_cast<int64_t>(std::ceil(p / u[a]));
  // lo and hi clamp the search window to the grid's first and last voxel on that axis.
  const auto lo = [](std::size_t i, int64_t r) {
    return static_cast<std::size_t>(std::max<int64_t>(static_cast<int64_t>(i) - r, 0));
  };
  const auto hi = [](std::size_t i, int64_t r, std::size_t n) {
    return static_cast<std::size_t>(
        std::min<int64_t>(num::sat_add<int64_t>(static_cast<int64_t>(i), r), static_cast<int64_t>(n) - 1));
  };
  for (std::size_t j = lo(ix[0], k[0]); j <= hi(ix[0], k[0], nx); ++j) {
    // Voxel j spans j u to (j + 1) u, so its centre sits at (j + 0.5) u; tx is that centre's
    // offset from the atom.
    const double tx = (static_cast<double>(j) + 0.5) * u[0] - d[0];
    const double x2 = tx * tx;
    // A voxel column whose x offset alone exceeds the radius cannot hold a voxel within it.
    if (x2 > p2) continue;
    for (std::size_t m = lo(ix[1], k[1]); m <= hi(ix[1], k[1], ny); ++m) {
      const double ty = (static_cast<double>(m) + 0.5) * u[1] - d[1];
      const double xy2 = x2 + ty * ty;
      if (xy2 > p2) continue;
      for (std::size_t l = lo(ix[2], k[2]); l <= hi(ix[2], k[2], nz); ++l) {
        const double tz = (static_cast<double>(l) + 0.5) * u[2] - d[2];
        if (xy2 + tz * tz <= p2) flags[j + nx * (m + ny * l)] = 0;
      }
    }
  }
}

ZStatus FreeVolumePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const Vec3& u = *box_unit;
  const Vec3& r = *region_size;
  // The flag buffer is sized from dims, which init fixed.
  flags_.resize(dims[0] * dims[1] * dims[2]);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Every voxel starts free in each frame, so occupancy never carries over between frames.
    std::fill(flags_.begin(), flags_.end(), 1u);
    const auto pos = chunk.frame_coords(f);
    const Vec3 c = voxel_grid::grid_corner(pos, center_selection.span(), shift, length_scale);
    for (const uint32_t i : selection.span()) {
      Vec3 d;
      for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(pos[i][k]) * length_scale - c[k];
      // An atom outside the grid occupies nothing, even when its probe sphere would reach into the
      // grid.
      if (const auto ix = voxel_grid::voxel_of(d, r, u, dims)) occupy(flags_, d, *ix);
    }
    stats_.add_frame(flags_);
  }
  return {};
}

ZResult<PlanOutput> FreeVolumePlan::finalize() {
  auto grid = VORN_TRY(stats_.output(dims));
  return PlanOutput(std::move(grid));
}

}  // namespace zodi_engine::plans::analysis::free_volume
