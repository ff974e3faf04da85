#pragma once
// IonPairCorrelationPlan: how long ions keep their counter-ions. The
// selection is grouped; groups of one type id are cations, of another
// anions. In every frame each cation takes as partner the nearest anion
// within its cutoff and as cluster the anions within it (in list order, at
// most max_cluster), and likewise each anion with the cations, each
// distance at the nearest image in the frame's cell between centres of
// groups made whole in it, over their atoms present; for each lag
// the plan reports the fraction of (ion, origin) combinations whose partner,
// and whose cluster, is the same after the lag. Multi-tau or ring
// correlators on the CPU; the fft mode stores the centres and correlates
// every frame pair on a GPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::analysis::ion_pair {

using common::LagMode;
using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Kept pairs and clusters of one lag row: cation pairs, anion pairs,
// cation clusters, anion clusters; then the (group, origin) combinations
// not measured, a group absent at either end: cations, anions, the other
// groups.
using Counters = std::array<double, 7>;

inline constexpr uint32_t kNoPartner = 0xFFFFFFFFu;
// The partner word of a group absent from a frame (no atom of it finite):
// it is no ion's partner or cluster member there, and its own
// combinations with that frame are not measured.
inline constexpr uint32_t kAbsentGroup = 0xFFFFFFFEu;

// Adds one (newer, older) sample pair into counters[row]: per ion, one kept
// pair when its partner word is unchanged, one kept cluster when both words
// of its cluster signature are unchanged, one combination not measured when
// it is absent from either sample (so are the `others`, groups of neither
// type). A sample holds three 32-bit words per group (partner, signature
// low, signature high) carried as floats.
void accumulate_ion_pair(std::vector<Counters>& counters, std::size_t row, std::span<const std::size_t> cations,
                         std::span<const std::size_t> anions, std::span<const std::size_t> others,
                         std::span<const float> newer, std::span<const float> older);

// The signature of a list of recorded counter-ion group indices.
uint64_t cluster_signature(std::span<const uint32_t> ids);

class IonPairCorrelationPlan final : public executor::Plan, public common::LagOptions<IonPairCorrelationPlan> {
 public:
  Selection selection;
  GroupBy group_by = GroupBy::resid();
  std::optional<std::vector<std::size_t>> group_types;
  std::size_t cation_type = 0;
  std::size_t anion_type = 1;
  double rclust_cat = 0.0;
  double rclust_ani = 0.0;
  std::size_t max_cluster = 10;
  double length_scale = 1.0;

  IonPairCorrelationPlan() = default;
  IonPairCorrelationPlan(Selection sel, GroupBy by, std::size_t cat_type, std::size_t ani_type, double r_cat,
                         double r_ani)
      : selection(std::move(sel)), group_by(by), cation_type(cat_type), anion_type(ani_type), rclust_cat(r_cat),
        rclust_ani(r_ani) {}

  IonPairCorrelationPlan with_group_types(std::vector<std::size_t> types) && {
    group_types = std::move(types);
    return std::move(*this);
  }
  IonPairCorrelationPlan with_max_cluster(std::size_t n) && {
    max_cluster = n == 0 ? 1 : n;
    return std::move(*this);
  }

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
    zodi_gpu::cuda::DeviceArray<float> masses;
  };

  // Partners and signatures of one frame from centres_ (their differences
  // at the nearest image of the frame's cell), written into the sample.
  void pair_frame(const zodi_core::neighbors::FrameImage& image);
  void push_sample();
  ZResult<PlanOutput> finalize_fft(double dt);
  // Per lag 0 .. frames - 1 of the stored series, the (group, origin)
  // combinations with the group absent at either end: cations, anions and
  // the other groups.
  ZStatus missing_combinations(std::size_t frames, std::array<std::vector<double>, 3>& missing) const;

  std::vector<std::vector<std::size_t>> groups_;
  std::size_t n_groups_ = 0;
  std::vector<std::size_t> cations_, anions_, others_;
  std::vector<double> masses_;
  std::vector<std::array<double, 3>> centres_;
  std::vector<uint32_t> partner_;
  std::vector<uint64_t> signature_;
  std::vector<uint32_t> recorded_;
  std::vector<float> sample_;
  std::vector<uint64_t> lags_;
  std::vector<Counters> counters_;
  std::vector<float> centre_series_, box_series_;
  // Six cell rows a frame for the device (zeros but in a triclinic cell),
  // kept once a frame of the series has a triclinic cell.
  std::vector<zodi_gpu::cuda::Float4> cell_series_;
  bool skewed_series_ = false;
  std::optional<correlators::multi_tau::MultiTauBuffer> multi_tau_;
  std::optional<correlators::ring::RingBuffer> ring_;
  common::FrameClock clock_;
  uint64_t processed_ = 0;
  std::optional<GpuState> gpu_;
  LagMode effective_ = LagMode::Auto;
};

}  // namespace zodi_engine::plans::analysis::ion_pair
