#pragma once
// SpolPlan: polarisation of solvent molecules around a solute. Per frame
// each molecule is made whole around its first atom, the distance from one
// of its atoms to the nearest solute reference point is histogrammed, and
// for molecules inside [r_min, r_max) the dipole (charge-neutralised, debye,
// with the scaled unit taken as nm) is accumulated: its magnitude, its
// radial component, and that component less a reference dipole along the
// molecule's own axis. CPU only. The nearest reference points come from the
// shared nearest-neighbour search.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-core/src/neighbors/nearest_search.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"

namespace zodi_engine::plans::analysis::spol {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Debye per elementary charge times nanometre.
inline constexpr double kDebyePerENm = 48.02689838129496;

class SpolPlan final : public executor::Plan {
 public:
  // Options.
  Selection solute_selection;
  std::vector<uint32_t> molecule_atoms;
  std::vector<std::size_t> molecule_offsets;
  std::vector<double> charges;
  std::array<std::size_t, 3> direction_atoms{0, 1, 2};
  double r_min = 0.0;
  double r_max = 0.0;
  double bin = 0.0;
  bool use_com = false;
  std::size_t reference_atom = 0;
  double refdip = 0.0;
  std::optional<double> r_hist_max;
  double length_scale = 1.0;

  // Run state.
  std::vector<uint64_t> shell_hist;
  std::size_t n_bins = 0;
  double hist_extent = 0.0;
  uint64_t window_count = 0;
  double dipole_sum = 0.0;
  double dipole_sq_sum = 0.0;
  double radial_dipole_sum = 0.0;
  double radial_polarization_sum = 0.0;
  uint64_t n_frames = 0;
  bool used_box = false;
  bool hist_ready = false;

  SpolPlan() = default;
  // One three-atom molecule per entry of atom1 (atom2 and atom3 must be at
  // least as long; init refuses shorter ones).
  SpolPlan(Selection solute, const std::vector<uint32_t>& atom1, const std::vector<uint32_t>& atom2,
           const std::vector<uint32_t>& atom3, std::vector<double> charges, double r_min, double r_max, double bin);
  // Replaces the molecules and the direction atoms.
  SpolPlan with_molecules(std::vector<uint32_t> atoms, std::vector<std::size_t> offsets,
                          std::array<std::size_t, 3> direction) &&;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  ZStatus start_histogram(const zodi_core::CellBox& cell);
  bool short_triplets_ = false;
  std::vector<sorient::Vec3d> refs_;
  zodi_core::neighbors::WholeKeep solute_keep_;  // the solute's tree, from frame to frame
  std::vector<sorient::Vec3d> whole_;
  // Per frame: each molecule's reference atom and its nearest reference point.
  struct Nearest {
    sorient::Vec3d d{};
    double q = 0.0;
    uint32_t ref = 0;
    bool found = false;
  };
  std::vector<sorient::Vec3d> at_;
  std::vector<Nearest> nearest_;
  // The reference points in single precision for the search, and their places.
  std::vector<zodi_core::frame::Vec4f> ref_points_;
  std::vector<uint32_t> ref_entries_;
  std::vector<float> look_q_;
  zodi_core::neighbors::NearestSearch nearest_search_;

 public:
  // Measures every reference point for every molecule instead of searching
  // (for checks of the search).
  bool every_reference = false;
  const zodi_core::neighbors::NearestSearch& search() const { return nearest_search_; }
};

}  // namespace zodi_engine::plans::analysis::spol
