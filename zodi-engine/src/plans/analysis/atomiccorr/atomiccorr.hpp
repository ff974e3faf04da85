#pragma once
// AtomicCorrPlan: A(k) = <u(t) . u(t + k)>, u the displacement of each
// selected atom from a reference structure (the system's reference
// positions or the run's first frame), averaged over atoms and time
// origins, for lags k in frames. Multi-tau or ring correlator on any
// device; the fft mode keeps the series and correlates it on a GPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::atomiccorr {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class AtomicCorrPlan final : public executor::Plan, public common::LagOptions<AtomicCorrPlan> {
 public:
  Selection selection;
  bool reference_frame0 = false;  // false: the system's reference positions

  AtomicCorrPlan() = default;
  AtomicCorrPlan(Selection sel, bool frame0) : selection(std::move(sel)), reference_frame0(frame0) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  LagMode effective_lag_mode() const noexcept { return effective_; }

 private:
  void push_sample();

  std::size_t n_ = 0;
  std::optional<std::vector<std::array<float, 3>>> reference_;
  std::vector<float> sample_;
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;
  std::vector<float> series_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  std::optional<zodi_gpu::cuda::GpuContext> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::atomiccorr
