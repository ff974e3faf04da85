#pragma once
// Settings every lag-correlation plan shares: the lag algorithm, its size
// limits, frame and lag thinning, time binning, and the frame-time
// bookkeeping of the plans that report lag times.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"

namespace zodi_engine::plans::analysis::common {

enum class LagMode : uint8_t { Auto = 0, MultiTau = 1, Ring = 2, Fft = 3 };

inline constexpr std::size_t kDefaultMaxLag = 100000;
inline constexpr uint64_t kDefaultMemoryBudget = 536870912ull;
inline constexpr std::size_t kDefaultMultiTauM = 16;
inline constexpr std::size_t kDefaultMultiTauLevels = 20;
inline constexpr double kDefaultEpsNum = 1e-5;
inline constexpr double kDefaultEpsAdd = 1e-4;

struct LagSettings {
  LagMode lag_mode = LagMode::Auto;
  std::size_t max_lag = kDefaultMaxLag;
  uint64_t memory_budget_bytes = kDefaultMemoryBudget;
  std::size_t multi_tau_m = kDefaultMultiTauM;
  std::size_t multi_tau_levels = kDefaultMultiTauLevels;
};

inline std::size_t clamp_multi_tau_m(std::size_t m) { return m < 3 ? 2 : m; }
inline std::size_t clamp_multi_tau_levels(std::size_t l) { return l == 0 ? 1 : l; }

// a * b, or the largest 64-bit value when the product overflows.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// The lag settings as public fields of a plan, with the builder setters that
// clamp them (Plan derives from LagOptions<Plan>).
template <class Plan>
struct LagOptions {
  LagMode lag_mode = LagMode::Auto;
  std::size_t max_lag = kDefaultMaxLag;
  uint64_t memory_budget_bytes = kDefaultMemoryBudget;
  std::size_t multi_tau_m = kDefaultMultiTauM;
  std::size_t multi_tau_levels = kDefaultMultiTauLevels;
  std::optional<std::size_t> n_frames_hint;  // written by the run before init

  Plan with_multi_tau_m(std::size_t m) && {
    multi_tau_m = clamp_multi_tau_m(m);
    return std::move(static_cast<Plan&>(*this));
  }
  Plan with_multi_tau_levels(std::size_t l) && {
    multi_tau_levels = clamp_multi_tau_levels(l);
    return std::move(static_cast<Plan&>(*this));
  }

