#pragma once
// One size per chain and frame: the end-to-end distance (EndToEndPlan), the
// contour length (ContourLengthPlan) and the unweighted radius of gyration
// (ChainRgPlan) of the chains of PolymerChains. Coordinates as stored: no
// periodic imaging.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/polymer/common.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::polymer {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

namespace end_to_end {

class EndToEndPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<std::pair<std::size_t, std::size_t>> end_pairs;
  std::vector<uint32_t> read_list;  // first and last atom of every chain (CPU runs)
  std::vector<float> results;       // n_chains per frame
  std::optional<common::PolymerChains> chains;
  std::size_t n_chains = 0;
  std::optional<zodi_gpu::cuda::GpuPolymer> gpu;
  bool reads_selected_atoms = true;

  EndToEndPlan() = default;
  explicit EndToEndPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  std::optional<std::size_t> preferred_n_atoms_hint(const System& system) const override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

}  // namespace end_to_end

// Shared frame of the contour-length and radius-of-gyration plans: `Kind`
// gives the per-chain measure, the plan name of the mapping error and the
// GPU operation.
template <class Kind>
class ChainMeasurePlan : public executor::Plan {
 public:
  Selection selection;
  std::vector<std::vector<std::size_t>> local_chains;
  std::vector<float> results;  // n_chains per frame
  std::optional<common::PolymerChains> chains;
  std::size_t n_chains = 0;
  std::optional<zodi_gpu::cuda::GpuPolymer> gpu;
  bool reads_selected_atoms = true;

  ChainMeasurePlan() = default;
  explicit ChainMeasurePlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

 private:
  ZStatus gpu_chunk(const FrameChunk& chunk, const Device& device);
};

struct ContourKind;
struct ChainRgKind;

namespace contour {
using ContourLengthPlan = ChainMeasurePlan<ContourKind>;
}
namespace chain_rg {
using ChainRgPlan = ChainMeasurePlan<ChainRgKind>;
}

extern template class ChainMeasurePlan<ContourKind>;
extern template class ChainMeasurePlan<ChainRgKind>;

}  // namespace zodi_engine::plans::polymer
