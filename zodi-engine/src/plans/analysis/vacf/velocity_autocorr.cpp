#include "zodi-engine/src/plans/analysis/vacf/velocity_autocorr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

namespace zodi_engine::plans::analysis::velocity_autocorr {

using zodi_core::ZodiError;

namespace {

// Single-precision products summed in 64 bits, in four running sums so
// that the additions do not wait on each other.
double dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s0 += static_cast<double>(a[j] * b[j]);
    s1 += static_cast<double>(a[j + 1] * b[j + 1]);
    s2 += static_cast<double>(a[j + 2] * b[j + 2]);
    s3 += static_cast<double>(a[j + 3] * b[j + 3]);
  }
  for (; j < n; ++j) s0 += static_cast<double>(a[j] * b[j]);
  return (s0 + s1) + (s2 + s3);
}

constexpr float kAbsent = std::numeric_limits<float>::quiet_NaN();

// Sums by lag over `stored` samples of `len` floats (sample(i) the i-th,
// oldest first): sums[k] the dot products of every pair k apart, from one
// summed power spectrum of all components, and missing[k] the atom pairs k
// apart not measured (an atom's velocity absent, not a number, at either
// end; it enters the transforms as zeros). Both hold `stored` values.
// `any_absent` false says every velocity is present: missing stays 0
// without looking.
template <class Sample>
void lag_sums(spectra::RealSpectra& fft, std::size_t stored, std::size_t len, Sample&& sample, bool any_absent,
              std::vector<double>& sums, std::vector<double>& missing) {
  std::vector<double> power(fft.bins(), 0.0);
  std::vector<float> a(stored), b(stored);
  auto value = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (std::size_t c = 0; c < len; c += 2) {
    for (std::size_t i = 0; i < stored; ++i) {
      const auto s = sample(i);
      a[i] = value(s[c]);
      b[i] = c + 1 < len ? value(s[c + 1]) : 0.0f;
    }
    fft.add_power_pair(a, b, 1.0, power, 1.0, power);
  }
  sums.assign(stored, 0.0);
  fft.autocorr_pair(power, {}, sums, {});
  missing.assign(stored, 0.0);
  if (!any_absent) return;
  absent::MissingPairs gaps(1, fft);
  const std::size_t column = 0;
  const double weight = 1.0;
  for (std::size_t j = 0; j < len; j += 3) {
    bool any = false;
    for (std::size_t i = 0; i < stored; ++i) {
      a[i] = std::isfinite(sample(i)[j]) ? 1.0f : 0.0f;
      any = any || a[i] == 0.0f;
    }
    if (any) gaps.add(fft, std::span<const float>(a), std::span<const std::size_t>(&column, 1),
                      std::span<const double>(&weight, 1));
  }
  gaps.lags(fft, 0, missing);
  // Whole pairs of atoms: the summed autocorrelations are integers.
  for (double& m : missing) m = std::round(m);
}

}  // namespace

ZStatus VelocityAutoCorrPlan::init(const System& system, const Device& device) {
  n_ = selection.size();
  for (const uint32_t i : selection.span())
    if (i >= system.n_atoms())
      return vorn_support::Err(ZodiError::InvalidSelection("selection index " + std::to_string(i) +
                                                           " out of bounds for system with " +
                                                           std::to_string(system.n_atoms()) + " atoms"));
  sample_.assign(3 * n_, 0.0f);
  prev_pos_.assign(n_, {0.0f, 0.0f, 0.0f});
  have_prev_ = false;
  prev_time_.reset();
  sum_sq_ = 0.0;
  n_samples_ = 0;
  absent_ = 0;
  lags_.clear();
  acc_.clear();
  series_.clear();
  multi_tau_.reset();
  ring_.reset();
  effective_ = lag_mode;
  if (n_ > 0) {
    effective_ = common::resolve_multi_tau_rule(lag_mode);
    const std::size_t ring_lag = common::ring_max_lag(max_lag, memory_budget_bytes, n_, 3);
    VORN_TRY(common::check_correlator_size("velocity autocorr", effective_, multi_tau_m, 3 * n_, ring_lag, 3 * n_,
                                           memory_budget_bytes));
    if (effective_ == LagMode::MultiTau) {
      common::open_multi_tau(multi_tau_, n_, 3, multi_tau_m, multi_tau_levels, false, lags_, acc_, 2);
    } else if (effective_ == LagMode::Ring) {
      common::open_ring(ring_, n_, 3, ring_lag, lags_, acc_, 2);
    } else {
      reserve_series(series_, 3 * n_);
    }
  }
  gpu_.reset();
  if (const auto* ctx = device.cuda_context()) gpu_ = *ctx;
  // Say so before any frame is read rather than after the whole trajectory.
  if (n_ > 0 && effective_ == LagMode::Fft && !gpu_)
    return vorn_support::Err(ZodiError::Unsupported("velocity autocorr fft requires cuda"));
  // No atom opens no ring: there is nothing to defer.
  ring_deferred_ = ring_.has_value();
  return {};
}

