/*
 * Drives the mean-square displacement plan from setup to result. init builds the groups and
 * per-type weights, resolves the lag mode and opens the matching store: a multi-tau or ring
 * correlator whose rows accumulate_msd fills, or a flat series of every kept frame for the FFT
 * route. With a CUDA context it also uploads the groups and masses. Each chunk is unwrapped frame
 * by frame, reduced to group centres measured from the first ones, and pushed as one x, y, z
 * sample per group. finalize turns the accumulated rows, or the stored series by host or device
 * FFT, into one row per lag averaged over the pairs measured.
 */
#include <array>
#include <algorithm>
#include <cmath>
#include <string>

#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/analysis/msd/accumulate.hpp"
#include "zodi-engine/src/plans/analysis/msd/fft.hpp"
#include "zodi-engine/src/plans/analysis/msd/msd.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::msd {

using zodi_core::CellBox;
using zodi_core::ZodiError;

namespace {

// A time series with no rows and no times; finalize_inner asks for 0 columns when there are no
// groups or fewer than two frames.
PlanOutput empty_series(std::size_t cols) { return PlanOutput(PlanOutput::TimeSeries{{}, {}, 0, cols}); }

}  // namespace

// Every run-time member is reset first, so the plan can be initialised again without carrying over
// groups, correlator state, stored samples or the frame clock.
ZStatus MsdPlan::init(const System& system, const Device& device) {
  groups_.reset();
  gpu_.reset();
  selected_atoms_.reset();
  multi_tau_.reset();
  ring_.reset();
  lags_.clear();
  acc_.clear();
  series_.clear();
  n_groups_ = 0;
  frames_used_ = 0;
  clock_.reset();
  effective_ = lag_mode;

  VORN_TRY(check_thinning("msd"));

  grouping::GroupSpec spec{selection, group_types, group_by};
  auto map = VORN_TRY(spec.build(system));
  n_groups_ = map.groups.size();
  n_atoms_ = system.n_atoms();
  type_ids_ = map.type_ids();
  type_counts_ = map.type_counts();
  // A type with no groups keeps weight 0, so it adds nothing to its columns rather than dividing
  // by zero; the total's weight is likewise 0 when there are no groups.
  inv_type_counts_.assign(type_counts_.size(), 0.0);
  for (std::size_t t = 0; t < type_counts_.size(); ++t)
    if (type_counts_[t] > 0) inv_type_counts_[t] = 1.0 / static_cast<double>(type_counts_[t]);
  inv_group_count_ = n_groups_ > 0 ? 1.0 / static_cast<double>(n_groups_) : 0.0;
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  groups_ = std::move(map);

  // Per-frame buffers: one double centre per group, and a float sample of x, y, z per group, which
  // is 3 * n_groups_ values.
  current_.assign(n_groups_, {0.0, 0.0, 0.0});
  unwrap_.reset(groups_->groups, masses_);
  origin_.reset(groups_->groups, length_scale);
  sample_.assign(3 * n_groups_, 0.0f);
  dt_dec_ = lag_thinning();

  profile_.reset();

  // The mode is resolved only once the groups are known, because the budget rule depends on the
  // group count; width() depends on the type counts set above.
  effective_ = common::resolve_budget_rule(lag_mode, n_frames_hint, n_groups_, memory_budget_bytes);
  const std::size_t c = width();
  // The ring's longest lag is capped by the memory budget for n_groups_ series of 3 values; the
  // size check can then fail init before any buffer is opened.
  const std::size_t ring_lag = common::ring_max_lag(max_lag, memory_budget_bytes, n_groups_, 3);
  VORN_TRY(common::check_correlator_size("msd", effective_, multi_tau_m, 3 * n_groups_, ring_lag, 3 * n_groups_,
                                         memory_budget_bytes));
  if (effective_ == LagMode::MultiTau) {
    common::open_multi_tau(multi_tau_, n_groups_, 3, multi_tau_m, multi_tau_levels, false, lags_, acc_, c);
  } else if (effective_ == LagMode::Ring) {
    common::open_ring(ring_, n_groups_, 3, ring_lag, lags_, acc_, c);
  } else {
    // FFT mode stores every kept sample, so the series grows by 3 * n_groups_ floats per kept
    // frame.
    reserve_series(series_, 3 * n_groups_);
  }

  // With a CUDA device the groups are uploaded once as CSR offsets and indices, and the masses as
  // floats; run_frames then forms the centres on the device.
  if (const auto* ctx = device.cuda_context()) {
    auto [offsets, indices, max_len] = grouping::groups_to_csr(groups_->groups);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    auto m = VORN_TRY(ctx->upload_f32(system.atoms.mass));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(m)});
  }
  // Only atom grouping on the host asks the executor for the selected atoms alone;
  // process_chunk_selected then reads one atom per group.
  if (group_by == GroupBy::atom() && !gpu_) {
    const auto s = selection.span();
    selected_atoms_ = std::vector<uint32_t>(s.begin(), s.end());
  }
  return {};
}

