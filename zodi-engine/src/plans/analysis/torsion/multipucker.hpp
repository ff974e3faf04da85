#pragma once
// MultiPuckerPlan: how far the atoms of a selection (typically the atoms of
// one or more rings) spread around their common centre, one row of `bins`
// values per frame. Histogram mode counts the distances from the centre
// over [0, range_max] (range_max absent: the largest distance of the whole
// run, the rows then built in finalize); legacy mode gives a one-hot row
// telling only whether the atoms spread at all (last column) or coincide
// (column 0). No imaging, no length scale.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/pucker.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::torsion {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct MultiPuckerGpuState {
  zodi_gpu::cuda::GpuContext ctx;
  geometry::pucker::PuckerGpuState ring;
};

class MultiPuckerPlan final : public executor::Plan {
 public:
  Selection selection;
  std::size_t bins = 1;
  bool histogram = false;  // false: legacy
  std::optional<float> range_max;
  bool normalize = true;

  MultiPuckerPlan() = default;
  MultiPuckerPlan(Selection sel, std::size_t n_bins) : selection(std::move(sel)), bins(n_bins == 0 ? 1 : n_bins) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  bool has_gpu_state() const noexcept { return gpu_.has_value(); }

 private:
  std::vector<float> rows_;
  std::vector<float> distances_;  // histogram without range_max: every frame's distances
  std::size_t frames_ = 0;
  double largest_ = 0.0;
  std::vector<float> row_;  // one frame's row, reused
  std::optional<MultiPuckerGpuState> gpu_;
};

}  // namespace zodi_engine::plans::analysis::torsion