  // Room in `series` for the announced frames of `floats_per_frame` floats
  // each, when that fits the memory budget (the series grows past it anyway).
  void reserve_series(std::vector<float>& series, uint64_t floats_per_frame) const {
    if (!n_frames_hint) return;
    const uint64_t want = saturating_mul(*n_frames_hint, floats_per_frame);
    if (saturating_mul(want, 4) <= memory_budget_bytes) series.reserve(static_cast<std::size_t>(want));
  }
};

// Whether `slots` stored samples of `sample_floats` floats each can be
// addressed at all (the correlators size one block by the product).
inline bool correlator_fits(uint64_t slots, uint64_t sample_floats) {
  if (slots == std::numeric_limits<uint64_t>::max()) return false;
  return saturating_mul(saturating_mul(slots, sample_floats), 4) < (uint64_t{1} << 56);
}

// A multi-tau level keeps m samples: refused (parse kind, before anything is
// allocated) when one level alone needs more than the memory budget, or
// than the default budget when the given one is smaller (a small budget
// only steers "auto" away from storing the whole series).
inline zodi_core::ZStatus check_multi_tau_size(const char* plan, std::size_t m, uint64_t sample_floats,
                                               uint64_t budget) {
  const uint64_t bytes = saturating_mul(saturating_mul(clamp_multi_tau_m(m), sample_floats), 4);
  const uint64_t limit = std::max(budget, kDefaultMemoryBudget);
  if (bytes <= limit) return {};
  return vorn_support::Err(zodi_core::ZodiError::Parse(std::string(plan) + " multi_tau_m " + std::to_string(m) +
                                                       " needs more than " + std::to_string(limit) +
                                                       " bytes per correlator level (memory_budget_bytes)"));
}

// A multi-tau level stores m samples of `sample_floats` floats: refused
// (parse kind, naming the plan) before anything is allocated when one level
// alone would exceed the memory budget.
inline zodi_core::ZStatus check_multi_tau_level(const char* plan, std::size_t m, std::size_t sample_floats,
                                                uint64_t budget) {
  const uint64_t bytes = saturating_mul(saturating_mul(m, sample_floats), 4);
  if (bytes <= budget) return {};
  return vorn_support::Err(zodi_core::ZodiError::Parse(
      std::string(plan) + " multi_tau_m " + std::to_string(m) + " needs " + std::to_string(bytes) +
      " bytes per level, more than memory_budget_bytes " + std::to_string(budget)));
}

using correlators::ring::DtDecimation;

// A lag passes the optional thinning; a stride of 0 makes every lag beyond
// its cut fail.
inline bool lag_used(const std::optional<DtDecimation>& d, uint64_t lag) {
  if (!d) return true;
  if (lag > d->cut2 && (d->stride2 == 0 || lag % d->stride2 != 0)) return false;
  if (lag > d->cut1 && (d->stride1 == 0 || lag % d->stride1 != 0)) return false;
  return true;
}

// The size checks of a plan's correlator, before anything is allocated: a
// multi-tau level of `multi_tau_floats` floats per sample against the
// memory budget (check_multi_tau_size), then either correlator against what
// can be addressed (unsupported kind, naming the plan).
inline zodi_core::ZStatus check_correlator_size(const char* plan, LagMode mode, std::size_t multi_tau_m,
                                                uint64_t multi_tau_floats, std::size_t ring_lag,
                                                uint64_t ring_floats, uint64_t budget) {
  if (mode == LagMode::MultiTau) VORN_TRY(check_multi_tau_size(plan, multi_tau_m, multi_tau_floats, budget));
  if ((mode == LagMode::MultiTau && !correlator_fits(multi_tau_m, multi_tau_floats)) ||
      (mode == LagMode::Ring && !correlator_fits(ring_lag, ring_floats)))
    return vorn_support::Err(
        zodi_core::ZodiError::Unsupported(std::string(plan) + " correlator size exceeds addressable memory"));
  return {};
}

// A new multi-tau correlator over n_items samples of `dim` floats; `lags`
// gets its lag table (which grows with its levels, see push_sample) and
// `rows` `width` value-initialised entries per lag.
template <class Row>
void open_multi_tau(std::optional<correlators::multi_tau::MultiTauBuffer>& multi_tau, std::size_t n_items,
                    std::size_t dim, std::size_t m, std::size_t levels, bool no_average, std::vector<uint64_t>& lags,
                    std::vector<Row>& rows, std::size_t width = 1) {
  multi_tau.emplace(n_items, dim, m, levels, no_average);
  lags = multi_tau->lags();
  rows.assign(lags.size() * width, Row{});
}

// A new ring correlator of lags 1 .. max_lag over n_items samples of `dim`
// floats; `lags` gets those lags and `rows` `width` value-initialised
// entries per lag.
template <class Row>
void open_ring(std::optional<correlators::ring::RingBuffer>& ring, std::size_t n_items, std::size_t dim,
               std::size_t max_lag, std::vector<uint64_t>& lags, std::vector<Row>& rows, std::size_t width = 1) {
  ring.emplace(n_items, dim, max_lag);
  lags.resize(max_lag);
  for (std::size_t k = 0; k < max_lag; ++k) lags[k] = k + 1;
  rows.assign(max_lag * width, Row{});
}

// The lags a multi-tau correlator added since `lags` was taken, appended
// with `width` value-initialised entries per lag in `rows`.
template <class Row>
void grow_lag_rows(const correlators::multi_tau::MultiTauBuffer& multi_tau, std::vector<uint64_t>& lags,
                   std::vector<Row>& rows, std::size_t width = 1) {
  if (multi_tau.lags().size() <= lags.size()) return;
  lags = multi_tau.lags();
  rows.resize(lags.size() * width, Row{});
}

// One sample into whichever correlator the plan runs: accumulate(row, older,
// newer) for every pair it completes, row = lag - 1 in the ring and the
// lag-table entry in multi-tau; a lag that `thinning` skips is not
// accumulated. When multi-tau adds a level, its lags and rows (`width`
// entries per lag) are appended to `lags` and `rows` first.
template <class Row, class Accumulate>
void push_sample(std::span<const float> sample, std::optional<correlators::ring::RingBuffer>& ring,
                 std::optional<correlators::multi_tau::MultiTauBuffer>& multi_tau, std::vector<uint64_t>& lags,
                 std::vector<Row>& rows, Accumulate&& accumulate, std::size_t width = 1,
                 const std::optional<DtDecimation>& thinning = std::nullopt) {
  if (ring) {
    ring->update(sample, [&](std::size_t lag, std::span<const float> older, std::span<const float> newer) {
      if (lag_used(thinning, lag)) accumulate(lag - 1, older, newer);
    });
  } else if (multi_tau) {
    multi_tau->update_level(0, sample, [&](std::size_t e, std::span<const float> older, std::span<const float> newer) {
      grow_lag_rows(*multi_tau, lags, rows, width);
      if (lag_used(thinning, lags[e])) accumulate(e, older, newer);
    });
  }
}

// Largest lag of a ring correlator of n_items x dim floats per sample:
// max(1, min(max_lag, budget / (n_items * dim * 4))).
inline std::size_t ring_max_lag(std::size_t max_lag, uint64_t budget, std::size_t n_items, std::size_t dim) {
  const uint64_t per = saturating_mul(saturating_mul(n_items, dim), 4);
  const uint64_t by_budget = per == 0 ? std::numeric_limits<uint64_t>::max() : budget / per;
  const uint64_t l = std::min<uint64_t>(max_lag, by_budget);
  return static_cast<std::size_t>(std::max<uint64_t>(1, l));
}

// The budget rule of "auto": fft when the announced series fits the budget.
inline LagMode resolve_budget_rule(LagMode requested, std::optional<std::size_t> hint, std::size_t n_items,
                                   uint64_t budget) {
  if (requested != LagMode::Auto) return requested;
  if (hint && *hint != 0 && n_items != 0) {
    const uint64_t needed = saturating_mul(saturating_mul(*hint, n_items), 12);
    if (needed <= budget) return LagMode::Fft;
  }
  return LagMode::MultiTau;
}
inline LagMode resolve_multi_tau_rule(LagMode requested) {
  return requested == LagMode::Auto ? LagMode::MultiTau : requested;
}

// Frame thinning (start, stride): delivered frame n (1-based) is used when
// n <= start or n is a multiple of stride. A stride of 0 keeps only the
// first `start` frames.
struct FrameDecimation {
  std::size_t start = 0;
  std::size_t stride = 1;
  bool uses(uint64_t n) const noexcept { return n <= start || (stride != 0 && n % stride == 0); }
};

// Frame-time bookkeeping: the spacing of the kept frames and whether it is
// uniform. Trajectory times are single precision (XTC and TRR store them so),
// so two spacings of a uniform run differ by the rounding of the four times
// involved: a spacing departs from the first one when the difference exceeds
// max(eps_num, 1e-6) plus that rounding (2^-23 of each time's magnitude).
// The lag time step is then taken over the whole run, (last time - first
// time) / spacings, rather than from one rounded spacing.
struct FrameClock {
  static constexpr double kTimeRounding = 1.0 / 8388608.0;  // 2^-23

