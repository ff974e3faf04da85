#pragma once
// What the voxel-grid plans share (water counts, voxel densities, free
// volume): the grid size rule, the check that refuses a grid that cannot be
// held, the corner that follows a centre selection, and the per-voxel
// statistics of an unsigned per-frame value (mean, population deviation,
// first, last, smallest and largest value), and the voxel of an offset.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/src/numeric.hpp"
#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"

namespace zodi_engine::plans::analysis::voxel_grid {

using Vec3 = std::array<double, 3>;
using Dims = std::array<std::size_t, 3>;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Most voxels a grid may have: the device path indexes voxels with signed
// 32-bit integers, and the host path needs 32 bytes per voxel.
inline constexpr std::size_t kMaxVoxels = 2147483647;

// Per axis: max(floor(region / unit), 1) (NaN giving 1) plus 1, so a region
// of 10 with a unit of 1 has 11 voxels (0 to 10 inclusive). Axes that
// cannot be counted (a quotient beyond the 64-bit range, as from a unit of
// 0) saturate; `check_grid` refuses them.
Dims grid_dims(const Vec3& region, const Vec3& unit);

// The voxel count, or Parse "{label} grid of {nx} x {ny} x {nz} voxels is too
// large (at most 2147483647)" when it exceeds kMaxVoxels.
ZResult<std::size_t> check_grid(const Dims& dims, const char* label);

// (mean of the centre atoms' positions - shift) * scale, the mean in 64-bit
// with equal weights over the atoms present (coordinates finite; not a
// number when none is); (0, 0, 0) for an empty centre list.
Vec3 grid_corner(std::span<const zodi_core::frame::Vec4f> positions, std::span<const uint32_t> center,
                 const Vec3& shift, double scale);

// The voxel of an offset d from the grid corner: floor(d / unit) per axis;
// none unless 0 <= d <= region on every axis (so a NaN offset, from a NaN
// atom or a NaN centre, lies in no voxel) or when the voxel is outside the
// grid.
inline std::optional<std::array<std::size_t, 3>> voxel_of(const Vec3& d, const Vec3& region, const Vec3& unit,
                                                          const Dims& dims) {
  std::array<std::size_t, 3> ix{};
  for (int k = 0; k < 3; ++k) {
    if (!(d[k] >= 0.0 && d[k] <= region[k])) return std::nullopt;
    ix[k] = vorn_support::num::saturating_cast<std::size_t>(std::floor(d[k] / unit[k]));
    if (ix[k] >= dims[k]) return std::nullopt;
  }
  return ix;
}

// Statistics of one unsigned value per voxel over the frames of a run.
class GridStats {
 public:
  // n voxels, all statistics zero (storage reused when the size matches).
  void reset(std::size_t n);
  void add_frame(std::span<const uint32_t> values);
  // Adds `frames` frames at once from their per-voxel sum and sum of
  // squares, smallest, largest, first and last values (each n entries).
  void add_frames(uint64_t frames, std::span<const uint64_t> sum, std::span<const uint64_t> sq_sum,
                  std::span<const uint32_t> min, std::span<const uint32_t> max, std::span<const uint32_t> first,
                  std::span<const uint32_t> last);
  uint64_t frames() const { return n_frames_; }
  // The record; Mismatch "no frames processed" without frames. The
  // statistics stay until the next reset.
  ZResult<executor::GridOutput> output(const Dims& dims) const;

 private:
  std::vector<double> sum_, sq_sum_;
  std::vector<uint32_t> first_, last_, min_, max_;
  uint64_t n_frames_ = 0;
};

}  // namespace zodi_engine::plans::analysis::voxel_grid
