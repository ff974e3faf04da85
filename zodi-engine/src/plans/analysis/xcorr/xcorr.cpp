/*
 * Cross-correlates the displacements of two selection centres from their reference centres. init
 * checks the selections and fixes the reference centres from the topology, or leaves them for the
 * first frame. It resolves the lag mode and opens a multi-tau or ring correlator, or reserves the
 * two series for the fft mode. It also builds device groups when CUDA is present. process_chunk
 * computes each frame's centres and either appends the displacements to the series or pushes a
 * 6-float sample into the correlator. finalize averages the accumulated dot products per lag, or
 * runs the device time-lag correlation.
 */
#include "zodi-engine/src/plans/analysis/xcorr/xcorr.hpp"

#include <algorithm>

#include "zodi-core/src/centers.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::xcorr {

using zodi_core::ZodiError;
namespace centers = zodi_core::centers;

namespace {

// True for an empty selection.
bool within(const Selection& s, std::size_t n_atoms) {
  const auto idx = s.span();
  return std::all_of(idx.begin(), idx.end(), [&](uint32_t i) { return i < n_atoms; });
}

}  // namespace

ZStatus XcorrPlan::init(const System& system, const Device& device) {
  // Every accumulator is cleared so the same plan can run again.
  ref_a_.reset();
  ref_b_.reset();
  sample_.fill(0.0f);
  lags_.clear();
  acc_.clear();
  series_a_.clear();
  series_b_.clear();
  multi_tau_.reset();
  ring_.reset();
  gpu_.reset();

  const std::size_t n_atoms = system.n_atoms();
  if (!within(sel_a, n_atoms) || !within(sel_b, n_atoms))
    return vorn_support::Err(ZodiError::Mismatch("xcorr selection index out of range"));
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  // With a topology reference, both centres are fixed now; with frame 0 they stay empty until the
  // first non-empty chunk.
  if (!reference_frame0) {
    if (!system.positions0 || system.positions0->size() < n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
    ref_a_ = centers::center_of_coords(*system.positions0, sel_a.span(), masses_, mass_weighted);
    ref_b_ = centers::center_of_coords(*system.positions0, sel_b.span(), masses_, mass_weighted);
  }

  effective_ = common::resolve_multi_tau_rule(lag_mode);
  const std::size_t ring_lag = common::ring_max_lag(max_lag, memory_budget_bytes, 1, 6);
  VORN_TRY(common::check_correlator_size("xcorr", effective_, multi_tau_m, 6, ring_lag, 6, memory_budget_bytes));
  if (effective_ == LagMode::MultiTau) {
    common::open_multi_tau(multi_tau_, 1, 6, multi_tau_m, multi_tau_levels, false, lags_, acc_);
  } else if (effective_ == LagMode::Ring) {
    common::open_ring(ring_, 1, 6, ring_lag, lags_, acc_);
  } else if (n_frames_hint) {
    // Each series holds 3 floats per frame, so together the two take want * 2 * 4 bytes; 1e6
    // frames need 24e6 bytes. The space is reserved only when it fits the budget; otherwise the
    // vectors grow as frames arrive.
    const uint64_t want = common::saturating_mul(*n_frames_hint, 3);
    if (common::saturating_mul(want, 8) <= memory_budget_bytes) {
      series_a_.reserve(static_cast<std::size_t>(want));
      series_b_.reserve(static_cast<std::size_t>(want));
    }
  }

  if (const auto* ctx = device.cuda_context()) {
    // Group 0 is selection A and group 1 is selection B, so the device returns each frame's
    // centres in that order, read as c[2f] and c[2f + 1].
    std::vector<std::vector<std::size_t>> two(2);
    for (const uint32_t i : sel_a.span()) two[0].push_back(i);
    for (const uint32_t i : sel_b.span()) two[1].push_back(i);
    auto [offsets, indices, max_len] = grouping::groups_to_csr(two);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    // One weight per atom of the system: masses, or ones.
    std::vector<float> w = mass_weighted ? masses_ : std::vector<float>(n_atoms, 1.0f);
    auto wd = VORN_TRY(ctx->upload_f32(w));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(wd)});
  }
  // Say so before any frame is read rather than after the whole trajectory.
  if (effective_ == LagMode::Fft && !gpu_) return vorn_support::Err(ZodiError::Unsupported("xcorr fft requires cuda"));
  return {};
}