  uint64_t delivered = 0;
  std::optional<double> previous_time;
  std::optional<double> dt;          // the first positive spacing
  std::optional<double> span_start;  // time of the frame that opened it
  uint64_t spacings = 0;             // spacings from span_start to previous_time
  bool uniform = true;
  double departure = 0.0;            // the first spacing that departed, and its tolerance
  double departure_tolerance = 0.0;

  void reset() { *this = FrameClock{}; }
  void record(double t, double eps_num) {
    if (previous_time) {
      const double prev = *previous_time;
      const double d = t - prev;
      if (dt) {
        const double t0 = *span_start;
        const double rounding = kTimeRounding * (std::fabs(t) + std::fabs(prev) + std::fabs(t0) + std::fabs(t0 + *dt));
        const double tol = std::max(eps_num, 1e-6) + rounding;
        if (uniform && std::fabs(d - *dt) > tol) {
          uniform = false;
          departure = d;
          departure_tolerance = tol;
        }
        spacings += 1;
      } else if (d > 0.0) {
        dt = d;
        span_start = prev;
        spacings = 1;
      }
    }
    previous_time = t;
  }
  // Time between consecutive kept frames: over the whole run once a positive
  // spacing was seen, else 1.0 (frames without distinct times count as one
  // unit apart).
  double lag_dt() const {
    if (!dt || spacings == 0) return 1.0;
    const double whole = (*previous_time - *span_start) / static_cast<double>(spacings);
    return whole > 0.0 ? whole : *dt;
  }
};

// Frame and lag thinning and time binning as public fields of a plan that
// reports lag times (Plan derives from LagThinning), with the checks and
// the per-frame bookkeeping they drive.
struct LagThinning {
  std::optional<std::array<std::size_t, 2>> frame_decimation;  // (start, stride)
  std::optional<std::array<std::size_t, 4>> dt_decimation;     // (cut1, stride1, cut2, stride2)
  std::array<double, 2> time_binning{kDefaultEpsNum, kDefaultEpsAdd};

