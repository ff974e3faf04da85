#pragma once
// Per-frame vector and velocity plans (CPU only, whole frames): the vector
// between two group centres (VectorPlan), finite-difference velocities of
// selected atoms (GetVelocityPlan) and seeded random thermal velocities
// (SetVelocityPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::geometry::trajectory {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Centre of sel_b minus centre of sel_a, three floats per frame; with `pbc`
// each group made whole in the frame's orthorhombic cell and the difference
// taken at its minimum image.
class VectorPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> results;
  std::size_t frames = 0;
  bool mass_weighted = true;
  bool pbc = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::array<zodi_core::neighbors::WholeKeep, 2> keeps_;  // the two selections' cuts, from frame to frame
};

// (position - previous position) / dt per selected atom; the first frame of
// a run gives zeros. dt is the time difference times `time_step` when both
// frames have times and time went forward, else `time_step`.
class GetVelocityPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // 3 x n_sel per frame
  std::vector<std::array<float, 3>> previous;
  std::optional<double> previous_time;
  bool has_previous = false;
  std::size_t frames = 0;
  double time_step = 1.0;

  GetVelocityPlan() = default;
  explicit GetVelocityPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Normal velocities of width sqrt(temperature / mass) per component (no
// Boltzmann constant), Box-Muller from a 64-bit LCG started at `seed`.
class SetVelocityPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // 3 x n_sel per frame
  double temperature = 0.0;
  uint64_t seed = 0;
  std::size_t frames = 0;
  uint64_t state = 0;

  SetVelocityPlan() = default;
  SetVelocityPlan(Selection sel, double t, uint64_t s) : selection(std::move(sel)), temperature(t), seed(s), state(s) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::trajectory
