#pragma once
// Persistence length of equally long linear chains from the autocorrelation
// of their unit bond vectors along the chain, averaged over chains and
// frames, with a straight-line fit of ln(correlation) against contour
// distance. CPU only; whole frames, no periodic imaging.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/polymer/common.hpp"

namespace zodi_engine::plans::polymer::persistence {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class PersistenceLengthPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> corr_sums;  // L - 1 sums, one per bond separation
  std::optional<common::PolymerChains> chains;
  double bond_length_sum = 0.0;
  uint64_t bond_count = 0;
  std::size_t n_chains = 0;
  std::size_t chain_length = 0;
  std::size_t frames = 0;

  PersistenceLengthPlan() = default;
  explicit PersistenceLengthPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }

 private:
  std::vector<float> units_;  // x, y, z per bond of one chain (reused)
};

}  // namespace zodi_engine::plans::polymer::persistence