  // The thinning tests take remainders by the strides: a zero stride is
  // refused (parse kind, naming the plan).
  zodi_core::ZStatus check_thinning(const char* plan) const {
    using zodi_core::ZodiError;
    if (frame_decimation && (*frame_decimation)[1] == 0)
      return vorn_support::Err(ZodiError::Parse(std::string(plan) + " frame_decimation stride must be >= 1"));
    if (dt_decimation && ((*dt_decimation)[1] == 0 || (*dt_decimation)[3] == 0))
      return vorn_support::Err(ZodiError::Parse(std::string(plan) + " dt_decimation strides must be >= 1"));
    return {};
  }
  std::optional<DtDecimation> lag_thinning() const {
    if (!dt_decimation) return std::nullopt;
    const auto& d = *dt_decimation;
    return DtDecimation{d[0], d[1], d[2], d[3]};
  }
  // Counts frame f of the chunk as delivered on `clock`; when the frame
  // thinning keeps it, records its time (its delivery index when the chunk
  // carries no times) and returns true.
  bool keep_frame(FrameClock& clock, const zodi_core::FrameChunk& chunk, std::size_t f) const {
    const uint64_t before = clock.delivered;
    clock.delivered += 1;
    if (frame_decimation) {
      const FrameDecimation fd{(*frame_decimation)[0], (*frame_decimation)[1]};
      if (!fd.uses(clock.delivered)) return false;
    }
    const auto t = chunk.frame_time(f);
    clock.record(t ? static_cast<double>(*t) : static_cast<double>(before), time_binning[0]);
    return true;
  }
};

// The error of a plan that reports lag times over frames that are not evenly
// spaced; `plan` is the plan's short name.
inline zodi_core::ZodiError uniform_spacing_error(const char* plan, const FrameClock& clock) {
  char tail[224];
  std::snprintf(tail, sizeof tail,
                ": a spacing of %.9g ps differs from %.9g ps by more than %.3g ps (time_binning's first value, "
                "1e-5 ps by default, plus the rounding of single-precision times)",
                clock.departure, clock.dt.value_or(0.0), clock.departure_tolerance);
  return zodi_core::ZodiError::Mismatch(std::string(plan) + " requires uniform frame spacing for lag-time output" +
                                        tail);
}

// Time bins for the GPU time-lag sweeps, which put a pair (i, j) into bin
// floor((t_j - t_i + eps_num) / (t_1 - t_0) + eps_add). The kept frames are
// evenly spaced (checked as they arrived), so the sweeps are given frame
// numbers, exact integers in float, and the time tolerance in units of dt: a
// pair lands in the bin of its frame lag however far into the run it lies,
// where float times i * dt would drift by more than the tolerance. The host
// scales lag k to the time k * dt. Refused (unsupported kind, naming the plan)
// past 2^24 frames, where float frame numbers stop being exact.
struct FrameLagBins {
  std::vector<float> frame_numbers;
  float eps_num = 0.0f;
  float eps_add = 0.0f;
};
inline zodi_core::ZResult<FrameLagBins> frame_lag_bins(const char* plan, std::size_t frames, double dt,
                                                       const std::array<double, 2>& time_binning) {
  constexpr std::size_t kExactFrames = std::size_t{1} << 24;
  if (frames > kExactFrames)
    return vorn_support::Err(zodi_core::ZodiError::Unsupported(
        std::string(plan) + " on the GPU bins at most " + std::to_string(kExactFrames) + " frames, the run has " +
        std::to_string(frames)));
  FrameLagBins b;
  b.frame_numbers.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) b.frame_numbers[i] = static_cast<float>(i);
  b.eps_num = static_cast<float>(dt > 0.0 ? time_binning[0] / dt : time_binning[0]);
  b.eps_add = static_cast<float>(time_binning[1]);
  return b;
}

