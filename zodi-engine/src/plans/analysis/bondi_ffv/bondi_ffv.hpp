#pragma once
// BondiFfvPlan: fractional free volume of an orthorhombic periodic box by
// Monte Carlo insertion. Per frame, random points (SplitMix64 seeded from
// the seed and the frame's number in the run, so runs are reproducible and
// independent of chunking) are free when outside every selected atom's
// sphere of Bondi radius + probe radius (per-axis minimum image). Rows of
// six values: box volume, occupied volume, free volume, free fraction h,
// FFV = 1 - bondi_scale (1 - h), and the selection's density in g/cm^3.
//
// Units: positions arrive in Angstrom and are multiplied by length_scale;
// the Bondi radii (Angstrom) are scaled the same way, and the probe radius
// is given in the scaled unit, so the insertion test does not depend on the
// unit chosen. The volumes of a row, the insertion density (per nm^3) and
// the density are taken in Angstrom (the scaled volume / length_scale^3).
// CPU only.
#include <cstddef>
#include <cstdint>
#include <vector>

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

 private:
  std::vector<std::array<double, 3>> scaled_;
  std::vector<double> reach2_;
};

}  // namespace zodi_engine::plans::analysis::bondi_ffv
