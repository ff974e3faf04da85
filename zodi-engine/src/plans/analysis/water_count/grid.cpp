/*
 * Holds the grid arithmetic shared by the voxel plans, and GridStats, a per-voxel accumulator. A
 * plan sizes its grid with grid_dims and refuses it with check_grid before allocating anything. It
 * then calls reset with the returned count and feeds each frame's counts through add_frame, or a
 * whole device batch through add_frames. output turns the sums into means and population
 * deviations. Both add methods seed first, min and max only while no frame has been counted, so
 * the order of host frames and device batches decides which values end up first and last.
 */
#include "zodi-engine/src/plans/analysis/water_count/grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::voxel_grid {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

Dims grid_dims(const Vec3& region, const Vec3& unit) {
  Dims d{};
  for (int k = 0; k < 3; ++k) {
    // A quotient below 1 is raised to 1: a region of 0.5 with a unit of 1 gives floor 0, then 1,
    // so that axis gets 2 voxels.
    const double q = std::fmax(std::floor(region[k] / unit[k]), 1.0);
    // Saturating both the cast and the +1 keeps a huge quotient at the size_t maximum, rather than
    // letting it wrap to a small count that check_grid would accept.
    d[k] = num::sat_add<std::size_t>(num::saturating_cast<std::size_t>(q), 1);
  }
  return d;
}

ZResult<std::size_t> check_grid(const Dims& dims, const char* label) {
  // A saturated product stays above kMaxVoxels, so an overflowing grid is refused too; 2000 x 2000
  // x 1000 gives 4e9 voxels and is refused.
  const std::size_t n = num::sat_mul(num::sat_mul(dims[0], dims[1]), dims[2]);
  if (n > kMaxVoxels)
    return zodi_core::Err(ZodiError::Parse(std::string(label) + " grid of " + std::to_string(dims[0]) + " x " +
                                           std::to_string(dims[1]) + " x " + std::to_string(dims[2]) +
                                           " voxels is too large (at most 2147483647)"));
  return n;
}

Vec3 grid_corner(std::span<const zodi_core::frame::Vec4f> positions, std::span<const uint32_t> center,
                 const Vec3& shift, double scale) {
  if (center.empty()) return {0.0, 0.0, 0.0};
  // Atoms that are not finite are absent: the centre is that of the others.
  Vec3 sum{0.0, 0.0, 0.0};
  std::size_t present = 0;
  // positions is indexed without a bound check here; the plans check their selections against the
  // atom count in init.
  for (const uint32_t i : center) geometry::utils::add_present(positions[i], 1.0, sum, present);
  const double n = static_cast<double>(present);
  // The shift is subtracted from the mean before scaling, so the corner is in the same scaled
  // units as the offsets later measured from it.
  return {(sum[0] / n - shift[0]) * scale, (sum[1] / n - shift[1]) * scale, (sum[2] / n - shift[2]) * scale};
}

void GridStats::reset(std::size_t n) {
  for (auto* v : {&sum_, &sq_sum_}) v->assign(n, 0.0);
  for (auto* v : {&first_, &last_, &min_, &max_}) v->assign(n, 0);
  n_frames_ = 0;
}

void GridStats::add_frame(std::span<const uint32_t> values) {
  if (n_frames_ == 0) {
    // Only the run's first frame seeds first, min and max; later frames only narrow min and max.
    std::copy(values.begin(), values.end(), first_.begin());
    std::copy(values.begin(), values.end(), min_.begin());
    std::copy(values.begin(), values.end(), max_.begin());
  }
  std::copy(values.begin(), values.end(), last_.begin());
  // The loop runs over values.size(), so values must not be longer than the n given to reset.
  for (std::size_t v = 0; v < values.size(); ++v) {
    const double c = static_cast<double>(values[v]);
    sum_[v] += c;
    sq_sum_[v] += c * c;
    min_[v] = std::min(min_[v], values[v]);
    max_[v] = std::max(max_[v], values[v]);
  }
  ++n_frames_;
}

void GridStats::add_frames(uint64_t frames, std::span<const uint64_t> sum, std::span<const uint64_t> sq_sum,
                           std::span<const uint32_t> min, std::span<const uint32_t> max,
                           std::span<const uint32_t> first, std::span<const uint32_t> last) {
  // An empty batch returns before last_ is overwritten, leaving every statistic unchanged.
  if (frames == 0) return;
  if (n_frames_ == 0) {
    std::copy(first.begin(), first.end(), first_.begin());
    std::copy(min.begin(), min.end(), min_.begin());
    std::copy(max.begin(), max.end(), max_.begin());
  }
  std::copy(last.begin(), last.end(), last_.begin());
  // The loop runs over the reset size, so each span must hold at least that many entries.
  for (std::size_t v = 0; v < sum_.size(); ++v) {
    sum_[v] += static_cast<double>(sum[v]);
    sq_sum_[v] += static_cast<double>(sq_sum[v]);
    min_[v] = std::min(min_[v], min[v]);
    max_[v] = std::max(max_[v], max[v]);
  }
  n_frames_ += frames;
}

ZResult<executor::GridOutput> GridStats::output(const Dims& dims) const {
  if (n_frames_ == 0) return zodi_core::Err(ZodiError::Mismatch("no frames processed"));
  executor::GridOutput out;
  out.dims = dims;
  const double f = static_cast<double>(n_frames_);
  out.mean.resize(sum_.size());
  out.std.resize(sum_.size());
  for (std::size_t v = 0; v < sum_.size(); ++v) {
    const double m = sum_[v] / f;
    out.mean[v] = static_cast<float>(m);
    // Population deviation from E[x^2] - mean^2, clamped at 0 against rounding: counts 1 and 3
    // give mean 2 and 10 / 2 - 4 = 1, so the deviation is 1.
    out.std[v] = static_cast<float>(std::sqrt(std::fmax(sq_sum_[v] / f - m * m, 0.0)));
  }
  out.first = first_;
  out.last = last_;
  out.min = min_;
  out.max = max_;
  return out;
}

}  // namespace zodi_engine::plans::analysis::voxel_grid
