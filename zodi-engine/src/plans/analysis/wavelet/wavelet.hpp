#pragma once
// WaveletPlan: the distance between the centres of two selections, frame by
// frame, and its multilevel Haar-type decomposition: for each level the
// half-differences of neighbouring values, the half-sums going on to the
// next level. CPU only.
#include <array>
#include <cstddef>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::wavelet {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class WaveletPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> distances;  // one per frame, in arrival order
  bool mass_weighted = false;
  bool pbc = false;  // selections made whole in the orthorhombic cell, centres joined at the nearest image

  WaveletPlan() = default;
  WaveletPlan(Selection a, Selection b, bool weighted, bool periodic)
      : sel_a(std::move(a)), sel_b(std::move(b)), mass_weighted(weighted), pbc(periodic) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// The detail rows of a series: floor(log2 n) rows of floor(n / 2) columns,
// row k holding the floor(n / 2^(k+1)) details of level k, zero-padded;
// fewer than two values give no rows and no columns.
PlanOutput::Matrix haar_details(const std::vector<float>& series);

}  // namespace zodi_engine::plans::analysis::wavelet
