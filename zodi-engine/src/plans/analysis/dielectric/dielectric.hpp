#pragma once
// DielectricPlan: static dielectric constant from the fluctuation of the
// total dipole of grouped molecules and ions. Each group's dipole is split
// into a rotational part about its centre of mass (D) and a translational
// part, its net charge at that centre (J); the plan stores every frame and
// does all work in finalize.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::dielectric {

using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// e^2 x 1e-20 (e A to C m, squared) and 3 eps0 k_B.
inline constexpr double kDipoleSq = 2.56696996653557e-58;
inline constexpr double kThreeEps0Kb = 3.6673576648663527e-34;
inline constexpr double kDebyePerEA = 4.803206083390294;

class DielectricPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> charges;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  double temperature = 300.0;
  double length_scale = 1.0;
  bool make_whole = true;

  DielectricPlan() = default;
  DielectricPlan(Selection sel, std::vector<double> q, GroupBy by)
      : selection(std::move(sel)), charges(std::move(q)), group_by(by) {}

  DielectricPlan with_group_types(std::vector<std::size_t> types) && {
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
    zodi_gpu::cuda::DeviceArray<float> masses;
    zodi_gpu::cuda::DeviceArray<float> charges;
  };
  ZResult<PlanOutput> finalize_inner();

  std::vector<std::array<float, 4>> coords_;
  std::vector<zodi_core::CellBox> cells_;
  std::vector<double> times_;
  std::vector<double> masses_;
  std::optional<grouping::GroupMap> groups_;
  std::size_t n_atoms_ = 0;
  std::optional<GpuState> gpu_;
};

}  // namespace zodi_engine::plans::analysis::dielectric