ZStatus MsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // Calling this before a successful init is an error; no groups or an empty chunk is a no-op.
  if (!groups_) return vorn_support::Err(ZodiError::Mismatch("msd grouping state not initialized"));
  if (n_groups_ == 0 || chunk.n_frames == 0) return {};
  // The group map indexes the atoms of the whole system, so a chunk with any other atom count is
  // refused.
  if (chunk.n_atoms != n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("msd plan expected full-atom chunk for non-atom grouping"));
  return run_frames(chunk, false);
}

ZStatus MsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                        const System& system, const Device& device) {
  (void)sel;
  // Without a preferred selection the chunk takes the full-atom path, and sel is not read.
  if (!selected_atoms_) return process_chunk(chunk, system, device);
  if (n_groups_ == 0 || chunk.n_frames == 0) return {};
  // A selected chunk must hold at least one atom per group.
  if (chunk.n_atoms < n_groups_)
    return vorn_support::Err(ZodiError::Mismatch("msd plan expected full-atom chunk for non-atom grouping"));
  return run_frames(chunk, true);
}

ZStatus MsdPlan::run_frames(const FrameChunk& chunk, bool selected) {
  profile_.chunk();
  const std::size_t ng = n_groups_;
  const double scale = length_scale;
  // On the device path the whole chunk is unwrapped up front, and absent_ records per frame and
  // group which centres are absent. gpu_centres_ must then hold chunk.n_frames * ng centres, frame
  // after frame.
  if (gpu_) {
    const auto t0 = profile_.now();
    // The device takes plain centres: the atoms are unwrapped in time on the
    // host first.
    unwrap_.advance_chunk(chunk, selected, unwrapped_coords_, absent_);
    const auto coords = zodi_gpu::cuda::convert_coords(unwrapped_coords_);
    gpu_centres_ = VORN_TRY(gpu_->ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, gpu_->groups, gpu_->masses,
                                                static_cast<float>(scale)));
    if (gpu_centres_.size() < chunk.n_frames * ng)
      return vorn_support::Err(ZodiError::Mismatch("msd group centre count mismatch"));
    profile_.read_since(t0);
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t0 = profile_.now();
    // Every frame read moves the unwrapped atoms, kept or not.
    if (!gpu_) unwrap_.advance(chunk.coords.data() + f * chunk.n_atoms, chunk.frame_cell(f), selected);
    // Frames dropped by thinning stop here, after the unwrap and before any centre is formed, so
    // frames_used_ counts kept frames only.
    if (!keep_frame(clock_, chunk, f)) continue;
    const auto t1 = profile_.now();
    profile_.unwrap_since(t0);

    if (gpu_) {
      // Frame f's device centres are read together with that frame's absent flags and written into
      // current_.
      absent::device_centres(gpu_centres_.data() + f * ng, absent_.data() + f * ng, ng, current_.data());
    } else {
      unwrap_.centres(scale, current_);
    }
    // The centres are made relative to the first ones before being narrowed to float, which keeps
    // the float values small on long unwrapped paths.
    origin_.shift(current_);
    // Sample layout: group g's x, y, z sit at 3g, 3g + 1 and 3g + 2, the layout that both series_
    // and the correlator rows read.
    for (std::size_t g = 0; g < ng; ++g)
      for (int k = 0; k < 3; ++k) sample_[3 * g + k] = static_cast<float>(current_[g][k]);
    const auto t2 = profile_.now();
    profile_.read_since(t1);

    push_sample();
    frames_used_ += 1;
    profile_.frame();
    profile_.accumulate_since(t2);
  }
  return {};
}

