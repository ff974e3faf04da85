#pragma once
// Voxel grid plans built on the water count grid: CountInVoxelPlan reports
// the per-voxel counts as they are; VolmapPlan and DensityPlan (the same
// plan under two names) divide the mean and deviation by the voxel volume,
// giving number densities per cubic scaled length unit.
#include "zodi-engine/src/plans/analysis/water_count/water_count.hpp"

namespace zodi_engine::plans::analysis::voxel {

using executor::Device;
using executor::PlanOutput;
using water_count::Vec3;
using water_count::WaterCountPlan;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class CountInVoxelPlan final : public executor::Plan {
 public:
  WaterCountPlan grid_plan;

  CountInVoxelPlan() = default;
  CountInVoxelPlan(Selection sel, Selection center, Vec3 unit, Vec3 region);

  ZStatus init(const System& system, const Device& device) override { return grid_plan.init(system, device); }
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return grid_plan.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override { return grid_plan.finalize(); }
};

// Counts per voxel divided by the voxel volume. `name` opens its messages
// ("volmap" or "density").
class DensityGridPlan : public executor::Plan {
 public:
  WaterCountPlan grid_plan;
  double voxel_volume = 1.0;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return grid_plan.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override;

 protected:
  DensityGridPlan(const char* name, Selection sel, Selection center, Vec3 unit, Vec3 region);
  DensityGridPlan() = default;

 private:
  const char* name_ = "volmap";
};

class VolmapPlan final : public DensityGridPlan {
 public:
  VolmapPlan() = default;
  VolmapPlan(Selection sel, Selection center, Vec3 unit, Vec3 region)
      : DensityGridPlan("volmap", std::move(sel), std::move(center), unit, region) {}
};

class DensityPlan final : public DensityGridPlan {
 public:
  DensityPlan() = default;
  DensityPlan(Selection sel, Selection center, Vec3 unit, Vec3 region)
      : DensityGridPlan("density", std::move(sel), std::move(center), unit, region) {}
};

}  // namespace zodi_engine::plans::analysis::voxel