// Ring and multi-tau results: one row per lag that holds a measurement. A
// lag no pair reached (a ring longer than the run, a multi-tau level not
// yet filled) or one the lag thinning skips is left out: a row of zeros
// there would read as a measured value. Ring counts are indexed by lag,
// multi-tau counts by lag-table entry.
struct LagRows {
  std::vector<uint64_t> lags;
  std::vector<double> sums;  // cols per row
  std::vector<uint64_t> counts;
};

inline LagRows measured_rows(std::span<const uint64_t> lags, std::span<const double> acc, std::size_t cols,
                             std::span<const uint64_t> counts, bool counts_by_lag,
                             const std::optional<DtDecimation>& dec) {
  LagRows out;
  for (std::size_t r = 0; r < lags.size(); ++r) {
    const std::size_t ci = counts_by_lag ? static_cast<std::size_t>(lags[r]) : r;
    const uint64_t n = ci < counts.size() ? counts[ci] : 0;
    if (n == 0 || !lag_used(dec, lags[r]) || (r + 1) * cols > acc.size()) continue;
    out.lags.push_back(lags[r]);
    out.counts.push_back(n);
    out.sums.insert(out.sums.end(), acc.begin() + static_cast<std::ptrdiff_t>(r * cols),
                    acc.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
  }
  return out;
}

// The same for the correlator a plan ran: the ring's counts when it has one,
// else the multi-tau correlator's.
inline LagRows measured_rows(const std::optional<correlators::ring::RingBuffer>& ring,
                             const std::optional<correlators::multi_tau::MultiTauBuffer>& multi_tau,
                             std::span<const uint64_t> lags, std::span<const double> acc, std::size_t cols,
                             const std::optional<DtDecimation>& dec = std::nullopt) {
  const bool by_lag = ring.has_value();
  return measured_rows(lags, acc, cols, by_lag ? ring->counts() : multi_tau->counts(), by_lag, dec);
}

}  // namespace zodi_engine::plans::analysis::common
