#pragma once
// WaterCountPlan: per frame, how many atoms of a selection lie in each voxel
// of a grid whose lower corner follows the mean position of a centre
// selection; per voxel the mean and deviation over frames, the first and
// last frame's counts and the smallest and largest count. On a GPU each
// frame is counted on the device (the chunk uploaded once) and read back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/water_count/grid.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::water_count {

using executor::Device;
using executor::PlanOutput;
using voxel_grid::Dims;
using voxel_grid::Vec3;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct WaterCountGpuState {
  zodi_gpu::cuda::GpuContext context;
  zodi_gpu::cuda::GpuSelection selection;
  zodi_gpu::cuda::GpuCountsU32 counts;
  zodi_gpu::cuda::GpuGridStats stats;  // of the run's frames, read when it ends
  uint64_t frames = 0;                 // folded into stats
};

class WaterCountPlan final : public executor::Plan {
 public:
  Selection water_selection;
  Selection center_selection;
  Vec3 box_unit{1.0, 1.0, 1.0};
  Vec3 region_size{1.0, 1.0, 1.0};
  Vec3 shift{0.0, 0.0, 0.0};
  double length_scale = 1.0;
  Dims dims{0, 0, 0};
  // The plan name that opens the grid-size message.
  const char* label = "water_count";
  std::optional<WaterCountGpuState> gpu;

  WaterCountPlan() = default;
  // Sizes the grid from the region and the unit; validates nothing. The
  // accumulators are made when a run starts, once the grid is known to fit.
  WaterCountPlan(Selection water, Selection center, Vec3 unit, Vec3 region);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  uint64_t frames() const { return stats_.frames(); }

 private:
  voxel_grid::GridStats stats_;
  std::vector<uint32_t> frame_counts_;
};

}  // namespace zodi_engine::plans::analysis::water_count
