#pragma once
// The result matrix of the solvation-grid plans (one row per voxel: the
// water count, then the orientation histogram) and the rescaling of
// direct-space energy grids by reference (PME) energy totals.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"
#include "zodi-engine/src/plans/analysis/gist/common.hpp"

namespace zodi_engine::plans::analysis::gist {

// Matrix of n_voxels rows and bins + 1 columns (0 rows with no counts);
// Mismatch "gist output buffer shape mismatch" when the histograms do not
// have the grid's sizes.
ZResult<executor::PlanOutput> finalize_counts_orientation(std::span<const uint32_t> counts,
                                                          std::span<const uint32_t> orient_counts, const Dims& dims,
                                                          std::size_t bins);

struct PmeScalingInput {
  // Cells in voxel order (the flat voxel number).
  std::span<const double> energy_sw_direct;
  std::span<const double> energy_ww_direct;
  double direct_sw_total = 0.0;
  double direct_ww_total = 0.0;
  std::span<const double> direct_sw_frame;
  std::span<const double> direct_ww_frame;
  std::span<const double> pme_sw_frame;
  std::span<const double> pme_ww_frame;
  std::span<const uint64_t> frame_offsets;
  std::span<const uint32_t> frame_cells;
  std::span<const double> frame_sw;
  std::span<const double> frame_ww;
};

// The two energy grids scaled to the reference totals: frame by frame from
// the sparse per-frame voxel energies when frame_offsets has one entry per
// reference frame plus one, otherwise by one factor per kind for the run.
// Per-frame reference totals are required. Errors carry the caller's text
// (Invalid kind) and are shown without prefix.
ZResult<std::pair<std::vector<double>, std::vector<double>>> apply_pme_scaling(const PmeScalingInput& in);

}  // namespace zodi_engine::plans::analysis::gist
