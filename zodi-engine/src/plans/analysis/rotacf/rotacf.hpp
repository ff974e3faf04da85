#pragma once
// RotAcfPlan: rotational autocorrelation of one unit vector per atom group
// (a bond vector between two anchor atoms or the normal of the plane through
// three), reported as the first-order correlation <u(t).u(t+tau)> and the
// second Legendre polynomial of it, per group type and over all groups.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/accumulate.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::rotacf {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

using Anchors = std::array<std::size_t, 3>;

// The atoms of a group that define its orientation.
struct PlaneIndices { std::array<std::size_t, 3> pos; };   // 1-based within the group
struct VectorIndices { std::array<std::size_t, 2> pos; };
struct PlaneSelections { std::array<Selection, 3> sets; };
struct VectorSelections { std::array<Selection, 2> sets; };
using OrientationSpec = std::variant<PlaneIndices, VectorIndices, PlaneSelections, VectorSelections>;

inline bool is_vector(const OrientationSpec& o) {
  return std::holds_alternative<VectorIndices>(o) || std::holds_alternative<VectorSelections>(o);
}

// One anchor triple per group, in group order.
ZResult<std::vector<Anchors>> resolve_orientation(const OrientationSpec& spec, const grouping::GroupMap& groups,
                                                  const System& system);

// The result rows: lag 0 (time 0, every column 1), then one row per listed
// lag; counts[j] origins for the j-th lag, acc row j holds its sums and
// missing weights (accumulate::row_width(T) values, T + 1 = cols / 2): each
// column is its sum over the origins less the missing weight of its type.
// The columns of a type that no group carries (type_counts entry 0) stay 0
// in every row: there is nothing to correlate, and P2 of no vector is no
// -0.5.
PlanOutput::TimeSeries finalize_rotacf(std::span<const uint64_t> lags, std::span<const double> acc,
                                       std::span<const uint64_t> counts, double dt, std::size_t cols,
                                       bool p2_legendre, std::span<const std::size_t> type_counts);

class RotAcfPlan final : public executor::Plan,
                         public common::LagOptions<RotAcfPlan>,
                         public common::LagThinning {
 public:
  Selection selection;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  OrientationSpec orientation = VectorIndices{{1, 2}};
  bool vector = true;
  bool p2_legendre = true;
  double length_scale = 1.0;

  RotAcfPlan() = default;
  RotAcfPlan(Selection sel, GroupBy by, OrientationSpec o, bool p2)
      : selection(std::move(sel)), group_by(by), orientation(std::move(o)), vector(is_vector(orientation)),
        p2_legendre(p2) {}

  RotAcfPlan with_group_types(std::vector<std::size_t> types) && {
    group_types = std::move(types);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  LagMode effective_lag_mode() const noexcept { return effective_; }
  std::size_t n_groups() const noexcept { return n_groups_; }
  const std::vector<Anchors>& anchors() const noexcept { return anchors_; }
  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  struct GpuState {
    zodi_gpu::cuda::GpuContext ctx;
    zodi_gpu::cuda::GpuAnchors anchors;
    bool vector = true;
  };

  std::size_t cols() const noexcept { return 2 * (type_counts_.size() + 1); }
  // Accumulator rows: the columns, then the missing weight per type and all.
  std::size_t width() const noexcept { return accumulate::row_width(type_counts_.size()); }
  void push_sample();
  ZResult<PlanOutput> finalize_fft(std::size_t frames, double dt);

  std::optional<grouping::GroupMap> groups_;
  std::vector<Anchors> anchors_;
  std::vector<Anchors> anchor_entries_;       // each anchor's place in its group
  std::vector<std::array<double, 3>> whole_;  // a group made whole
  grouping::WholeKeeps keeps_;                // each group's cut, from frame to frame
  std::size_t n_groups_ = 0;
  std::vector<std::size_t> type_ids_;
  std::vector<std::size_t> type_counts_;
  std::vector<double> inv_type_counts_;
  double inv_group_count_ = 0.0;
  std::vector<float> sample_;
  std::vector<float> tensor_sample_;  // multi-tau: u and u u^T per group
  std::vector<uint64_t> lags_;
  std::vector<double> acc_;
  std::vector<float> series_;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  std::optional<common::DtDecimation> dt_dec_;
  common::FrameClock clock_;
  uint64_t samples_ = 0;
  std::vector<zodi_gpu::cuda::Float4> gpu_coords_;  // a chunk as the device takes it
  std::vector<zodi_gpu::cuda::Float4> gpu_orient_;
  std::optional<GpuState> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::rotacf
