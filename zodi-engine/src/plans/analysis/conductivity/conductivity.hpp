#pragma once
// ConductivityPlan: ionic conductivity by the Einstein relation. The charged
// groups' unwrapped centres of mass give the collective charge displacement
// M(t) = sum q_g r_g(t); the plan reports, per lag, the mean over origins of
// |M(t + tau) - M(t)|^2 times e^2 / (6 k_B T <V>), and with `transference`
// every type-pair correlation <dM_a . dM_b> as well. Lags are correlated by
// a ring or multi-tau correlator, by FFT over the stored series, or on a GPU
// by an all-pairs time-lag operation.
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

namespace zodi_engine::plans::analysis::conductivity {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// e^2 in C^2 and 6 k_B in J/K.
inline constexpr double kElementaryChargeSq = 2.5669697465567227e-38;
inline constexpr double kSixBoltzmann = 8.283892878000001e-23;
// Positions (times length_scale) are in Angstrom, as the readers deliver
// them and as the dielectric plan takes them. A reported value v is
// e^2 <|dM|^2> / (6 k_B T <V>) in units of 1e-18 S s/m: with |dM|^2 in A^2
// (1e-20 m^2) and <V> in A^3 (1e-30 m^3) that is 1e28 times the plain
// quotient, and the conductivity in S/m is 1e-6 times the slope of v
// against the lag time in ps.
inline constexpr double kVolumeToSi = 1e-28;
inline constexpr double kChargeEps = 2.220446049250313e-16;

class ConductivityPlan final : public executor::Plan,
                               public common::LagOptions<ConductivityPlan>,
                               public common::LagThinning {
 public:
  // Configuration.
  Selection selection;
  std::vector<double> charges;
  double temperature = 0.0;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  bool transference = false;
  double length_scale = 1.0;

  ConductivityPlan() = default;
  ConductivityPlan(Selection sel, std::vector<double> q, GroupBy by, double temp)
      : selection(std::move(sel)), charges(std::move(q)), temperature(temp), group_by(by) {}

  ConductivityPlan with_group_types(std::vector<std::size_t> types) && {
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

  // The per-frame work of process_chunk; `selected` when the chunk holds
  // only the atom-only reading list.
  ZStatus process_chunk_state(const FrameChunk& chunk, bool selected);

  LagMode effective_lag_mode() const noexcept { return effective_; }
  const std::vector<uint64_t>& lags() const noexcept { return lags_; }
  std::size_t n_groups() const noexcept { return n_groups_; }
  std::size_t n_types() const noexcept { return type_counts_.size(); }
  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuGroups groups;
    zodi_gpu::cuda::DeviceArray<float> masses;
  };

  std::size_t n_series() const noexcept { return transference ? type_counts_.size() + 1 : 1; }
  std::size_t n_cols() const noexcept {
    return transference ? type_counts_.size() * type_counts_.size() + 1 : 1;
  }
  void hold_absent();
  void push_sample();
  void accumulate_pair(std::size_t row, std::span<const float> older, std::span<const float> newer);
  ZResult<PlanOutput> finalize_inner();
  ZResult<PlanOutput> finalize_fft_gpu(std::size_t frames, double dt, double scale);

  std::optional<grouping::GroupMap> groups_;
  std::size_t n_groups_ = 0;
  std::size_t n_atoms_ = 0;
  std::vector<std::size_t> type_ids_;
  std::vector<std::size_t> type_counts_;
  std::vector<double> masses_;
  std::vector<double> group_charge_;
  std::vector<std::size_t> charged_;
  std::vector<std::array<double, 3>> current_;  // this frame's unwrapped centres, from the first ones
  grouping::AtomUnwrap unwrap_;
  grouping::CentreOrigin origin_;
  std::vector<std::array<float, 4>> unwrapped_coords_;  // a chunk for the device
  std::vector<uint8_t> absent_;                         // per frame and group of that chunk
  std::vector<std::array<double, 3>> held_, start_;     // per group: last centre present, and where it started
  std::vector<uint8_t> seen_;                           // per group: present in a kept frame so far
  std::vector<float> sample_;
  std::array<float, 3> collective_{0.0f, 0.0f, 0.0f};
  grouping::CentreOrigin collective_origin_;  // the collective sum, from its first value
  std::vector<std::array<double, 3>> type_sums_, series_sums_;
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;
  std::vector<float> series_;               // every group's centres per frame (fft on a GPU)
  std::vector<double> collective_series_;   // the collective sums per frame (fft on the CPU)
  std::optional<std::vector<uint32_t>> selected_atoms_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  std::optional<common::DtDecimation> dt_dec_;
  uint64_t frames_kept_ = 0;
  common::FrameClock clock_;
  double volume_sum_ = 0.0;
  uint64_t volume_count_ = 0;
  bool collective_mode_ = true;
  bool gpu_series_ = false;
  transport_profile::TransportProfile profile_;
  std::vector<zodi_gpu::cuda::Float4> gpu_centres_;
  std::optional<GpuState> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::conductivity
