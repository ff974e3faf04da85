#pragma once
// RandomizeIonsPlan: per frame, every ion residue (a residue holding a
// selected atom) trades places with a randomly drawn solvent residue: both
// are translated, the ion so that its anchor lands on the solvent's anchor,
// the solvent by the opposite vector. Candidates can be kept a minimum
// distance from an `around` group, and ions placed in one frame a minimum
// distance from each other. The draws come from a seeded 64-bit linear
// congruential generator that carries on from frame to frame within a run.
// Residues are atoms sharing a residue number (chains not distinguished).
// On the CPU the distance test takes, for each solvent anchor, only the
// `around` atoms the shared neighbour search puts within `by` of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::pbc {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct ResidueGroup {
  std::vector<std::size_t> atoms;  // ascending
  std::size_t anchor = 0;
};

struct RandomizeIonsGpuState {
  zodi_gpu::cuda::GpuContext ctx;
  zodi_gpu::cuda::GpuSelection around;
};

class RandomizeIonsPlan final : public executor::Plan {
 public:
  Selection selection;
  std::optional<Selection> around;
  double by = 0.0;       // minimum anchor-to-around distance; 0: no test
  double overlap = 0.0;  // minimum distance between ions placed in a frame; 0: no test
  bool noimage = false;
  std::size_t max_attempts = 1000;
  uint64_t seed = 0;

  RandomizeIonsPlan() = default;
  RandomizeIonsPlan(Selection sel, std::optional<uint64_t> s) : selection(std::move(sel)), seed(s.value_or(0)) {}

  // Negative or NaN distances are stored as 0.
  RandomizeIonsPlan& with_around(std::optional<Selection> a, double by_, double overlap_, bool noimage_);
  RandomizeIonsPlan& with_max_attempts(std::size_t n) {
    max_attempts = n == 0 ? 1 : n;
    return *this;
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The next draw among n candidates: min(floor(u n), n - 1), u in [0, 1).
  std::size_t draw(std::size_t n);

  // The distance test's neighbour search (its strategy may be forced by tests).
  zodi_core::neighbors::PairSearch search;

 private:
  std::vector<uint32_t> anchors_;   // the solvent residues' anchors
  std::vector<uint8_t> clear_;      // per solvent residue: no around atom nearer than by
  std::vector<uint8_t> ion_mask_;
  std::vector<float> output_;
  std::vector<ResidueGroup> ions_, solvent_;
  std::vector<uint32_t> around_atoms_;
  std::optional<RandomizeIonsGpuState> gpu_;
  uint64_t state_ = 0;
  std::vector<double> work_;        // one frame, x, y, z per atom
  std::vector<std::size_t> candidates_;
  std::vector<std::array<double, 3>> placed_;
};

}  // namespace zodi_engine::plans::geometry::pbc
