/*
 * Records one centre-to-centre distance per frame, in arrival order, and in finalize turns the
 * whole series into Haar detail rows with haar_details.
 */
#include "zodi-engine/src/plans/analysis/wavelet/wavelet.hpp"

#include <cmath>

#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::wavelet {

ZStatus WaveletPlan::init(const System& system, const Device&) {
  // Cleared so that a rerun starts a new series.
  distances.clear();
  // Centres read atoms by index: a selection made on another system is refused here.
  VORN_TRY(geometry::utils::check_indices(sel_a.span(), system.n_atoms()));
  VORN_TRY(geometry::utils::check_indices(sel_b.span(), system.n_atoms()));
  return {};
}

ZStatus WaveletPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
  const std::span<const float> masses = system.atoms.mass;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // With `pbc` each selection is made whole in the frame's cell first.
    const auto centre = VORN_TRY(geometry::utils::FrameCentres::of(chunk, f, masses, mass_weighted, pbc));
    const auto ca = centre(sel_a.span());
    const auto cb = centre(sel_b.span());
    double d[3] = {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]};
    if (pbc) {
      const auto l = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(f)));
      for (int k = 0; k < 3; ++k)
        if (l[k] > 0.0) d[k] -= l[k] * std::round(d[k] / l[k]);
    }
    distances.push_back(static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])));
  }
  return {};
}

PlanOutput::Matrix haar_details(const std::vector<float>& series) {
  PlanOutput::Matrix m;
  const std::size_t n = series.size();
  if (n <= 1) return m;
  // Level 0 has the most details, so its count n / 2 sets the width of every row.
  m.cols = n / 2;
  std::vector<float> s = series;
  // The series 4, 2, 6, 0 gives row 0 = (1, 3) with means 3, 3; then row 1 = (0) padded to (0, 0);
  // then it stops at one value.
  while (s.size() >= 2) {
    const std::size_t p = s.size() / 2;
    const std::size_t row = m.data.size();
    m.data.resize(row + m.cols, 0.0f);
    for (std::size_t j = 0; j < p; ++j) {
      const float a = s[2 * j], b = s[2 * j + 1];
      m.data[row + j] = (a - b) * 0.5f;
      // Pair means go on to the next level; with an odd size the last value has no partner and is
      // dropped by the resize.
      s[j] = (a + b) * 0.5f;
    }
    s.resize(p);
    ++m.rows;
  }
  return m;
}

ZResult<PlanOutput> WaveletPlan::finalize() { return PlanOutput(haar_details(distances)); }

}  // namespace zodi_engine::plans::analysis::wavelet
