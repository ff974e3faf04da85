#pragma once
// StructureFactorPlan: g(r) of one selection with itself over a run (pairs
// of distinct atoms, each unordered pair counted twice, minimum image in
// orthorhombic cells with `pbc`), normalised as the radial distribution
// plan does (exact shell volumes, density from the mean cell volume), and
// its sine transform S(q) = 1 + 4 pi rho sum (g - 1) r^2 dr sin(qr)/(qr).
// An atom not finite in a frame is in no pair there, and the normalisation
// counts the atoms present in each frame.
// On the CPU the pairs come from the shared neighbour search (a grid when
// it saves work) and are measured in double precision, two lanes at a
// time; on a GPU the pair histogram stays on the device until finalize.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::structure_factor {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct StructureFactorGpuState {
  zodi_gpu::cuda::GpuContext context;
  zodi_gpu::cuda::GpuSelection selection;
  zodi_gpu::cuda::GpuCounts counts;
};

class StructureFactorPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<uint64_t> pair_hist;
  std::size_t bins = 0;
  double r_max = 0.0;
  std::size_t q_bins = 0;
  double q_max = 0.0;
  double length_scale = 1.0;
  uint64_t n_frames = 0;
  double volume_sum = 0.0;
  std::optional<StructureFactorGpuState> gpu;
  bool pbc = true;

  StructureFactorPlan() = default;
  // Validates nothing; the histogram is made when a run starts.
  StructureFactorPlan(Selection sel, std::size_t n_bins, std::size_t n_q, bool periodic, double rmax, double qmax)
      : selection(std::move(sel)), bins(n_bins), r_max(rmax), q_bins(n_q), q_max(qmax), pbc(periodic) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The CPU path's pair search (its strategy may be forced by tests).
  zodi_core::neighbors::PairSearch search;

 private:
  // Where each bin starts in squared distance (bins + 1 entries, none for
  // very long histograms), for the bins and r_max they were made for.
  std::vector<double> bin_edges_;
  std::size_t edges_bins_ = 0;
  double edges_r_max_ = 0.0;
  // The vector loop's counts (bins, then one spare slot per lane for the
  // lanes it does not count), folded into pair_hist after each chunk.
  std::vector<uint64_t> lane_hist_;
  // The selected atoms present in each frame (normalisation).
  geometry::utils::PresentPairs present_;
};

}  // namespace zodi_engine::plans::analysis::structure_factor
