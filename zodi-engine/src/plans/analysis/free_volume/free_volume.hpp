#pragma once
// FreeVolumePlan: empty space around a group of atoms. A voxel grid follows
// the mean position of a centre selection; per frame each voxel is free (1)
// or occupied (0) by the atoms of a selection: the voxel holding an atom, or
// with a probe radius every voxel whose centre lies within it of an atom.
// Per voxel the fraction of frames it was free, its deviation, and the flags
// of the first and last frame with their minimum and maximum. CPU only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/water_count/grid.hpp"

namespace zodi_engine::plans::analysis::free_volume {

using executor::Device;
using executor::PlanOutput;
using voxel_grid::Dims;
using voxel_grid::Vec3;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class FreeVolumePlan final : public executor::Plan {
 public:
  std::optional<Vec3> box_unit;
  std::optional<Vec3> region_size;
  Selection selection;
  Selection center_selection;
  Vec3 shift{0.0, 0.0, 0.0};
  double length_scale = 1.0;
  double probe_radius = 0.0;
  Dims dims{1, 1, 1};
  bool shift_given = false;

  FreeVolumePlan() = default;
  FreeVolumePlan(Selection sel, Selection center, std::optional<Vec3> unit, std::optional<Vec3> region)
      : box_unit(unit), region_size(region), selection(std::move(sel)), center_selection(std::move(center)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  uint64_t frames() const { return stats_.frames(); }

 private:
  void occupy(std::vector<uint32_t>& flags, const Vec3& d, const std::array<std::size_t, 3>& ix) const;
  voxel_grid::GridStats stats_;
  std::vector<uint32_t> flags_;
};

}  // namespace zodi_engine::plans::analysis::free_volume
