#pragma once
// EquipartitionPlan: kinetic temperature of atom groups frame by frame, by
// equipartition with three degrees of freedom per atom, averaged per group
// type and over all groups. The trajectory carries velocities in the
// coordinate slots; frames are stored and evaluated in finalize, on a GPU
// in one operation when one is present.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::equipartition {

using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

inline constexpr double kAtomicMassKg = 1.6605390666e-27;
inline constexpr double kBoltzmann = 1.380648813e-23;

class EquipartitionPlan final : public executor::Plan {
 public:
  Selection selection;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  double velocity_scale = 1.0;
  double length_scale = 1.0;

  EquipartitionPlan() = default;
  EquipartitionPlan(Selection sel, GroupBy by) : selection(std::move(sel)), group_by(by) {}

  EquipartitionPlan with_group_types(std::vector<std::size_t> types) && {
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
  struct EquipartitionGpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuGroups groups;
    zodi_gpu::cuda::DeviceArray<float> masses;
  };

  std::vector<std::array<float, 4>> velocities_;
  std::vector<double> times_;
  std::vector<double> masses_;
  std::optional<grouping::GroupMap> groups_;
  std::size_t n_atoms_ = 0;
  std::optional<EquipartitionGpuState> gpu_;
};

}  // namespace zodi_engine::plans::analysis::equipartition
