#pragma once
// The probe atoms nearest a target selection, ranked per frame: the system
// indices (as floats) of the n_solvents probe atoms with the smallest
// distance to any target atom, nearest first, ties by the lower index.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::closest {

using distance::Pbc;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The target, then the probe, on the device.
struct PairwiseGpuState {
  zodi_gpu::cuda::GpuSelection target;
  zodi_gpu::cuda::GpuSelection probe;
};

// One row of n_solvents indices per frame (-1 for places no probe atom
// fills, and for every place when either selection is empty).
class ClosestPlan final : public executor::Plan {
 public:
  Selection target;
  Selection probe;
  std::vector<float> values;
  std::size_t n_solvents = 0;
  uint64_t n_frames = 0;
  std::optional<PairwiseGpuState> gpu;
  Pbc pbc = Pbc::None;
  zodi_core::neighbors::PairSearch search;  // CPU path, kept between frames

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::vector<std::pair<double, uint32_t>> ranked_;  // per-frame scratch
  double reach_ = 0.0;  // the last frame's search radius
};

}  // namespace zodi_engine::plans::geometry::closest
