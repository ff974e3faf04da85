#pragma once
// MsdPlan: mean-square displacement of group centres of mass as a function
// of the time lag, per group type and in total, for x, y, z, an optional
// extra direction and their sum. Atoms are unwrapped in time across the cell
// frame by frame and the centres of the unwrapped groups correlated by a
// multi-tau or ring correlator, by FFT over the stored series, or on a GPU by
// an all-pairs time-lag kernel.
#include <array>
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
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-engine/src/plans/analysis/group/transport_profile.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::msd {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class MsdPlan final : public executor::Plan,
                      public common::LagOptions<MsdPlan>,
                      public common::LagThinning {
 public:
  // Configuration.
  Selection selection;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  std::optional<std::array<double, 3>> axis;
  double length_scale = 1.0;

  MsdPlan() = default;
  MsdPlan(Selection sel, GroupBy by) : selection(std::move(sel)), group_by(by) {}

  MsdPlan with_group_types(std::vector<std::size_t> types) && {
    group_types = std::move(types);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override { return selected_atoms_; }

  LagMode effective_lag_mode() const noexcept { return effective_; }
  const std::vector<uint64_t>& lags() const noexcept { return lags_; }
  std::size_t n_groups() const noexcept { return n_groups_; }
  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuGroups groups;
    zodi_gpu::cuda::DeviceArray<float> masses;
  };

  std::size_t cols() const noexcept { return (type_counts_.size() + 1) * (axis ? 5 : 4); }
  // Accumulator rows: the columns, then the missing weight per type and all.
  std::size_t width() const noexcept { return cols() + type_counts_.size() + 1; }
  // 1 / (groups) of column position t of a component: a type's or all.
  double pair_weight(std::size_t t) const noexcept {
    return t < inv_type_counts_.size() ? inv_type_counts_[t] : inv_group_count_;
  }
  ZStatus run_frames(const FrameChunk& chunk, bool selected);
  void push_sample();
  ZResult<PlanOutput> finalize_inner();
  ZResult<PlanOutput> finalize_fft_cpu(std::size_t frames, double dt);
  ZResult<PlanOutput> finalize_fft_gpu(std::size_t frames, double dt);

  std::optional<grouping::GroupMap> groups_;
  std::size_t n_groups_ = 0;
  std::size_t n_atoms_ = 0;
  std::vector<std::size_t> type_ids_;
  std::vector<std::size_t> type_counts_;
  std::vector<double> inv_type_counts_;
  double inv_group_count_ = 0.0;
  std::vector<double> masses_;
  std::vector<std::array<double, 3>> current_;  // this frame's unwrapped centres, from the first ones
  grouping::AtomUnwrap unwrap_;
  grouping::CentreOrigin origin_;
  std::vector<std::array<float, 4>> unwrapped_coords_;  // a chunk for the device
  std::vector<uint8_t> absent_;                         // per frame and group of that chunk
  std::vector<float> sample_;
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;
  std::vector<float> series_;
  std::optional<std::vector<uint32_t>> selected_atoms_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  std::optional<common::DtDecimation> dt_dec_;
  uint64_t frames_used_ = 0;
  common::FrameClock clock_;
  transport_profile::TransportProfile profile_;
  std::vector<zodi_gpu::cuda::Float4> gpu_centres_;
  std::optional<GpuState> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::msd
