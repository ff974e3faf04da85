#pragma once
// HelixPlan: one helical fragment of a protein followed through a trajectory
// (a fixed residue range, or the longest helical run), superposed on an ideal
// alpha-helix per frame; records its geometry, backbone dipole, mean angles
// and O->N distances, per residue the fragment mask and fit deviation, and
// over the run the helicity fraction and mean Calpha-Halpha coupling.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/dssp/secondary_structure.hpp"

namespace zodi_engine::plans::analysis::helix {

using executor::Device;
using executor::PlanOutput;
using secondary_structure::BackboneModel;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The fit of one frame's Calpha trace onto the ideal helix.
struct FitResult {
  std::vector<std::array<double, 3>> fitted;
  std::vector<double> residuals;
  double rmsd = 0.0;
};

class HelixPlan final : public executor::Plan {
 public:
  Selection selection;
  bool fit = true;
  bool check_each_frame = false;
  std::optional<int32_t> residue_start;
  std::optional<int32_t> residue_end;
  double length_scale = 1.0;

  BackboneModel model;
  std::optional<std::pair<std::size_t, std::size_t>> fixed_fragment;
  std::optional<std::pair<std::size_t, std::size_t>> remembered_fragment;
  std::vector<int32_t> fragment_start, fragment_end;
  std::vector<float> time, radius, twist, rise, length, dipole, rmsd, ca_phi, phi, psi, hb3, hb4, hb5, ellipticity;
  std::vector<uint8_t> fragment_mask;  // frame-major: frame * residues + residue
  std::vector<float> residue_rmsd;     // frame-major
  std::vector<uint64_t> in_fragment;
  std::vector<double> coupling_sum;
  std::vector<uint64_t> coupling_count;
  uint64_t n_frames = 0;
  bool used_box = false;

  HelixPlan() = default;
  HelixPlan(Selection sel, bool fit_, bool check_each_frame_, std::optional<int32_t> start,
            std::optional<int32_t> end, double scale)
      : selection(std::move(sel)),
        fit(fit_),
        check_each_frame(check_each_frame_),
        residue_start(start),
        residue_end(end),
        length_scale(scale) {}

  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  // Work buffers reused across frames.
  std::vector<std::array<double, 3>> trace_;
  std::vector<std::array<double, 3>> geom_;
  std::vector<std::array<float, 4>> moving_, target_;
};

}  // namespace zodi_engine::plans::analysis::helix
