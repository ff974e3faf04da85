/*
 * Holds two independent routines. `finalize_counts_orientation` flattens the per-voxel water
 * counts and orientation histograms into one float matrix. `apply_pme_scaling` rescales the
 * direct-space solute–water and water–water energy grids so they add up to reference PME totals.
 * It does this either frame by frame from sparse per-frame voxel energies, or with one factor per
 * kind for the whole run.
 */
#include "zodi-engine/src/plans/analysis/gist/scaling.hpp"

namespace zodi_engine::plans::analysis::gist {

using executor::PlanOutput;
using zodi_core::ZodiError;

ZResult<PlanOutput> finalize_counts_orientation(std::span<const uint32_t> counts,
                                                std::span<const uint32_t> orient_counts, const Dims& dims,
                                                std::size_t bins) {
  const std::size_t cols = bins + 1;
  // With no counts, the empty matrix still reports bins + 1 columns.
  if (counts.empty()) return PlanOutput(PlanOutput::Matrix{{}, 0, cols});
  const std::size_t n = dims[0] * dims[1] * dims[2];
  if (counts.size() != n || orient_counts.size() != n * bins)
    return zodi_core::Err(ZodiError::Mismatch("gist output buffer shape mismatch"));
  std::vector<float> data(n * cols);
  for (std::size_t v = 0; v < n; ++v) {
    float* row = data.data() + v * cols;
    row[0] = static_cast<float>(counts[v]);
    // Example with 3 bins: voxel 2's row starts at 2 * 4 = 8; its count goes to column 0, and
    // `orient_counts[6..8]` go to columns 1..3.
    for (std::size_t k = 0; k < bins; ++k) row[1 + k] = static_cast<float>(orient_counts[v * bins + k]);
  }
  return PlanOutput(PlanOutput::Matrix{std::move(data), n, cols});
}

namespace {

ZodiError fail(const char* text) { return ZodiError::Invalid(text); }

// A zero denominator gives a factor of 0, so a frame or kind with no direct energy adds nothing
// instead of inf or NaN.
double ratio(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

}  // namespace

ZResult<std::pair<std::vector<double>, std::vector<double>>> apply_pme_scaling(const PmeScalingInput& in) {
  if (in.direct_sw_frame.size() != in.direct_ww_frame.size())
    return zodi_core::Err(fail("direct_sw_frame and direct_ww_frame must have identical lengths"));
  if (in.pme_sw_frame.size() != in.pme_ww_frame.size())
    return zodi_core::Err(fail("pme_sw_frame and pme_ww_frame must have identical lengths"));
  // Without reference totals every factor would be 0: an all-zero result
  // would pass for a scaled one.
  if (in.pme_sw_frame.empty())
    return zodi_core::Err(
        fail("pme scaling requires per-frame PME totals, but pme_sw_frame and pme_ww_frame are empty "
             "(run the direct plan with record_pme_frame_totals=True)"));
  const std::size_t cells = in.energy_sw_direct.size();
  std::vector<double> sw(cells, 0.0), ww(cells, 0.0);
  const std::size_t n = in.pme_sw_frame.size();
  // An offsets array of length n + 1 selects the sparse path. Example with n = 2 and offsets {0,
  // 3, 5}: frame 0 owns sparse entries 0..2 and frame 1 owns entries 3..4.
  if (in.frame_offsets.size() == n + 1) {
    // `direct_ww_frame` was already required to match `direct_sw_frame`, so this check ties all
    // four per-frame arrays to n.
    if (in.direct_sw_frame.size() != n)
      return zodi_core::Err(fail("sparse scaling requires direct and pme frame arrays with identical lengths"));
    const std::size_t sparse = in.frame_cells.size();
    if (in.frame_offsets[n] != sparse || in.frame_sw.size() != sparse || in.frame_ww.size() != sparse)
      return zodi_core::Err(fail("frame sparse arrays must match frame_offsets end"));
    for (std::size_t f = 0; f < n; ++f) {
      const uint64_t start = in.frame_offsets[f], end = in.frame_offsets[f + 1];
      if (!(start <= end && end <= sparse))
        return zodi_core::Err(fail("frame_offsets must be non-decreasing and within sparse range"));
      // Each frame gets its own factor; a PME total of -12 against a direct total of -10
      // multiplies that frame's entries by 1.2.
      const double r_sw = ratio(in.pme_sw_frame[f], in.direct_sw_frame[f]);
      const double r_ww = ratio(in.pme_ww_frame[f], in.direct_ww_frame[f]);
      for (uint64_t k = start; k < end; ++k) {
        const uint32_t c = in.frame_cells[k];
        // Cell indices are bounded by the size of the solute–water grid, which also sizes both
        // outputs.
        if (c >= cells) return zodi_core::Err(fail("frame cell index exceeds grid size"));
        sw[c] += in.frame_sw[k] * r_sw;
        ww[c] += in.frame_ww[k] * r_ww;
      }
    }
  } else {
    // Dense path: the per-frame PME totals are summed and divided by the run's direct total. For
    // example, frames of -5 and -7 against a direct total of -10 scale every cell by 1.2.
    double pme_sw = 0.0, pme_ww = 0.0;
    for (const double x : in.pme_sw_frame) pme_sw += x;
    for (const double x : in.pme_ww_frame) pme_ww += x;
    const double s_sw = ratio(pme_sw, in.direct_sw_total);
    const double s_ww = ratio(pme_ww, in.direct_ww_total);
    for (std::size_t c = 0; c < cells; ++c) {
      sw[c] = in.energy_sw_direct[c] * s_sw;
      ww[c] = in.energy_ww_direct[c] * s_ww;
    }
  }
  return std::pair{std::move(sw), std::move(ww)};
}

}  // namespace zodi_engine::plans::analysis::gist