void MsdPlan::push_sample() {
  const std::size_t c = cols(), w = width();
  const std::span<const float> sample(sample_);
  // In FFT mode the sample is only stored; all correlation waits for finalize.
  if (effective_ == LagMode::Fft) {
    series_.insert(series_.end(), sample.begin(), sample.end());
    return;
  }
  // The correlator passes each row its older sample first, but accumulate_msd takes the newer one
  // first, so the lambda swaps them.
  common::push_sample(
      sample, ring_, multi_tau_, lags_, acc_,
      [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
        accumulate::accumulate_msd(acc_, row, c, axis, n_groups_, inv_group_count_, type_ids_, inv_type_counts_,
                                   newer, older);
      },
      w, dt_dec_);
}

ZResult<PlanOutput> MsdPlan::finalize() {
  const auto t0 = profile_.now();
  auto out = finalize_inner();
  profile_.report("msd", t0);
  return out;
}

ZResult<PlanOutput> MsdPlan::finalize_inner() {
  // In FFT mode the frame count is the number of stored samples; for example 3 groups and 90
  // floats give 10 frames.
  const std::size_t frames =
      effective_ == LagMode::Fft ? (n_groups_ == 0 ? 0 : series_.size() / (3 * n_groups_)) : frames_used_;
  // A lag needs at least two frames, so with fewer the result is empty.
  if (n_groups_ == 0 || frames < 2) return empty_series(0);
  // Lags are reported as multiples of one time step, which holds only when the kept frames are
  // evenly spaced.
  if (!clock_.uniform) return vorn_support::Err(common::uniform_spacing_error("msd", clock_));
  const double dt = clock_.lag_dt();
  if (effective_ == LagMode::Fft) {
    // The device sweep measures every pair: with a group absent from some
    // frame the host's, which leaves those pairs out, serves.
    const bool all_present = std::all_of(series_.begin(), series_.end(), [](float v) { return std::isfinite(v); });
    return gpu_ && all_present ? finalize_fft_gpu(frames, dt) : finalize_fft_cpu(frames, dt);
  }

  // stride is the number of columns per component: one per type, then the total. For example, two
  // types give stride 3, and with an axis the 5 components give 15 columns.
  const std::size_t c = cols(), w = width(), stride = type_counts_.size() + 1;
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, w, dt_dec_);
  PlanOutput::TimeSeries ts;
  ts.rows = rows.lags.size();
  ts.cols = c;
  ts.time.resize(ts.rows);
  ts.data.resize(ts.rows * c);
  for (std::size_t r = 0; r < ts.rows; ++r) {
    ts.time[r] = static_cast<float>(static_cast<double>(rows.lags[r]) * dt);
    const double* row = rows.sums.data() + r * w;
    // Each column over the pairs measured: the origins less the missing
    // weight of its type (none measured: 0).
    for (std::size_t k = 0; k < c; ++k) {
      // t is the column's position within its component, and t == stride - 1 is the total. With
      // stride 3, column 7 is component 2 at position 1, which is type 1; row[c + t] holds that
      // position's missing weight.
      const std::size_t t = k % stride;
      const double n = absent::measured(static_cast<double>(rows.counts[r]), row[c + t], pair_weight(t));
      ts.data[r * c + k] = n == 0.0 ? 0.0f : static_cast<float>(row[k] / n);
    }
  }
  return PlanOutput(std::move(ts));
}

