#pragma once
// Pair distance histograms between two selections over a whole run: the
// radial distribution function g(r) (RdfPlan) and the raw histogram
// (PairDistPlan). Both count in single precision; on a GPU the counters stay
// on the device for the whole run and are read back once, in finalize.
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

namespace zodi_engine::plans::rdf {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The device side of one run: both selections, `bins` 64-bit counters and
// the context that owns them.
struct RdfGpuState {
  zodi_gpu::cuda::GpuContext context;
  zodi_gpu::cuda::GpuSelection sel_a;
  zodi_gpu::cuda::GpuSelection sel_b;
  zodi_gpu::cuda::GpuCounts counts;
  bool same_sel = false;
};
using PairDistGpuState = RdfGpuState;

// The CPU path's neighbour search, kept between frames.
struct PairScratch {
  zodi_core::neighbors::PairSearch search;
};

// Bin width r_max / bins in single precision, and the centre of bin j.
float bin_width(float r_max, std::size_t bins);
float bin_centre(std::size_t j, float dr);

class RdfPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::size_t bins = 0;
  float r_max = 0.0f;
  bool pbc = false;
  std::vector<uint64_t> counts;
  uint64_t n_frames = 0;
  double volume_sum = 0.0;
  // The atoms present in each frame (an atom not finite is in no pair):
  // g(r) is normalised by the pairs of those.
  geometry::utils::PresentPairs present;
  std::optional<RdfGpuState> gpu;

  RdfPlan() = default;
  // Validates nothing: 0 bins and any r_max are accepted.
  RdfPlan(Selection a, Selection b, std::size_t n_bins, float rmax, bool periodic);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  PairScratch scratch;
};

class PairDistPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::size_t bins = 0;
  float r_max = 0.0f;
  bool pbc = false;
  std::vector<uint64_t> counts;
  std::optional<PairDistGpuState> gpu;

  PairDistPlan() = default;
  PairDistPlan(Selection a, Selection b, std::size_t n_bins, float rmax, bool periodic);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  PairScratch scratch;
};

}  // namespace zodi_engine::plans::rdf
