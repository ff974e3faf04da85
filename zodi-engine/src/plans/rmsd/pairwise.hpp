#pragma once
// Structure comparisons without a fixed frame of reference: the distance
// RMSD per frame (DistanceRmsdPlan) and the frame-by-frame matrix of one of
// three measures (PairwiseRmsdPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::rmsd {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The n(n-1)/2 distances of the listed points, pairs (0,1), (0,2), ...,
// (n-2,n-1); differences in single precision widened, imaged per axis with
// `box` lengths (> 0) when `pbc` is set and a box is given.
std::vector<double> pair_distances(std::span<const std::array<float, 4>> coordinates,
                                   std::span<const uint32_t> indices, bool pbc,
                                   const std::optional<std::array<double, 3>>& box);

class DistanceRmsdPlan final : public executor::Plan {
 public:
  Selection selection;
  bool reference_is_frame0 = false;
  bool pbc = false;
  std::vector<float> results;
  std::optional<std::vector<double>> reference_distances;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return pbc; }
  bool requires_time() const override { return false; }

 private:
  std::vector<double> scratch_;
};

enum class PairwiseMetric : uint8_t { Rms = 0, NoFit = 1, Dme = 2 };

class PairwiseRmsdPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<std::vector<std::array<float, 4>>> frames;
  std::vector<std::optional<std::array<double, 3>>> boxes;
  bool pbc = false;
  bool selected_input = false;
  PairwiseMetric metric = PairwiseMetric::Rms;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return metric == PairwiseMetric::Dme && pbc; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

 private:
  ZStatus keep_box(const FrameChunk& chunk, std::size_t f);
};

}  // namespace zodi_engine::plans::rmsd
