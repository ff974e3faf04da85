#pragma once
// RamaPlan: backbone phi and psi of every residue of a selection per frame,
// as frames x (2 x residues) values (phi, psi interleaved per residue).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::rama {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct RamaResidue {
  std::optional<std::size_t> n_atom;
  std::optional<std::size_t> ca_atom;
  std::optional<std::size_t> c_atom;
};

class RamaPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<RamaResidue> residues;
  std::vector<std::string> labels;
  std::vector<float> data;
  std::size_t n_frames = 0;
  bool range360 = false;

  RamaPlan() = default;
  RamaPlan(Selection sel, bool range360_) : selection(std::move(sel)), range360(range360_) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::analysis::rama
