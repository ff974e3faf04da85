#pragma once
// XcorrPlan: cross-correlation of the displacements of two selection centres
// from their reference centres, X(k) = <dA(t + k) . dB(t)> over all time
// origins t, for lags k in frames. Multi-tau or ring correlator on any
// device; the fft mode keeps both series and correlates them on a GPU.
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
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::xcorr {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class XcorrPlan final : public executor::Plan, public common::LagOptions<XcorrPlan> {
 public:
  Selection sel_a;
  Selection sel_b;
  bool reference_frame0 = false;  // false: the system's reference positions
  bool mass_weighted = false;

  XcorrPlan(Selection a, Selection b, bool frame0, bool weighted)
      : sel_a(std::move(a)), sel_b(std::move(b)), reference_frame0(frame0), mass_weighted(weighted) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  LagMode effective_lag_mode() const noexcept { return effective_; }
  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuGroups groups;
    zodi_gpu::cuda::DeviceArray<float> weights;
  };
  void push_sample();

  std::optional<std::array<double, 3>> ref_a_, ref_b_;
  std::array<float, 6> sample_{};
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;
  std::vector<float> series_a_, series_b_;
  std::vector<float> masses_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  std::optional<GpuState> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::xcorr