ZStatus VelocityAutoCorrPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (n_ == 0 || chunk.n_frames == 0) return {};
  const auto sel = selection.span();
  for (const uint32_t i : sel)
    if (i >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " +
                                                   std::to_string(chunk.n_atoms) + " atoms"));
  const double f = time_scale;
  for (std::size_t fr = 0; fr < chunk.n_frames; ++fr) {
    const auto t = chunk.frame_time(fr);
    double dt = f;
    if (t && prev_time_ && static_cast<double>(*t) > *prev_time_) dt = (static_cast<double>(*t) - *prev_time_) * f;
    if (dt == 0.0 || !std::isfinite(dt)) dt = f;
    const float dtf = static_cast<float>(dt);
    const auto* base = chunk.coords.data() + fr * chunk.n_atoms;
    const bool made = have_prev_;
    // Displacements between consecutive frames are taken at their minimum
    // image in this frame's cell: an atom that crosses a face moved a
    // short way, not across the box. An atom not finite in either frame
    // has no velocity in this one: it is absent from the sample.
    const auto image = zodi_core::neighbors::FrameImage::or_none(chunk.frame_cell(fr));
    for (std::size_t j = 0; j < n_; ++j) {
      const auto& p = base[sel[j]];
      if (made) {
        const auto& q = prev_pos_[j];
        if (!(absent::present(p) && absent::present(q))) {
          for (int k = 0; k < 3; ++k) sample_[3 * j + k] = kAbsent;
        } else if (image.is_none()) {
          for (int k = 0; k < 3; ++k) sample_[3 * j + k] = (p[k] - prev_pos_[j][k]) / dtf;
        } else {
          double d[3];
          for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(p[k] - prev_pos_[j][k]);
          image.apply(d);
          for (int k = 0; k < 3; ++k) sample_[3 * j + k] = static_cast<float>(d[k]) / dtf;
        }
      }
      prev_pos_[j] = {p[0], p[1], p[2]};
    }
    have_prev_ = true;
    if (t) prev_time_ = static_cast<double>(*t);
    if (made) {
      double s = 0.0;
      for (const float v : sample_) s += static_cast<double>(v) * static_cast<double>(v);
      if (!std::isfinite(s)) {
        // Some velocity absent: the sum over those present.
        s = 0.0;
        for (std::size_t j = 0; j < n_; ++j) {
          if (!absent::present(&sample_[3 * j], 3)) {
            ++absent_;
            continue;
          }
          for (int k = 0; k < 3; ++k) s += static_cast<double>(sample_[3 * j + k]) * sample_[3 * j + k];
        }
      }
      sum_sq_ += s;
      n_samples_ += 1;
      push_sample();
    }
  }
  return {};
}

void VelocityAutoCorrPlan::push_sample() {
  const std::span<const float> sample(sample_);
  if (effective_ != LagMode::Ring && effective_ != LagMode::MultiTau) {
    series_.insert(series_.end(), sample.begin(), sample.end());
    return;
  }
  // Until the ring is full no sample has been dropped: the pairs wait and
  // are summed all at once by transforms (flush_ring). From the first
  // overwrite on, each push adds its pairs directly.
  if (ring_deferred_ && ring_->n_pushed() == ring_->max_lag() + 1) flush_ring();
  if (ring_deferred_) {
    ring_->push(sample);
    return;
  }
  common::push_sample(
      sample, ring_, multi_tau_, lags_, acc_,
      [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
        accumulate(row, older, newer);
      },
      2);
}

void VelocityAutoCorrPlan::accumulate(std::size_t row, std::span<const float> older, std::span<const float> newer) {
  const double d = dot(newer, older);
  if (std::isfinite(d)) {
    acc_[2 * row] += d;
    return;
  }
  // Some atom absent at either end: the atoms present at both, and a count
  // of those not.
  double s = 0.0;
  for (std::size_t j = 0; j < n_; ++j) {
    const float* a = newer.data() + 3 * j;
    const float* b = older.data() + 3 * j;
    if (!(absent::present(a, 3) && absent::present(b, 3))) {
      acc_[2 * row + 1] += 1.0;
      continue;
    }
    for (int k = 0; k < 3; ++k) s += static_cast<double>(a[k] * b[k]);
  }
  acc_[2 * row] += s;
}

