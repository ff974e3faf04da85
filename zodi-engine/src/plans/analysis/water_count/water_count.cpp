/*
 * Counts, frame by frame, the atoms of one selection in each voxel of a grid whose corner moves
 * with a centre selection, and keeps per-voxel statistics over the run. init checks the grid and
 * the indices, sizes the host accumulators and, when a CUDA context exists, allocates device
 * counts and statistics. process_chunk finds each frame's corner on the host. It then either
 * counts and folds the frame on the device, or counts it into frame_counts_ and adds it to stats_.
 * finalize reads the device statistics once, merges them into stats_ and builds the record.
 */
#include "zodi-engine/src/plans/analysis/water_count/water_count.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::water_count {

WaterCountPlan::WaterCountPlan(Selection water, Selection center, Vec3 unit, Vec3 region)
    : water_selection(std::move(water)),
      center_selection(std::move(center)),
      box_unit(unit),
      region_size(region),
      dims(voxel_grid::grid_dims(region, unit)) {}

ZStatus WaterCountPlan::init(const System& system, const Device& device) {
  // Dropped first, so a plan rerun on a device without CUDA does not keep an earlier run's
  // buffers.
  gpu.reset();
  // The grid is checked before any buffer of n voxels is made.
  const std::size_t n = VORN_TRY(voxel_grid::check_grid(dims, label));
  VORN_TRY(geometry::utils::check_indices(water_selection.span(), system.n_atoms()));
  VORN_TRY(geometry::utils::check_indices(center_selection.span(), system.n_atoms()));
  stats_.reset(n);
  frame_counts_.assign(n, 0);
  if (const auto* ctx = device.cuda_context()) {
    auto sel = VORN_TRY(ctx->selection(water_selection.span(), std::nullopt));
    auto counts = VORN_TRY(ctx->alloc_counts_u32(n));
    auto stats = VORN_TRY(ctx->alloc_grid_stats(n));
    gpu = WaterCountGpuState{*ctx, std::move(sel), std::move(counts), std::move(stats), 0};
  }
  return {};
}

ZStatus WaterCountPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  std::optional<zodi_gpu::cuda::GpuCoords> coords;
  if (gpu) {
    // The chunk is uploaded once and the counts buffer is zeroed before the chunk's first frame.
    coords = VORN_TRY(gpu->context.upload_coords(zodi_gpu::cuda::convert_coords(chunk.coords)));
    VORN_TRY(gpu->context.reset_counts_u32(gpu->counts));
  }
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    const Vec3 c = voxel_grid::grid_corner(pos, center_selection.span(), shift, s);
    if (gpu) {
      const auto f3 = [](const Vec3& v) {
        return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
      };
      // Each axis fits an int because check_grid kept the product, and so every factor, at most
      // kMaxVoxels.
      const std::array<int, 3> d{static_cast<int>(dims[0]), static_cast<int>(dims[1]), static_cast<int>(dims[2])};
      // The frame's counts fold into the run's statistics on the device
      // (and are zeroed there), which are read once when the run ends.
      VORN_TRY(gpu->context.water_count_frame(*coords, chunk.n_atoms, f, gpu->selection, f3(c), f3(box_unit),
                                              f3(region_size), d, static_cast<float>(s), gpu->counts));
      // The last argument is true only for the run's first device frame, the one whose counts
      // start the statistics.
      VORN_TRY(gpu->context.fold_grid_counts(gpu->counts, gpu->stats, gpu->frames == 0));
      ++gpu->frames;
      // Skips the host add_frame: device frames are merged into stats_ only in finalize.
      continue;
    } else {
      std::fill(frame_counts_.begin(), frame_counts_.end(), 0u);
      for (const uint32_t i : water_selection.span()) {
        Vec3 d;
        // The offset from the corner, in the same scaled units as the corner.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(pos[i][k]) * s - c[k];
        if (const auto ix = voxel_grid::voxel_of(d, region_size, box_unit, dims))
          ++frame_counts_[(*ix)[0] + dims[0] * ((*ix)[1] + dims[1] * (*ix)[2])];
      }
    }
    stats_.add_frame(frame_counts_);
  }
  return {};
}

ZResult<PlanOutput> WaterCountPlan::finalize() {
  if (gpu && gpu->frames > 0) {
    const auto h = VORN_TRY(gpu->context.read_grid_stats(gpu->stats));
    stats_.add_frames(gpu->frames, h.sum, h.sq_sum, h.min, h.max, h.first, h.last);
    // Zeroed so that a second finalize does not add the same device frames again.
    gpu->frames = 0;
  }
  // Fails with Mismatch when neither path counted a frame.
  auto grid = VORN_TRY(stats_.output(dims));
  return PlanOutput(std::move(grid));
}

}  // namespace zodi_engine::plans::analysis::water_count
