/*
 * Builds voxel grid plans on top of WaterCountPlan, which does the counting. CountInVoxelPlan only
 * relabels it. DensityGridPlan checks the voxel volume in init, passes frames straight through,
 * and in finalize divides the grid's mean and deviation by that volume.
 */
#include "zodi-engine/src/plans/analysis/voxel/voxel.hpp"

#include <string>
#include <utility>

namespace zodi_engine::plans::analysis::voxel {

using zodi_core::ZodiError;

CountInVoxelPlan::CountInVoxelPlan(Selection sel, Selection center, Vec3 unit, Vec3 region)
    : grid_plan(std::move(sel), std::move(center), unit, region) {
  grid_plan.label = "count_in_voxel";
}

DensityGridPlan::DensityGridPlan(const char* name, Selection sel, Selection center, Vec3 unit, Vec3 region)
    : grid_plan(std::move(sel), std::move(center), unit, region),
      voxel_volume(unit[0] * unit[1] * unit[2]),
      name_(name) {
  grid_plan.label = name;
}

ZStatus DensityGridPlan::init(const System& system, const Device& device) {
  if (voxel_volume <= 0.0)
    return zodi_core::Err(ZodiError::Mismatch(std::string(name_) + " requires positive voxel volume"));
  return grid_plan.init(system, device);
}

ZResult<PlanOutput> DensityGridPlan::finalize() {
  auto out = VORN_TRY(grid_plan.finalize());
  auto* grid = out.get_if<executor::GridOutput>();
  // For example, edges of 0.5 give a volume of 0.125 and a factor of 8, so a mean count of 2
  // becomes a density of 16.
  const float s = static_cast<float>(1.0 / voxel_volume);
  for (auto& m : grid->mean) m *= s;
  for (auto& d : grid->std) d *= s;
  return out;
}

}  // namespace zodi_engine::plans::analysis::voxel