// Host FFT over the stored series. Each group's x, y, z and optional axis projection are
// transformed and added into the type and total columns, then each reported lag is rescaled by the
// share of pairs measured.
ZResult<PlanOutput> MsdPlan::finalize_fft_cpu(std::size_t frames, double dt) {
  const std::size_t c = cols();
  const std::size_t nt = type_counts_.size();
  const std::size_t stride = nt + 1;
  // last is the index of the summed component, which comes after x, y, z and after the axis when
  // there is one.
  const std::size_t last = axis ? 4 : 3;
  std::vector<uint64_t> lags;
  // Only lags kept by the lag thinning are reported, though sums are formed for every lag.
  for (std::size_t k = 1; k < frames; ++k)
    if (common::lag_used(dt_dec_, k)) lags.push_back(k);
  // Sums per lag 1 .. frames - 1, then only the listed rows are reported.
  std::vector<double> sums((frames - 1) * c, 0.0);
  auto fft = VORN_TRY(fft::MsdFft::create(frames));
  // One series per coordinate (and the axis), transformed two at a time.
  const std::size_t n_series = axis ? 4 : 3;
  std::array<std::vector<double>, 4> x, res;
  for (std::size_t d = 0; d < n_series; ++d) {
    x[d].resize(frames);
    res[d].resize(frames - 1);
  }
  // A group absent from some frames has its sums over the pairs measured,
  // and the weight of those not measured goes to its columns' missing
  // weights: each column is then its sum over the pairs measured.
  absent::MissingPairs missing(stride, fft.spectra());
  std::vector<double> presence(frames);
  // row is the distance in floats between consecutive frames in series_.
  const std::size_t row = 3 * n_groups_;
  for (std::size_t g = 0; g < n_groups_; ++g) {
    const std::size_t t = type_ids_[g];
    // A group whose type id is not among the counted types adds only to the total.
    const double wt = t < nt ? inv_type_counts_[t] : 0.0;
    bool gaps = false;
    for (std::size_t f = 0; f < frames; ++f) {
      const float* p = series_.data() + f * row + 3 * g;
      for (std::size_t d = 0; d < 3; ++d) x[d][f] = static_cast<double>(p[d]);
      if (axis) {
        const auto& a = *axis;
        // The axis series is the dot product of the position with the axis vector as given; the
        // vector is not normalised here.
        x[3][f] = static_cast<double>(p[0]) * a[0] + static_cast<double>(p[1]) * a[1] + static_cast<double>(p[2]) * a[2];
      }
      presence[f] = absent::present(p, 3) ? 1.0 : 0.0;
      gaps = gaps || presence[f] == 0.0;
    }
    // If the group is absent from any frame, every one of its series goes through run_absent and
    // its unmeasured pairs are recorded once in missing; a group present throughout takes the
    // paired transforms instead.
    if (gaps) {
      for (std::size_t d = 0; d < n_series; ++d) fft.run_absent(x[d], presence, res[d]);
      missing.add_typed(fft.spectra(), std::span<const double>(presence), t, inv_type_counts_, inv_group_count_);
    } else {
      // x and y share one transform; z is paired with the axis series when there is one, and runs
      // alone otherwise.
      fft.run_pair(x[0], x[1], res[0], res[1]);
      if (axis) fft.run_pair(x[2], x[3], res[2], res[3]);
      else fft.run(x[2], res[2]);
    }
    // Column index: lag row k, then component comp times stride, then the type position t or the
    // total position nt.
    auto add = [&](std::size_t comp, double v, std::size_t k) {
      if (t < nt) sums[k * c + comp * stride + t] += v * wt;
      sums[k * c + comp * stride + nt] += v * inv_group_count_;
    };
    for (std::size_t k = 0; k + 1 < frames; ++k) {
      for (std::size_t d = 0; d < n_series; ++d) add(d, res[d][k], k);
      // The summed component adds the x, y and z displacements only, not the axis one.
      add(last, res[0][k] + res[1][k] + res[2][k], k);
    }
  }
  PlanOutput::TimeSeries ts;
  ts.rows = lags.size();
  ts.cols = c;
  ts.time.resize(ts.rows);
  ts.data.resize(ts.rows * c);
  // Missing weight per column and lag (zeros when no group was absent).
  std::vector<double> gone(stride * frames, 0.0);
  for (std::size_t col = 0; col < stride; ++col)
    missing.lags(fft.spectra(), col, std::span<double>(gone.data() + col * frames, frames));
  for (std::size_t r = 0; r < lags.size(); ++r) {
    ts.time[r] = static_cast<float>(static_cast<double>(lags[r]) * dt);
    // Sums are stored from lag 1 at row 0, while gone is indexed by the lag itself. For example,
    // with 10 frames, lag 3 reads sums row 2 and gone[t * frames + 3], over 7 origins.
    const std::size_t k = static_cast<std::size_t>(lags[r]) - 1;
    const double origins = static_cast<double>(frames - lags[r]);
    for (std::size_t j = 0; j < c; ++j) {
      // The sums are over all origins: scaled by the share measured (1
      // exactly when nothing was absent).
      const std::size_t t = j % stride;
      const double n = absent::measured(origins, gone[t * frames + lags[r]], pair_weight(t));
      // Dividing by n / origins turns the mean over all origins back into a mean over the measured
      // pairs; n == 0 gives 0.
      ts.data[r * c + j] = n == 0.0 ? 0.0f : static_cast<float>(sums[k * c + j] / (n / origins));
    }
  }
  return PlanOutput(std::move(ts));
}

