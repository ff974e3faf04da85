/*
 * Runs the ConductivityPlan lifecycle. init resets all state, sums atom charges per group, sets up
 * GPU state when a CUDA context is present, and resolves the lag mode, which opens a multi-tau or
 * ring correlator or reserves series storage for FFT. Both chunk entry points delegate per-frame
 * work to process_chunk_state. finalize times finalize_inner, which turns the accumulated lag sums
 * into scaled rows through the correlator rows, a CPU FFT of the collective series, or a GPU
 * all-pairs time-lag pass.
 */
#include <algorithm>
#include <cmath>

#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/fft.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::conductivity {

using zodi_core::ZodiError;

ZStatus ConductivityPlan::init(const System& system, const Device& device) {
  // Everything accumulated by a previous run is cleared, so init can restart the plan.
  groups_.reset();
  gpu_.reset();
  gpu_series_ = false;
  selected_atoms_.reset();
  multi_tau_.reset();
  ring_.reset();
  lags_.clear();
  acc_.clear();
  series_.clear();
  collective_series_.clear();
  n_groups_ = 0;
  frames_kept_ = 0;
  clock_.reset();
  volume_sum_ = 0.0;
  volume_count_ = 0;
  collective_ = {0.0f, 0.0f, 0.0f};
  effective_ = lag_mode;

  n_atoms_ = system.n_atoms();
  // Charges are indexed by system atom, not by selection position, so one is needed for every
  // atom.
  if (charges.size() != n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("charges length does not match atom count"));
  VORN_TRY(check_thinning("conductivity"));

  grouping::GroupSpec spec{selection, group_types, group_by};
  auto map = VORN_TRY(spec.build(system));
  n_groups_ = map.groups.size();
  type_ids_ = map.type_ids();
  type_counts_ = map.type_counts();
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  group_charge_.assign(n_groups_, 0.0);
  charged_.clear();
  for (std::size_t g = 0; g < n_groups_; ++g) {
    double q = 0.0;
    for (const std::size_t i : map.groups[g]) q += charges[i];
    group_charge_[g] = q;
    // Groups whose net charge is within machine epsilon of zero are treated as neutral and left
    // out of charged_.
    if (std::fabs(q) > kChargeEps) charged_.push_back(g);
  }
  groups_ = std::move(map);

  const std::array<double, 3> zero{0.0, 0.0, 0.0};
  current_.assign(n_groups_, zero);
  held_.assign(n_groups_, zero);
  start_.assign(n_groups_, zero);
  seen_.assign(n_groups_, 0);
  unwrap_.reset(groups_->groups, masses_);
  origin_.reset(groups_->groups, length_scale);
  collective_origin_.reset(1);
  sample_.assign(3 * n_groups_, 0.0f);
  dt_dec_ = lag_thinning();

  profile_.reset();

  if (const auto* ctx = device.cuda_context()) {
    // Groups go to the device in CSR form: offsets, flat atom indices and the longest group
    // length.
    auto [offsets, indices, max_len] = grouping::groups_to_csr(groups_->groups);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    auto m = VORN_TRY(ctx->upload_f32(system.atoms.mass));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(m)});
  }
  // The atom-only reading list is used only for per-atom grouping without a GPU;
  // preferred_selection then hands it to the reader.
  if (group_by == GroupBy::atom() && !gpu_) {
    const auto s = selection.span();
    selected_atoms_ = std::vector<uint32_t>(s.begin(), s.end());
  }
  type_sums_.assign(type_counts_.size(), zero);
  series_sums_.assign(n_series(), zero);

  effective_ = common::resolve_budget_rule(lag_mode, n_frames_hint, n_series(), memory_budget_bytes);
  // A single collective series suffices unless type pairs are wanted or FFT runs; in those cases
  // one series per group is kept.
  collective_mode_ = !transference && effective_ != LagMode::Fft;
  const std::size_t n_items = collective_mode_ ? 1 : n_groups_;
  const std::size_t nc = n_cols();
  const std::size_t ring_lag = common::ring_max_lag(max_lag, memory_budget_bytes, n_items, 3);
  VORN_TRY(common::check_correlator_size("conductivity", effective_, multi_tau_m, 3 * n_items, ring_lag, 3 * n_items,
                                         memory_budget_bytes));
  if (effective_ == LagMode::MultiTau) {
    common::open_multi_tau(multi_tau_, n_items, 3, multi_tau_m, multi_tau_levels, false, lags_, acc_, nc);
  } else if (effective_ == LagMode::Ring) {
    common::open_ring(ring_, n_items, 3, ring_lag, lags_, acc_, nc);
  } else {
    gpu_series_ = gpu_.has_value();
    if (gpu_series_) {
      reserve_series(series_, 3 * n_groups_);
    } else if (n_frames_hint) {
      // With a frame hint of 1000 and one series, want is 3000 doubles (24000 bytes), and that
      // amount is reserved only if it fits the budget.
      const uint64_t want = common::saturating_mul(*n_frames_hint, 3 * n_series());
      if (common::saturating_mul(want, 8) <= memory_budget_bytes) collective_series_.reserve(want);
    }
  }
  return {};
}

ZStatus ConductivityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // A chunk counts as selected only if an atom-only list exists and the chunk holds exactly one
  // atom per group.
  return process_chunk_state(chunk, selected_atoms_.has_value() && chunk.n_atoms == n_groups_);
}

