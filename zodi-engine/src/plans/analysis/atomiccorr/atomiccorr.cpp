/*
 * Each frame's selected-atom displacements from a reference structure are packed into one sample
 * of 3n floats. init checks the selection and fixes the reference: system.positions0 by default,
 * or, with reference_frame0, the first frame process_chunk sees. It then opens exactly one store
 * for the resolved lag mode: multi-tau, ring, or a plain series. process_chunk fills sample_ per
 * frame and push_sample feeds it on, where each lag row sums dot(newer, older); the FFT mode only
 * appends to series_. finalize divides each lag's sum by its pair count times n, so init must come
 * first and finalize last.
 */
#include "zodi-engine/src/plans/analysis/atomiccorr/atomiccorr.hpp"

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::atomiccorr {

using zodi_core::ZodiError;

namespace {

// Sums in double over a.size() entries; both spans are samples of the same 3n length.
double dot(std::span<const float> a, std::span<const float> b) {
  double s = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
}

}  // namespace

ZStatus AtomicCorrPlan::init(const System& system, const Device& device) {
  const auto sel = selection.span();
  VORN_TRY(geometry::utils::check_indices(sel, system.n_atoms()));
  // Cleared so that frame-0 mode picks up the first frame of this run instead of a reference kept
  // from an earlier init.
  reference_.reset();
  if (!reference_frame0) {
    if (!system.positions0 || system.positions0->size() < system.n_atoms())
      return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
    // ref[j] pairs with sel[j]: only selected atoms are kept, in selection order.
    std::vector<std::array<float, 3>> ref(sel.size());
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const auto& p = (*system.positions0)[sel[j]];
      ref[j] = {p[0], p[1], p[2]};
    }
    reference_ = std::move(ref);
  }
  n_ = sel.size();
  // Layout x, y, z of atom j at 3j, 3j+1, 3j+2; n_ = 2 gives 6 floats.
  sample_.assign(3 * n_, 0.0f);
  lags_.clear();
  acc_.clear();
  series_.clear();
  multi_tau_.reset();
  ring_.reset();
  gpu_.reset();
  effective_ = lag_mode;
  // With an empty selection no buffer is opened and the requested mode stands; process_chunk and
  // finalize then return at once.
  if (n_ > 0) {
    effective_ = common::resolve_multi_tau_rule(lag_mode);
    if (effective_ == LagMode::MultiTau) {
      VORN_TRY(common::check_multi_tau_level("atomiccorr", multi_tau_m, 3 * n_, memory_budget_bytes));
      common::open_multi_tau(multi_tau_, n_, 3, multi_tau_m, multi_tau_levels, false, lags_, acc_);
    } else if (effective_ == LagMode::Ring) {
      // L comes from max_lag and the memory budget; correlator_fits refuses an L whose rows of 3n
      // values cannot be addressed.
      const std::size_t L = common::ring_max_lag(max_lag, memory_budget_bytes, n_, 3);
      if (!common::correlator_fits(L, 3 * n_))
        return vorn_support::Err(ZodiError::Unsupported("atomiccorr correlator size exceeds addressable memory"));
      common::open_ring(ring_, n_, 3, L, lags_, acc_);
    } else {
      reserve_series(series_, 3 * n_);
    }
  }
  if (const auto* ctx = device.cuda_context()) gpu_ = *ctx;
  // Say so before any frame is read rather than after the whole trajectory.
  if (n_ > 0 && effective_ == LagMode::Fft && !gpu_)
    return vorn_support::Err(ZodiError::Unsupported("atomiccorr fft requires cuda"));
  return {};
}

ZStatus AtomicCorrPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  if (n_ == 0) return {};
  const auto sel = selection.span();
  // Taken once, from the first chunk that has frames; later chunks reuse it.
  if (reference_frame0 && !reference_ && chunk.n_frames > 0) {
    const auto first = chunk.frame_coords(0);
    std::vector<std::array<float, 3>> ref(n_);
    for (std::size_t j = 0; j < n_; ++j) ref[j] = {first[sel[j]][0], first[sel[j]][1], first[sel[j]][2]};
    reference_ = std::move(ref);
  }
  // In frame-0 mode a leading chunk with no frames reaches this error.
  if (!reference_) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  const auto& ref = *reference_;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    for (std::size_t j = 0; j < n_; ++j)
      for (int k = 0; k < 3; ++k) sample_[3 * j + k] = pos[sel[j]][k] - ref[j][k];
    push_sample();
  }
  return {};
}

void AtomicCorrPlan::push_sample() {
  const std::span<const float> sample(sample_);
  // FFT mode defers all correlation to finalize; frames are stored back to back, frame f starting
  // at 3n·f.
  if (effective_ == LagMode::Fft) {
    series_.insert(series_.end(), sample.begin(), sample.end());
    return;
  }
  common::push_sample(sample, ring_, multi_tau_, lags_, acc_,
                      [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
                        // Summing the dot over all 3n components makes a row's sum over atoms,
                        // hence the later division by n.
                        acc_[row] += dot(newer, older);
                      });
}

ZResult<PlanOutput> AtomicCorrPlan::finalize() {
  PlanOutput::TimeSeries ts;
  ts.cols = 1;
  if (n_ == 0) return PlanOutput(std::move(ts));
  const double nd = static_cast<double>(n_);
  if (effective_ == LagMode::Fft) {
    // For example 60 floats with n_ = 2 give 10 frames and lags 1 to 9; lag 0 is not reported
    // here.
    const std::size_t frames = series_.size() / (3 * n_);
    if (frames <= 1) return PlanOutput(std::move(ts));
    if (!gpu_) return vorn_support::Err(ZodiError::Unsupported("atomiccorr fft requires cuda"));
    auto r = VORN_TRY(gpu_->timecorr_series_lag(series_, series_, frames, n_, frames - 1));
    for (std::size_t k = 1; k < frames; ++k) {
      // A lag past the returned arrays is read as zero pairs and skipped.
      const uint32_t c = k < r.n_diff.size() ? r.n_diff[k] : 0;
      if (c == 0) continue;  // no pair at this lag: no measurement
      const double s = k < r.sums.size() ? static_cast<double>(r.sums[k]) : 0.0;
      ts.time.push_back(static_cast<float>(k));
      // For example a sum of 12 over c = 4 origins and n = 3 atoms gives 1.0.
      ts.data.push_back(static_cast<float>(s / (static_cast<double>(c) * nd)));
    }
    ts.rows = ts.time.size();
    return PlanOutput(std::move(ts));
  }
  // Multi-tau rows are grown to the buffer's full levels before the measured rows are read.
  if (multi_tau_) common::grow_lag_rows(*multi_tau_, lags_, acc_);
  // Lags that no pair reached are not measurements and are left out.
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, 1);
  for (std::size_t r = 0; r < rows.lags.size(); ++r) {
    ts.time.push_back(static_cast<float>(rows.lags[r]));
    ts.data.push_back(static_cast<float>(rows.sums[r] / (static_cast<double>(rows.counts[r]) * nd)));
  }
  ts.rows = ts.time.size();
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::atomiccorr