ZStatus XcorrPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  // With an empty selection no sample is ever made.
  if (sel_a.empty() || sel_b.empty()) return {};
  if (chunk.n_frames == 0) {
    // An empty chunk adds nothing, but still fails when no reference can exist.
    if (!ref_a_ && !reference_frame0) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
    return {};
  }
  if (chunk.n_atoms != system.n_atoms() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  // The frame-0 reference is taken from the first frame of the first non-empty chunk, whose
  // displacement is then zero.
  if (reference_frame0 && !ref_a_) {
    ref_a_ = centers::center_of_selection(chunk, 0, sel_a.span(), masses_, mass_weighted);
    ref_b_ = centers::center_of_selection(chunk, 0, sel_b.span(), masses_, mass_weighted);
  }
  if (!ref_a_ || !ref_b_) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  const auto& ra = *ref_a_;
  const auto& rb = *ref_b_;

  if (effective_ == LagMode::Fft && gpu_) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto c = VORN_TRY(gpu_->ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, gpu_->groups, gpu_->weights,
                                                1.0f));
    if (c.size() < 2 * chunk.n_frames) return vorn_support::Err(ZodiError::Mismatch("xcorr centre count mismatch"));
    // The references are cast to float to match the device centres before subtracting.
    const float a[3] = {static_cast<float>(ra[0]), static_cast<float>(ra[1]), static_cast<float>(ra[2])};
    const float b[3] = {static_cast<float>(rb[0]), static_cast<float>(rb[1]), static_cast<float>(rb[2])};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto& ca = c[2 * f];
      const auto& cb = c[2 * f + 1];
      series_a_.insert(series_a_.end(), {ca.x - a[0], ca.y - a[1], ca.z - a[2]});
      series_b_.insert(series_b_.end(), {cb.x - b[0], cb.y - b[1], cb.z - b[2]});
    }
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto ca = centers::center_of_selection(chunk, f, sel_a.span(), masses_, mass_weighted);
    const auto cb = centers::center_of_selection(chunk, f, sel_b.span(), masses_, mass_weighted);
    for (int k = 0; k < 3; ++k) {
      // The sample holds A's displacement in entries 0 to 2 and B's in 3 to 5.
      sample_[k] = static_cast<float>(ca[k] - ra[k]);
      sample_[3 + k] = static_cast<float>(cb[k] - rb[k]);
    }
    if (effective_ == LagMode::Fft) {
      series_a_.insert(series_a_.end(), sample_.begin(), sample_.begin() + 3);
      series_b_.insert(series_b_.end(), sample_.begin() + 3, sample_.end());
    } else {
      push_sample();
    }
  }
  return {};
}

void XcorrPlan::push_sample() {
  const std::span<const float> sample(sample_);
  // older B against newer A
  auto dot = [](std::span<const float> o, std::span<const float> n) {
    // o[3..5] is B at the older time and n[0..2] is A at the newer one, giving dA(t + k) . dB(t)
    // with the later time on A.
    return static_cast<double>(o[3]) * n[0] + static_cast<double>(o[4]) * n[1] + static_cast<double>(o[5]) * n[2];
  };
  // The correlator decides which lag rows each sample pairs with; every pairing adds its dot
  // product to that row of acc_.
  common::push_sample(sample, ring_, multi_tau_, lags_, acc_,
                      [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
                        acc_[row] += dot(older, newer);
                      });
}

ZResult<PlanOutput> XcorrPlan::finalize() {
  PlanOutput::TimeSeries ts;
  if (effective_ == LagMode::Fft) {
    // Fewer than two frames give no lag, so the series is returned empty.
    if (series_a_.size() < 6) return PlanOutput(std::move(ts));
    if (!gpu_) return vorn_support::Err(ZodiError::Unsupported("xcorr fft requires cuda"));
    const std::size_t F = series_a_.size() / 3;
    // Every lag from 1 to F - 1 is requested; 100 frames give 99 lags.
    const std::size_t h = F - 1;
    auto r = VORN_TRY(gpu_->ctx.xcorr_time_lag(series_a_, series_b_, F, h));
    if (r.sums.size() < h + 1 || r.n_diff.size() < h + 1)
      return vorn_support::Err(ZodiError::Mismatch("xcorr time-lag result size mismatch"));
    ts.cols = 1;
    for (std::size_t k = 1; k <= h; ++k) {
      const uint32_t n = r.n_diff[k];
      if (n == 0) continue;  // no pair at this lag: no measurement
      ts.time.push_back(static_cast<float>(k));
      // The lag's value is the sum over its pairs divided by their number.
      ts.data.push_back(static_cast<float>(static_cast<double>(r.sums[k]) / n));
    }
    ts.rows = ts.time.size();
    return PlanOutput(std::move(ts));
  }
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, 1);
  ts.rows = rows.lags.size();
  ts.cols = 1;
  for (std::size_t r = 0; r < ts.rows; ++r) {
    ts.time.push_back(static_cast<float>(rows.lags[r]));
    // The mean over the time origins the correlator paired at that lag.
    ts.data.push_back(static_cast<float>(rows.sums[r] / static_cast<double>(rows.counts[r])));
  }
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::xcorr