ZStatus ConductivityPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                                 const System& system, const Device& device) {
  // Without an atom-only list, any reading list is accepted and the chunk is handled as an
  // ordinary one.
  if (selected_atoms_ &&
      (sel.size() != selected_atoms_->size() || !std::equal(sel.begin(), sel.end(), selected_atoms_->begin())))
    return vorn_support::Err(ZodiError::Mismatch("conductivity selected chunk does not match expected IO selection"));
  return process_chunk(chunk, system, device);
}

ZResult<PlanOutput> ConductivityPlan::finalize() {
  const auto t0 = profile_.now();
  auto out = finalize_inner();
  profile_.report("conductivity", t0);
  return out;
}

ZResult<PlanOutput> ConductivityPlan::finalize_inner() {
  // In FFT mode, the frame count is read back from the stored length. For example, with 2 types
  // and transference, per = 9, so 90 stored values give 10 frames.
  std::size_t frames = static_cast<std::size_t>(frames_kept_);
  if (effective_ == LagMode::Fft) {
    const std::size_t per = gpu_series_ ? 3 * n_groups_ : 3 * n_series();
    const std::size_t stored = gpu_series_ ? series_.size() : collective_series_.size();
    frames = per == 0 ? 0 : stored / per;
  }
  // Fewer than two frames give no lag, so an empty series is returned instead of an error.
  if (n_groups_ == 0 || frames < 2) return PlanOutput(PlanOutput::TimeSeries{{}, {}, 0, 0});
  if (volume_count_ == 0) return vorn_support::Err(ZodiError::Mismatch("conductivity requires orthorhombic box"));
  if (!clock_.uniform) return vorn_support::Err(common::uniform_spacing_error("conductivity", clock_));
  const double dt = clock_.lag_dt();
  const double mean_v = volume_sum_ / static_cast<double>(volume_count_);
  // scale = e^2 / (6 k_B T <V>) with <V> converted to SI. A nonzero temperature is not checked
  // here.
  const double scale = kElementaryChargeSq / ((temperature * kSixBoltzmann) * (mean_v * kVolumeToSi));
  const std::size_t nc = n_cols();

  if (effective_ == LagMode::Fft) {
    if (gpu_series_) return finalize_fft_gpu(frames, dt, scale);
    auto r = VORN_TRY(
        fft::conductivity_fft(collective_series_, frames, type_counts_.size(), transference, dt_decimation));
    return utils::build_conductivity_output(r.lags, r.sums, r.counts, dt, scale, nc);
  }
  // Multi-tau rows are extended to every level reached before the rows are read out.
  if (multi_tau_) common::grow_lag_rows(*multi_tau_, lags_, acc_, nc);
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, nc, dt_dec_);
  return utils::build_conductivity_output(rows.lags, rows.sums, rows.counts, dt, scale, nc);
}

ZResult<PlanOutput> ConductivityPlan::finalize_fft_gpu(std::size_t frames, double dt, double scale) {
  const std::size_t nc = n_cols();
  const std::size_t nt = type_counts_.size();
  const auto bins = VORN_TRY(common::frame_lag_bins("conductivity", frames, dt, time_binning));
  std::vector<float> q(n_groups_);
  std::vector<uint32_t> tids(n_groups_);
  std::vector<float> tq(nt, 0.0f);
  for (std::size_t g = 0; g < n_groups_; ++g) {
    q[g] = static_cast<float>(group_charge_[g]);
    tids[g] = static_cast<uint32_t>(type_ids_[g]);
    // Group charges are summed per type; type ids at or beyond nt are skipped.
    if (type_ids_[g] < nt) tq[type_ids_[g]] += q[g];
  }
  zodi_gpu::cuda::GpuContext::LagDecimation lag_dec;
  if (dt_decimation) lag_dec = *dt_decimation;
  // Lags run from 1 to frames - 1, and the result holds one row of nc sums for each lag from 0 to
  // ndframe.
  const std::size_t ndframe = frames - 1;
  auto r = VORN_TRY(gpu_->ctx.conductivity_time_lag(series_, bins.frame_numbers, bins.eps_num, bins.eps_add, q, tids,
                                                    tq, n_groups_, nt, ndframe, transference, std::nullopt, lag_dec));
  if (r.sums.size() < (ndframe + 1) * nc || r.n_diff.size() < ndframe + 1)
    return vorn_support::Err(ZodiError::Mismatch("conductivity time-lag result size mismatch"));
  PlanOutput::TimeSeries ts;
  ts.cols = nc;
  for (std::size_t k = 1; k < frames; ++k) {
    const uint32_t n = r.n_diff[k];
    if (!common::lag_used(dt_dec_, k) || n == 0) continue;  // no pair in the bin: no measurement
    ts.time.push_back(static_cast<float>(static_cast<double>(k) * dt));
    const std::size_t base = ts.data.size();
    for (std::size_t j = 0; j < nc; ++j)
      ts.data.push_back(
          static_cast<float>(static_cast<double>(r.sums[k * nc + j]) * scale / static_cast<double>(n)));
    if (transference) {
      // The operation files each cross pair under one of its two cells.
      for (std::size_t a = 0; a < nt; ++a)
        for (std::size_t b = a + 1; b < nt; ++b) {
          float& ab = ts.data[base + a * nt + b];
          float& ba = ts.data[base + b * nt + a];
          // Averaging gives both cells the same value; for example, ab = 4 and ba = 0 become 2 and
          // 2.
          const float h = static_cast<float>(0.5 * (static_cast<double>(ab) + static_cast<double>(ba)));
          ab = h;
          ba = h;
        }
    }
    ++ts.rows;
  }
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::conductivity