void VelocityAutoCorrPlan::flush_ring() {
  ring_deferred_ = false;
  const std::size_t stored = static_cast<std::size_t>(std::min<uint64_t>(ring_->n_pushed(), ring_->max_lag() + 1));
  if (stored < 2) return;
  // Every pair among the stored samples, by lag: the sum over components of
  // each component's raw autocorrelation, from one summed power spectrum.
  auto fft = spectra::RealSpectra::create(stored);
  if (!fft) {
    // Too long for one transform: pair the stored samples directly.
    for (std::size_t j = 1; j < stored; ++j)
      for (std::size_t lag = 1; lag <= j; ++lag) {
        accumulate(lag - 1, ring_->older(stored - 1 - j), ring_->older(stored - 1 - j + lag));
        ring_->count_pair(lag);
      }
    return;
  }
  std::vector<double> sums, missing;
  // absent_ counts every velocity not finite so far, those stored included.
  lag_sums(*fft, stored, ring_->sample_len(), [&](std::size_t i) { return ring_->older(stored - 1 - i); },
           absent_ != 0, sums, missing);
  for (std::size_t lag = 1; lag < stored && lag <= lags_.size(); ++lag) {
    acc_[2 * (lag - 1)] += sums[lag];
    acc_[2 * (lag - 1) + 1] += missing[lag];
    ring_->count_pairs(lag, stored - lag);
  }
}

ZResult<PlanOutput> VelocityAutoCorrPlan::finalize() {
  if (effective_ == LagMode::Ring && ring_deferred_) flush_ring();
  PlanOutput::TimeSeries ts;
  ts.cols = 1;
  if (n_ == 0) return PlanOutput(std::move(ts));
  const double nd = static_cast<double>(n_);
  // A(0) over the atom velocities present.
  double a0 = n_samples_ == 0 ? 0.0 : sum_sq_ / static_cast<double>(n_samples_) / nd;
  if (absent_ != 0) {
    const double present = static_cast<double>(n_samples_) * nd - static_cast<double>(absent_);
    a0 = present > 0.0 ? sum_sq_ / present : 0.0;
  }
  const double norm = normalize && a0 > 0.0 ? a0 : 1.0;
  auto zero_row = [&] {
    if (!include_zero) return;
    ts.time.push_back(0.0f);
    ts.data.push_back(static_cast<float>(a0 / norm));
  };
  // A lag's mean over the atom pairs measured (none: 0).
  auto push_row = [&](uint64_t lag, double sum, double origins, double missing) {
    const double pairs = absent::measured(origins * nd, missing, 1.0);
    ts.time.push_back(static_cast<float>(lag));
    ts.data.push_back(pairs == 0.0 ? 0.0f : static_cast<float>(sum / pairs / norm));
  };
  if (effective_ == LagMode::Fft) {
    const std::size_t frames = series_.size() / (3 * n_);
    if (frames <= 1) return PlanOutput(std::move(ts));
    if (!gpu_) return vorn_support::Err(ZodiError::Unsupported("velocity autocorr fft requires cuda"));
    zero_row();
    if (absent_ != 0) {
      // The device sweep measures every pair: with an atom absent from some
      // sample the host's transforms, which leave those pairs out, serve.
      auto fft = VORN_TRY(spectra::RealSpectra::create(frames));
      std::vector<double> sums, missing;
      const std::size_t len = 3 * n_;
      lag_sums(fft, frames, len, [&](std::size_t i) { return std::span<const float>(series_).subspan(i * len, len); },
               true, sums, missing);
      for (std::size_t k = 1; k < frames; ++k) push_row(k, sums[k], static_cast<double>(frames - k), missing[k]);
      ts.rows = ts.time.size();
      return PlanOutput(std::move(ts));
    }
    auto r = VORN_TRY(gpu_->timecorr_series_lag(series_, series_, frames, n_, frames - 1));
    for (std::size_t k = 1; k < frames; ++k) {
      const uint32_t c = k < r.n_diff.size() ? r.n_diff[k] : 0;
      if (c == 0) continue;  // no pair at this lag: no measurement
      const double s = k < r.sums.size() ? static_cast<double>(r.sums[k]) : 0.0;
      ts.time.push_back(static_cast<float>(k));
      ts.data.push_back(static_cast<float>(s / (static_cast<double>(c) * nd) / norm));
    }
    ts.rows = ts.time.size();
    return PlanOutput(std::move(ts));
  }
  zero_row();
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, 2);
  for (std::size_t r = 0; r < rows.lags.size(); ++r)
    push_row(rows.lags[r], rows.sums[2 * r], static_cast<double>(rows.counts[r]), rows.sums[2 * r + 1]);
  ts.rows = ts.time.size();
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::velocity_autocorr
