#pragma once
// BondiFfvPlan: fractional free volume of an orthorhombic periodic box by
// Monte Carlo insertion. Per frame, random points (SplitMix64 seeded from
// the seed and the frame's number in the run, so runs are reproducible and
// independent of chunking) are free when outside every selected atom's
// sphere of Bondi radius + probe radius (each atom at its nearest image:
// wrapped into the cell, then the per-axis minimum image). Rows of
// six values: box volume, occupied volume, free volume, free fraction h,
// FFV = 1 - bondi_scale (1 - h), and the selection's density in g/cm^3.
//
// Units: positions and cell lengths arrive in the trajectory's unit and are
// multiplied by length_scale to reach Angstrom; the Bondi radii and the
// probe radius are in Angstrom and are not scaled. The volumes of a row are
// in cubic Angstrom, the insertion density is per nm^3 (1000 cubic
// Angstrom) and the density in g/cm^3.
//
// Each point is tested against the atoms the shared neighbour search puts
// near it (a grid over the cell when that saves work).
// CPU only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "support/src/random.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::bondi_ffv {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class BondiFfvPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> radii;
  std::vector<float> times;
  std::vector<float> values;
  double length_scale = 1.0;
  double bondi_scale = 1.3;
  double probe_radius = 0.0;
  uint64_t ninsert_per_nm3 = 1000;
  uint64_t seed = 0;
  double total_mass = 0.0;
  uint64_t n_frames = 0;

  BondiFfvPlan() = default;
  explicit BondiFfvPlan(Selection sel) : selection(std::move(sel)) {}
  BondiFfvPlan& with_ninsert_per_nm3(uint64_t n) {
    ninsert_per_nm3 = n == 0 ? 1 : n;
    return *this;
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The insertion tests' neighbour search (its strategy may be forced by tests).
  zodi_core::neighbors::PairSearch search;

 private:
  // Free points among n drawn from `rng` in a cell of scaled lengths l.
  uint64_t count_free(std::span<const std::array<float, 4>> pos, const std::array<double, 3>& l, uint64_t n,
                      vorn_support::rng::SplitMix64& rng);

  // The mass of the selected atoms present in a frame (those with three
  // finite coordinates), summed in selection order as total_mass is.
  double present_mass(std::span<const std::array<float, 4>> pos) const;

  std::vector<std::array<double, 3>> scaled_;
  std::vector<double> reach2_;
  // The mass of each selected atom (0 beyond the mass table).
  std::vector<double> masses_;
  double max_reach_ = 0.0;
  // Per frame, reused: the scaled atoms and then the points (single
  // precision, for the search), the points in full and the atoms filed in
  // the search.
  std::vector<std::array<float, 4>> search_frame_;
  std::vector<std::array<double, 3>> points_;
  std::vector<uint32_t> point_list_, atoms_;
};

}  // namespace zodi_engine::plans::analysis::bondi_ffv
