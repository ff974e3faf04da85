#pragma once
// NmrIredPlan: the unit vector of every atom pair (typically N-H bonds) in
// every frame, optionally at its orthorhombic minimum image. The stack of
// vectors (frames x pairs x 3) is the whole result; the order parameters and
// correlations are formed from it by the caller.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::nmr {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

enum class CorrMode : uint8_t { Tensor = 0, TimeCorr = 1 };

class NmrIredPlan final : public executor::Plan {
 public:
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // the vector points from first to second
  double length_scale = 1.0;
  bool pbc = false;
  // Read by the caller after the run; the plan itself does not use them.
  uint32_t order = 2;
  bool return_corr = true;
  CorrMode corr_mode = CorrMode::Tensor;

  NmrIredPlan() = default;
  NmrIredPlan(std::vector<std::pair<uint32_t, uint32_t>> p, double scale, bool periodic)
      : pairs(std::move(p)), length_scale(scale), pbc(periodic) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuAnchors anchors;
  };
  std::vector<float> vectors_;
  std::size_t frames_ = 0;
  std::optional<GpuState> gpu_;
};

}  // namespace zodi_engine::plans::analysis::nmr