// Device route, taken only when no stored value is absent. The kernel sums each column per frame
// lag bin and counts the pairs of each bin in n_diff.
ZResult<PlanOutput> MsdPlan::finalize_fft_gpu(std::size_t frames, double dt) {
  const std::size_t c = cols();
  const std::size_t nt = type_counts_.size();
  const auto bins = VORN_TRY(common::frame_lag_bins("msd", frames, dt, time_binning));
  std::vector<uint32_t> tids(type_ids_.begin(), type_ids_.end());
  std::vector<uint32_t> tcounts(type_counts_.begin(), type_counts_.end());
  std::optional<std::array<float, 3>> ax;
  if (axis) ax = std::array<float, 3>{static_cast<float>((*axis)[0]), static_cast<float>((*axis)[1]),
                                      static_cast<float>((*axis)[2])};
  zodi_gpu::cuda::GpuContext::LagDecimation lag_dec;
  // Without a decimation setting the kernel gets a default-constructed one.
  if (dt_decimation) lag_dec = *dt_decimation;
  const std::size_t ndframe = frames - 1;
  auto r = VORN_TRY(gpu_->ctx.msd_time_lag(series_, bins.frame_numbers, bins.eps_num, bins.eps_add, tids, tcounts,
                                           n_groups_, nt, ndframe, ax, std::nullopt, lag_dec));
  // The results are indexed by lag from 0 to ndframe, so ndframe + 1 rows of c sums are required.
  if (r.sums.size() < (ndframe + 1) * c || r.n_diff.size() < ndframe + 1)
    return vorn_support::Err(ZodiError::Mismatch("msd time-lag result size mismatch"));
  PlanOutput::TimeSeries ts;
  ts.cols = c;
  for (std::size_t k = 1; k < frames; ++k) {
    const uint32_t n = r.n_diff[k];
    if (!common::lag_used(dt_dec_, k) || n == 0) continue;  // no pair in the bin: no measurement
    ts.time.push_back(static_cast<float>(static_cast<double>(k) * dt));
    // Each column is its lag's sum divided by the n pairs counted for that lag.
    for (std::size_t j = 0; j < c; ++j) ts.data.push_back(static_cast<float>(static_cast<double>(r.sums[k * c + j]) / n));
    ++ts.rows;
  }
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::msd
