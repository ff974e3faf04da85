#pragma once
// DsspPlan: one secondary-structure code per residue and frame (frames x
// residues), from the backbone model of the selection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/dssp/secondary_structure.hpp"

namespace zodi_engine::plans::analysis::dssp {

using executor::Device;
using executor::PlanOutput;
using secondary_structure::BackboneModel;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class DsspPlan final : public executor::Plan {
 public:
  Selection selection;
  BackboneModel model;
  std::vector<uint8_t> codes;  // frame-major: frame * residues + residue
  std::size_t n_frames = 0;

  DsspPlan() = default;
  explicit DsspPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::analysis::dssp
