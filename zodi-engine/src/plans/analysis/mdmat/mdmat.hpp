#pragma once
// MdmatPlan: per frame, the smallest distance between the selected atoms of
// every two residues; the mean matrix over the run, optionally every frame's
// matrix, and optionally per-residue contact counts. All host work.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::mdmat {

using executor::Device;
using executor::MdmatOutput;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct ResidueGroup {
  std::string label;
  std::vector<uint32_t> atoms;           // global atom indices, ascending
  std::vector<uint32_t> io_positions;    // positions in a selected chunk
  std::vector<uint32_t> sel_positions;   // positions in the selection's list
};

class MdmatPlan final : public executor::Plan {
 public:
  Selection selection;
  double truncate = 1.5;
  bool include_contacts = false;
  bool include_frames = false;
  double length_scale = 1.0;

  std::vector<ResidueGroup> residues;
  std::vector<uint32_t> selected_atoms;
  bool use_selected_atoms = false;
  std::vector<double> sum;
  std::vector<float> frame_matrices;
  std::vector<float> time;
  std::vector<uint32_t> contact_counts;  // R x S
  uint64_t frames = 0;
  bool used_box = false;

  MdmatPlan() = default;
  MdmatPlan(Selection sel, double truncate_, bool contacts, bool keep_frames, double scale)
      : selection(std::move(sel)),
        truncate(truncate_),
        include_contacts(contacts),
        include_frames(keep_frames),
        length_scale(scale) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  bool requires_box() const override { return true; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

 private:
  ZStatus process_chunk_impl(const FrameChunk& chunk, bool selected);
  std::vector<uint8_t> flags_;  // per-frame contact flags, reused
  // Skewed cells: each residue's atoms at their nearest image from its first
  // atom (residue after residue, from local_start_) and how far they reach;
  // the images of one residue pair's first atoms that can hold its nearest
  // atom pairs. Sized in init, reused.
  std::vector<std::array<double, 3>> local_;
  std::vector<std::size_t> local_start_;
  std::vector<double> local_reach_;
  std::vector<std::array<double, 3>> shifts_;
};

}  // namespace zodi_engine::plans::analysis::mdmat
