#pragma once
// VelocityAutoCorrPlan: A(k) = <v(t) . v(t + k)> of a set of atoms, averaged
// over atoms and time origins, with velocities taken from the displacement
// between consecutive frames over their time difference. Multi-tau or ring
// correlators frame by frame; fft mode stores the series and correlates it
// on a GPU in finalize. An atom not finite in either of two frames has no
// velocity in the later one: each mean is over the atom pairs measured.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::velocity_autocorr {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class VelocityAutoCorrPlan final : public executor::Plan, public common::LagOptions<VelocityAutoCorrPlan> {
 public:
  Selection selection;
  bool normalize = false;
  bool include_zero = false;
  double time_scale = 1.0;

  VelocityAutoCorrPlan() = default;
  VelocityAutoCorrPlan(Selection sel, bool norm, bool zero)
      : selection(std::move(sel)), normalize(norm), include_zero(zero) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  LagMode effective_lag_mode() const noexcept { return effective_; }

 private:
  void push_sample();
  void flush_ring();
  // Adds one (older, newer) pair of samples into row `row`.
  void accumulate(std::size_t row, std::span<const float> older, std::span<const float> newer);

  std::size_t n_ = 0;
  std::vector<std::array<float, 3>> prev_pos_;
  bool have_prev_ = false;
  std::optional<double> prev_time_;
  std::vector<float> sample_;
  double sum_sq_ = 0.0;
  uint64_t n_samples_ = 0;
  uint64_t absent_ = 0;  // atom velocities absent from the samples so far
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;  // per lag: the sum of products, then the atom pairs not measured
  std::vector<float> series_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  bool ring_deferred_ = false;  // ring pairs not yet summed (the ring never wrapped)
  std::optional<zodi_gpu::cuda::GpuContext> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::velocity_autocorr
