#pragma once
// DipoleAlignmentPlan: per frame, the mean unit dipole direction of the
// groups of each type and of all groups, and the means of its squared
// components. Frames are stored as they come and evaluated in finalize, on
// a GPU when the device is one.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::dipole {

using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class DipoleAlignmentPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> charges;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  double length_scale = 1.0;

  DipoleAlignmentPlan(Selection sel, std::vector<double> q, GroupBy by, double scale)
      : selection(std::move(sel)), charges(std::move(q)), group_by(by), length_scale(scale) {}

  DipoleAlignmentPlan with_group_types(std::vector<std::size_t> types) && {
    group_types = std::move(types);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuGroups groups;
    zodi_gpu::cuda::DeviceArray<float> charges;
  };

  std::vector<std::array<float, 4>> coords_;
  std::vector<double> times_;
  std::size_t n_atoms_ = 0;
  std::optional<grouping::GroupMap> groups_;
  std::optional<GpuState> gpu_;
};

}  // namespace zodi_engine::plans::analysis::dipole
