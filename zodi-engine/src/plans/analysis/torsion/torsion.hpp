#pragma once
// Torsion-state statistics. The selection is read four atoms at a time, each
// four one dihedral; every dihedral falls into one of four states by its
// angle phi in degrees: 0 when |phi| > 150, 1 when |phi| < 30, 2 when
// phi > 0, 3 otherwise. TorsionDiffusionPlan gives per frame the fraction of
// dihedrals in each state; ToroidalDiffusionPlan the same fractions,
// optionally mass-weighted, and on request the 4 x 4 counts of state changes
// over a fixed frame lag and every frame's state vector.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::torsion {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

using StateRow = std::array<float, 4>;

// The state of one dihedral angle in degrees.
inline uint8_t torsion_state(double phi) {
  if (std::abs(phi) > 150.0) return 0;
  if (std::abs(phi) < 30.0) return 1;
  return phi > 0.0 ? 2 : 3;
}

// Rows (and, with keep_states, one state vector per frame) of a chunk: each
// dihedral weighs 1, or with mass weighting the mean mass of its four atoms.
// A dihedral whose middle atoms coincide fails (Mismatch "dihedral axis has
// zero length").
struct ChunkStates {
  std::vector<StateRow> rows;
  std::vector<std::vector<uint8_t>> states;
};
ZResult<ChunkStates> torsion_stats_detailed(const FrameChunk& chunk, std::span<const float> masses,
                                            const Selection& selection, bool mass_weighted, bool keep_states);

// The GPU side both plans share: the dihedral atoms uploaded and their count.
struct TorsionGpuState {
  zodi_gpu::cuda::GpuContext ctx;
  zodi_gpu::cuda::DeviceArray<uint32_t> torsions;
  std::size_t n_torsions = 0;
};

class TorsionDiffusionPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<StateRow> rows;
  std::optional<TorsionGpuState> gpu;

  TorsionDiffusionPlan() = default;
  explicit TorsionDiffusionPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

class ToroidalDiffusionPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<StateRow> rows;
  std::vector<uint8_t> stored_states;           // stored frames x torsions, frame-major
  std::deque<std::vector<uint8_t>> history;     // the last transition_lag state vectors, oldest first
  std::size_t transition_lag = 1;
  std::array<uint64_t, 16> transition_counts{};  // from-state * 4 + to-state
  std::size_t stored_frames = 0;
  std::size_t n_torsions = 0;
  std::optional<TorsionGpuState> gpu;
  bool mass_weighted = false;
  bool emit_transitions = false;
  bool store_transition_states = false;

  ToroidalDiffusionPlan() = default;
  ToroidalDiffusionPlan(Selection sel, bool weighted, bool transitions, bool store)
      : selection(std::move(sel)), mass_weighted(weighted), emit_transitions(transitions),
        store_transition_states(store) {}

  ToroidalDiffusionPlan with_transition_lag(std::size_t lag) && {
    transition_lag = lag == 0 ? 1 : lag;
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // (all counts, changed / all) of the last run; (0, 0) without counts.
  std::pair<uint64_t, float> transition_rate() const;
  // The counts with each row divided by its sum (rows without counts stay 0).
  std::array<float, 16> transition_matrix_flat() const;
};

}  // namespace zodi_engine::plans::analysis::torsion
