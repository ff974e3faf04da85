#pragma once
// SOrientPlan: orientation of three-atom solvent molecules around a solute.
// Every solute reference point (each solute atom, or the mass-weighted
// centre) is paired with every molecule within the profile extent: cos(theta1)
// between the reference-to-atom-1 direction and the molecule's bisector, and
// cos(theta2) against the molecule's plane normal (or the atom 2 -> atom 3
// vector). Radial profiles of cos(theta1) and of 3 cos^2(theta2) - 1, and
// window histograms of cos(theta1) and |cos(theta2)|. CPU only. The pairs
// within the extent come from the shared neighbour search.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"

namespace zodi_engine::plans::analysis::sorient {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;

class SOrientPlan final : public executor::Plan {
 public:
  // Options.
  std::optional<double> r_profile_max;
  Selection solute_selection;
  std::vector<uint32_t> atom1_indices;
  std::vector<uint32_t> atom2_indices;
  std::vector<uint32_t> atom3_indices;
  double r_min = 0.0;
  double r_max = 0.5;
  double cbin = 0.02;
  double rbin = 0.02;
  double length_scale = 1.0;
  bool use_com = false;
  bool use_vector23 = false;

  // Run state.
  std::vector<uint64_t> cos1_hist;
  std::vector<uint64_t> abs_cos2_hist;
  std::vector<double> profile_cos_sum;
  std::vector<double> profile_p2_sum;
  std::vector<uint64_t> profile_count;
  std::size_t n_r_bins = 0;
  std::size_t n_cos_bins = 0;
  std::size_t n_abs_bins = 0;
  double profile_extent = 0.0;
  uint64_t window_count = 0;
  double window_cos_sum = 0.0;
  double window_p2_sum = 0.0;
  uint64_t n_frames = 0;
  std::size_t n_refs = 0;
  // Reference points present (finite) summed over frames, and whether one
  // was absent: the cumulative profiles and the shell size are per point
  // present.
  double present_refs = 0.0;
  bool refs_absent = false;
  bool used_box = false;
  bool hist_ready = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  ZStatus start_histograms(const zodi_core::CellBox& cell);
  // A molecule's directions in one frame: the unit bisector and the second
  // direction with its length, each where it is not zero.
  struct Molecule {
    Vec3d bhat{}, w{};
    double w_length = 0.0;
    bool has_bisector = false, has_normal = false;
  };
  // Adds the pair of a reference point and molecule k at displacement d
  // (0 < |d|^2 = r2 <= the extent squared) to the profiles and the window.
  void add_pair(const Vec3d& d, double r2, std::size_t k);
  // The molecules of `kept` (n of them, unordered) in ascending order.
  void sort_kept(std::size_t n);

  std::vector<Vec3d> refs_;
  zodi_core::neighbors::WholeKeep solute_keep_;  // the solute's tree, from frame to frame
  std::vector<Vec3d> p1_;
  std::vector<double> px_, py_, pz_;  // atom 1 of each molecule, as columns
  std::vector<Molecule> mols_;
  ScaledPairs pairs_search_;
  // Per reference point: the molecules within the extent and, by molecule,
  // their displacement and its square (storage for one point, not for
  // every pair of the frame).
  std::vector<uint32_t> kept_;
  std::vector<Vec3d> near_d_;
  std::vector<double> near_r2_;
  std::vector<uint64_t> kept_bits_;

 public:
  // The pair search (its strategy may be forced by tests).
  zodi_core::neighbors::PairSearch& search() { return pairs_search_.search; }
};

}  // namespace zodi_engine::plans::analysis::sorient
