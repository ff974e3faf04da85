// Whole-series correlators: mean-square displacement, rotational
// autocorrelation, cross-correlation, time correlation of series,
// conductivity and ion-pair persistence, each over all frame pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/cell_reach.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::i32;
using frame::kBlock;
using frame::read_all;
using frame::kI32Limit;

namespace {

// The eight decimation parameters as the kernels take them.
struct Decimation {
  int frame_start = 0, frame_stride = 1, frame_enabled = 0;
  int cut1 = 0, stride1 = 1, cut2 = 0, stride2 = 1, dt_enabled = 0;
};

ZResult<Decimation> decimation(const GpuContext::FrameDecimation& fd, const GpuContext::LagDecimation& ld) {
  Decimation d;
  if (fd) {
    if ((*fd)[1] == 0) return zodi_core::Err(ZodiError::Mismatch("decimation stride must be at least 1"));
    d.frame_start = i32((*fd)[0]), d.frame_stride = i32((*fd)[1]), d.frame_enabled = 1;
  }
  if (ld) {
    if ((*ld)[1] == 0 || (*ld)[3] == 0)
      return zodi_core::Err(ZodiError::Mismatch("decimation stride must be at least 1"));
    d.cut1 = i32((*ld)[0]), d.stride1 = i32((*ld)[1]), d.cut2 = i32((*ld)[2]), d.stride2 = i32((*ld)[3]);
    d.dt_enabled = 1;
  }
  if (d.frame_stride <= 0 || d.stride1 <= 0 || d.stride2 <= 0)
    return zodi_core::Err(ZodiError::Mismatch("decimation stride must be at least 1"));
  return d;
}

// Series of three floats per (frame, item), and the group type lists.
ZStatus check_series(std::size_t len, std::size_t n_frames, std::size_t n_items, const char* text) {
  // Saturating: an overflowing product always fails. The kernels index
  // windows of the series in 32 bits, so one frame must fit that range.
  const std::uint64_t need = static_cast<std::uint64_t>(n_frames) * n_items;
  if (n_items != 0 && need / n_items != n_frames) return zodi_core::Err(ZodiError::Mismatch(text));
  if (n_items > kI32Limit / 3 || need > (std::uint64_t{1} << 62) || len < 3 * need)
    return zodi_core::Err(ZodiError::Mismatch(text));
  return {};
}

ZStatus check_types(std::span<const std::uint32_t> type_ids, std::span<const std::uint32_t> type_counts,
                    std::size_t n_groups, std::size_t n_types) {
  if (type_ids.size() < n_groups || type_counts.size() < n_types)
    return zodi_core::Err(ZodiError::Mismatch("group type buffer mismatch"));
  for (std::size_t g = 0; g < n_groups; ++g)
    if (type_ids[g] >= n_types) return zodi_core::Err(ZodiError::Mismatch("group type out of range"));
  return {};
}

ZStatus check_lag_grid(std::size_t n_frames, std::size_t ndframe, std::size_t per_bin) {
  VORN_TRY(frame::check_output(per_bin, ndframe + 1));
  if (n_frames > kI32Limit) return zodi_core::Err(ZodiError::Mismatch("n_frames exceeds i32 range"));
  return {};
}

// ---- the frame-pair sweep -------------------------------------------------
//
// The kernels sum frame pairs per lag bin, one partial slot per block (see
// the kernel program). The host runs them over windows of the series that
// fit the device's memory (origins from one window, later frames from the
// same or a later one), over runs of later frames whose times are monotone,
// over slabs of bins (grid y) and of types (grid z) within the grid's limits
// and a bounded work per launch, and adds every partial in double precision
// in a fixed order.

constexpr std::size_t kTile = kBlock;                                // origins per block
constexpr std::uint64_t kPartialBytesPerLaunch = std::uint64_t{64} << 20;

struct Sweep {
  std::size_t n_frames = 0, ndframe = 0;
  bool time_binned = true;  // bins from the times; else frame lags
  std::span<const float> times;
  float dt0 = 1.0f, eps_num = 0.0f, eps_add = 0.0f;
  std::size_t n_z = 1;            // types or type pairs (grid z)
  std::size_t n_vals = 1;         // sums per block
  std::size_t frame_bytes = 0;    // device bytes of one frame of the uploaded series
  std::size_t frame_span = 0;     // elements of one frame in the kernels' 32-bit indices
  std::uint64_t pair_work = 1;    // inner steps per frame pair, all of grid z together
  bool count_pairs = true;
};

struct LagLaunch {
  std::size_t frame_a = 0, n_a = 0, frame_b = 0, j_lo = 0, j_hi = 0, bin0 = 0, n_bins = 0, z0 = 0, n_z = 0;
  Dim3 grid;
  DevPtr partial = 0, pairs = 0;
};

// Runs [first, end) of frames over which the times run monotonically in the
// direction of dt0; a time that is not a number stands alone.
std::vector<std::pair<std::size_t, std::size_t>> monotone_runs(std::span<const float> times, float dt0) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t start = 0;
  for (std::size_t j = 1; j < times.size(); ++j) {
    const bool on = dt0 > 0.0f ? times[j] >= times[j - 1] : times[j] <= times[j - 1];
    if (!on) {
      runs.emplace_back(start, j);
      start = j;
    }
  }
  runs.emplace_back(start, times.size());
  return runs;
}

// The bin value of a pair, computed as the kernels compute it (single
// precision, no contraction).
double bin_estimate(const Sweep& w, std::size_t i, std::size_t j) {
  const float dt = w.times[j] - w.times[i];
  return static_cast<double>(std::floor((dt + w.eps_num) / w.dt0 + w.eps_add));
}

// Window: `upload(first, count)` gives the device series of frames
// [first, first + count); `launch(window_a, window_b, geometry)` launches.
template <class Upload, class Launch>
ZStatus sweep_pairs(const GpuContextInner& c, const Sweep& w, std::vector<double>& sums,
                    std::vector<std::uint64_t>& pairs, Upload&& upload, Launch&& launch) {
  const std::size_t F = w.n_frames;
  sums.assign((w.ndframe + 1) * w.n_z * w.n_vals, 0.0);
  pairs.assign(w.ndframe + 1, 0);
  // Window length: two windows within half the free memory and the 32-bit indices.
  std::uint64_t win = F;
  if (w.frame_span > 0) win = std::min<std::uint64_t>(win, kI32Limit / w.frame_span);
  if (w.frame_bytes > 0 && F > 1) {
    const std::size_t free_bytes = VORN_TRY(detail::free_device_memory(c));
    win = std::min<std::uint64_t>(win, free_bytes / 4 / w.frame_bytes);
  }
  win = std::max<std::uint64_t>(win, 1);
  const auto runs = w.time_binned ? monotone_runs(w.times, w.dt0)
                                  : std::vector<std::pair<std::size_t, std::size_t>>{{0, F}};
  // No pair's bin exceeds the one of the widest time span.
  std::size_t top_bin = w.ndframe;
  if (w.time_binned) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (float t : w.times)
      if (std::isfinite(t)) lo = std::min(lo, t), hi = std::max(hi, t);
    const double widest =
        std::floor((static_cast<double>(hi) - lo + std::fabs(w.eps_num)) / std::fabs(w.dt0) + w.eps_add) + 2.0;
    if (hi >= lo && std::isfinite(widest) && widest >= 0.0 && widest < static_cast<double>(top_bin))
      top_bin = static_cast<std::size_t>(widest);
  }
  for (std::size_t a0 = 0; a0 + 1 < F; a0 += win) {
    const std::size_t na = std::min<std::size_t>(win, F - a0);
    auto window_a = VORN_TRY(upload(a0, na));
    for (std::size_t b0 = a0; b0 < F; b0 += win) {
      const std::size_t nb = std::min<std::size_t>(win, F - b0);
      std::optional<decltype(window_a)> own_b;
      if (b0 != a0) own_b.emplace(VORN_TRY(upload(b0, nb)));
      const auto& window_b = own_b ? *own_b : window_a;
      for (const auto& [run_first, run_end] : runs) {
        const std::size_t j_lo = std::max({run_first, b0, a0 + 1});
        const std::size_t j_hi = std::min(run_end, b0 + nb);
        if (j_lo >= j_hi) continue;
        // Bins the pairs of this piece can reach.
        std::size_t bmin = 1, bmax = top_bin;
        if (!w.time_binned) {
          bmin = std::max<std::size_t>(bmin, j_lo > a0 + na - 1 ? j_lo - (a0 + na - 1) : 1);
          bmax = std::min<std::size_t>(bmax, j_hi - 1 - a0);
        } else if (runs.size() == 1) {
          const double top = bin_estimate(w, a0, j_hi - 1) + 1.0;
          if (std::isfinite(top)) bmax = static_cast<std::size_t>(std::clamp(top, 0.0, static_cast<double>(bmax)));
          if (j_lo > a0 + na - 1) {
            const double bottom = bin_estimate(w, a0 + na - 1, j_lo) - 1.0;
            if (std::isfinite(bottom))
              bmin = std::max<std::size_t>(bmin, static_cast<std::size_t>(std::clamp(bottom, 0.0, 1e18)));
          }
        }
        if (bmin > bmax) continue;
        const std::size_t tiles = (na + kTile - 1) / kTile;
        for (std::size_t z0 = 0; z0 < w.n_z; z0 += c.limits().grid_z) {
          const std::size_t nz = std::min<std::size_t>(c.limits().grid_z, w.n_z - z0);
          // Bins per launch: the grid, the partials' memory and the work.
          std::uint64_t per = c.limits().grid_y;
          per = std::min<std::uint64_t>(per, kPartialBytesPerLaunch / (4 * tiles * (nz * w.n_vals + 1)));
          per = std::min<std::uint64_t>(per, c.limits().work_per_launch / std::max<std::uint64_t>(1, na * w.pair_work));
          per = std::max<std::uint64_t>(per, 1);
          for (std::size_t bin0 = bmin; bin0 <= bmax; bin0 += per) {
            const std::size_t n_bins = std::min<std::size_t>(per, bmax - bin0 + 1);
            auto partial = VORN_TRY(device_alloc_zeroed<float>(c, nz * n_bins * tiles * w.n_vals));
            auto partial_pairs = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_bins * tiles));
            LagLaunch l;
            l.frame_a = a0, l.n_a = na, l.frame_b = b0, l.j_lo = j_lo, l.j_hi = j_hi;
            l.bin0 = bin0, l.n_bins = n_bins, l.z0 = z0, l.n_z = nz;
            l.grid = Dim3{static_cast<unsigned>(tiles), static_cast<unsigned>(n_bins), static_cast<unsigned>(nz)};
            l.partial = partial.device_ptr(), l.pairs = partial_pairs.device_ptr();
            VORN_TRY(launch(window_a, window_b, l));
            const auto got = VORN_TRY(read_all(c, partial));
            for (std::size_t z = 0; z < nz; ++z)
              for (std::size_t y = 0; y < n_bins; ++y)
                for (std::size_t x = 0; x < tiles; ++x)
                  for (std::size_t v = 0; v < w.n_vals; ++v)
                    sums[((bin0 + y) * w.n_z + z0 + z) * w.n_vals + v] +=
                        got[((z * n_bins + y) * tiles + x) * w.n_vals + v];
            if (w.count_pairs && z0 == 0) {
              const auto got_pairs = VORN_TRY(read_all(c, partial_pairs));
              for (std::size_t y = 0; y < n_bins; ++y)
                for (std::size_t x = 0; x < tiles; ++x) pairs[bin0 + y] += got_pairs[y * tiles + x];
            }
          }
        }
      }
    }
  }
  return {};
}

std::vector<std::uint32_t> pair_counts(const std::vector<std::uint64_t>& pairs) {
  std::vector<std::uint32_t> out(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k)
    out[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(pairs[k], 0xffffffffu));
  return out;
}

// Groups listed by type: group positions sorted by type, and where each
// type's list starts (n_types + 1 offsets).
struct TypeLists {
  std::vector<std::uint32_t> groups, offsets;
};

TypeLists type_lists(std::span<const std::uint32_t> type_ids, std::size_t n_groups, std::size_t n_types) {
  TypeLists l;
  l.offsets.assign(n_types + 1, 0);
  for (std::size_t g = 0; g < n_groups; ++g) ++l.offsets[type_ids[g] + 1];
  for (std::size_t t = 0; t < n_types; ++t) l.offsets[t + 1] += l.offsets[t];
  l.groups.assign(n_groups, 0);
  std::vector<std::uint32_t> fill(l.offsets.begin(), l.offsets.end() - 1);
  for (std::size_t g = 0; g < n_groups; ++g) l.groups[fill[type_ids[g]]++] = static_cast<std::uint32_t>(g);
  return l;
}

// The time-binned sweep of a per-group series (three floats per group per
// frame), by group type on grid z.
struct GroupSeries {
  std::span<const float> series;
  std::size_t n_groups = 0, n_types = 0;
};

Sweep group_sweep(const GroupSeries& g, std::span<const float> times, float dt0, float eps_num, float eps_add,
                  std::size_t ndframe, std::size_t n_vals) {
  Sweep w;
  w.n_frames = times.size();
  w.ndframe = ndframe;
  w.times = times;
  w.dt0 = dt0, w.eps_num = eps_num, w.eps_add = eps_add;
  w.n_z = g.n_types;
  w.n_vals = n_vals;
  w.frame_bytes = 3 * g.n_groups * sizeof(float);
  w.frame_span = 3 * g.n_groups;
  w.pair_work = std::max<std::size_t>(g.n_groups, 1);
  return w;
}

// Per-type weights of the kernels' raw sums: 1 / count (0 for an empty
// type), and 1 / n_groups for the all-groups column.
double type_weight(std::span<const std::uint32_t> type_counts, std::size_t t) {
  return type_counts[t] == 0 ? 0.0 : 1.0 / static_cast<double>(type_counts[t]);
}

ZStatus check_group_count(std::size_t n_groups) {
  // The kernels number a block's (origin, group) items in 32 bits.
  if (n_groups > kI32Limit / kTile) return zodi_core::Err(ZodiError::Mismatch("n_groups exceeds i32 range"));
  return {};
}

}  // namespace

ZResult<MsdTimeLag> GpuContext::msd_time_lag(std::span<const float> com, std::span<const float> times, float eps_num,
                                             float eps_add, std::span<const std::uint32_t> type_ids,
                                             std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                             std::size_t n_types, std::size_t ndframe,
                                             std::optional<std::array<float, 3>> axis,
                                             FrameDecimation frame_decimation, LagDecimation lag_decimation) const {
  if (times.size() < 2 || n_groups == 0 || ndframe == 0) return MsdTimeLag{};
  const std::size_t n_frames = times.size();
  const std::size_t nc = axis ? 5 : 4;
  VORN_TRY(check_series(com.size(), n_frames, n_groups, "com buffer length mismatch"));
  VORN_TRY(check_types(type_ids, type_counts, n_groups, n_types));
  VORN_TRY(check_lag_grid(n_frames, ndframe, nc * (n_types + 1)));
  VORN_TRY(check_group_count(n_groups));
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  const float dt0 = times[1] - times[0];
  MsdTimeLag r;
  r.sums.assign((ndframe + 1) * nc * (n_types + 1), 0.0f);
  r.n_diff.assign(ndframe + 1, 0u);
  if (!(dt0 != 0.0f)) return r;  // no pair reaches a bin
  const TypeLists lists = type_lists(type_ids, n_groups, n_types);
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  auto d_groups = VORN_TRY(device_upload<std::uint32_t>(c, lists.groups));
  auto d_offsets = VORN_TRY(device_upload<std::uint32_t>(c, lists.offsets));
  const std::array<float, 3> ax = axis.value_or(std::array<float, 3>{0.0f, 0.0f, 0.0f});
  const GroupSeries gs{com, n_groups, n_types};
  const Sweep w = group_sweep(gs, times, dt0, eps_num, eps_add, ndframe, nc);
  std::vector<double> sums;
  std::vector<std::uint64_t> pairs;
  VORN_TRY(sweep_pairs(
      c, w, sums, pairs,
      [&](std::size_t first, std::size_t count) {
        return device_upload<float>(c, com.subspan(3 * n_groups * first, 3 * n_groups * count));
      },
      [&](const DeviceArray<float>& a, const DeviceArray<float>& b, const LagLaunch& l) -> ZStatus {
        return frame::launch(c, Slot::msd_time_lag, l.grid, Dim3{kBlock, 1, 1}, (nc + 2) * kBlock * 4,
                             a.device_ptr(), b.device_ptr(), d_times.device_ptr(), d_groups.device_ptr(),
                             d_offsets.device_ptr(), i32(n_groups), i32(l.z0), i32(l.frame_a), i32(l.n_a),
                             i32(l.frame_b), i32(l.j_lo), i32(l.j_hi), i32(l.bin0), dt0, eps_num, eps_add,
                             d.frame_start, d.frame_stride, d.frame_enabled, d.cut1, d.stride1, d.cut2, d.stride2,
                             d.dt_enabled, axis ? 1 : 0, ax[0], ax[1], ax[2], l.partial, l.pairs);
      }));
  const std::size_t cols = n_types + 1;
  for (std::size_t bin = 0; bin <= ndframe; ++bin)
    for (std::size_t k = 0; k < nc; ++k) {
      double all = 0.0;
      for (std::size_t t = 0; t < n_types; ++t) {
        const double raw = sums[(bin * n_types + t) * nc + k];
        all += raw;
        r.sums[(bin * nc + k) * cols + t] = static_cast<float>(raw * type_weight(type_counts, t));
      }
      r.sums[(bin * nc + k) * cols + n_types] = static_cast<float>(all / static_cast<double>(n_groups));
    }
  r.n_diff = pair_counts(pairs);
  return r;
}

ZResult<RotacfTimeLag> GpuContext::rotacf_time_lag(std::span<const float> orient, std::span<const float> times,
                                                   float eps_num, float eps_add,
                                                   std::span<const std::uint32_t> type_ids,
                                                   std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                                   std::size_t n_types, std::size_t ndframe,
                                                   FrameDecimation frame_decimation,
                                                   LagDecimation lag_decimation) const {
  if (times.size() < 2 || n_groups == 0 || ndframe == 0) return RotacfTimeLag{};
  const std::size_t n_frames = times.size();
  VORN_TRY(check_series(orient.size(), n_frames, n_groups, "orientation buffer length mismatch"));
  VORN_TRY(check_types(type_ids, type_counts, n_groups, n_types));
  VORN_TRY(check_lag_grid(n_frames, ndframe, n_types + 1));
  VORN_TRY(check_group_count(n_groups));
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  const float dt0 = times[1] - times[0];
  const std::size_t cols = n_types + 1;
  RotacfTimeLag r;
  r.corr.assign((ndframe + 1) * cols, 0.0f);
  r.corr_p2.assign((ndframe + 1) * cols, 0.0f);
  r.n_diff.assign(ndframe + 1, 0u);
  if (!(dt0 != 0.0f)) return r;
  const TypeLists lists = type_lists(type_ids, n_groups, n_types);
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  auto d_groups = VORN_TRY(device_upload<std::uint32_t>(c, lists.groups));
  auto d_offsets = VORN_TRY(device_upload<std::uint32_t>(c, lists.offsets));
  const GroupSeries gs{orient, n_groups, n_types};
  const Sweep w = group_sweep(gs, times, dt0, eps_num, eps_add, ndframe, 2);
  std::vector<double> sums;
  std::vector<std::uint64_t> pairs;
  VORN_TRY(sweep_pairs(
      c, w, sums, pairs,
      [&](std::size_t first, std::size_t count) {
        return device_upload<float>(c, orient.subspan(3 * n_groups * first, 3 * n_groups * count));
      },
      [&](const DeviceArray<float>& a, const DeviceArray<float>& b, const LagLaunch& l) -> ZStatus {
        return frame::launch(c, Slot::rotacf_time_lag, l.grid, Dim3{kBlock, 1, 1}, 4 * kBlock * 4, a.device_ptr(),
                             b.device_ptr(), d_times.device_ptr(), d_groups.device_ptr(), d_offsets.device_ptr(),
                             i32(n_groups), i32(l.z0), i32(l.frame_a), i32(l.n_a), i32(l.frame_b), i32(l.j_lo),
                             i32(l.j_hi), i32(l.bin0), dt0, eps_num, eps_add, d.frame_start, d.frame_stride,
                             d.frame_enabled, d.cut1, d.stride1, d.cut2, d.stride2, d.dt_enabled, l.partial, l.pairs);
      }));
  for (std::size_t bin = 0; bin <= ndframe; ++bin) {
    double all1 = 0.0, all2 = 0.0;
    for (std::size_t t = 0; t < n_types; ++t) {
      const double s1 = sums[(bin * n_types + t) * 2], s2 = sums[(bin * n_types + t) * 2 + 1];
      all1 += s1, all2 += s2;
      r.corr[bin * cols + t] = static_cast<float>(s1 * type_weight(type_counts, t));
      r.corr_p2[bin * cols + t] = static_cast<float>(s2 * type_weight(type_counts, t));
    }
    r.corr[bin * cols + n_types] = static_cast<float>(all1 / static_cast<double>(n_groups));
    r.corr_p2[bin * cols + n_types] = static_cast<float>(all2 / static_cast<double>(n_groups));
  }
  r.n_diff = pair_counts(pairs);
  return r;
}

namespace {

// The frame-lag sums of two item series (later frame from vec_a, origin
// from vec_b), by xcorr_time_lag (one item) or timecorr_series_lag.
ZResult<LagSums> series_lag_sums(const GpuContextInner& c, Slot slot, std::span<const float> vec_a,
                                 std::span<const float> vec_b, std::size_t n_frames, std::size_t n_items,
                                 std::size_t ndframe) {
  // One series passed twice (an autocorrelation) is uploaded once.
  const bool same = vec_a.data() == vec_b.data();
  const std::size_t per = 3 * n_items;
  Sweep w;
  w.n_frames = n_frames;
  w.ndframe = ndframe;
  w.time_binned = false;
  w.frame_bytes = (same ? 1 : 2) * per * sizeof(float);
  w.frame_span = per;
  w.pair_work = std::max<std::size_t>(n_items, 1);
  struct Window {
    DeviceArray<float> a, b;
  };
  std::vector<double> sums;
  std::vector<std::uint64_t> pairs;
  VORN_TRY(sweep_pairs(
      c, w, sums, pairs,
      [&](std::size_t first, std::size_t count) -> ZResult<Window> {
        Window win;
        win.a = VORN_TRY(device_upload<float>(c, vec_a.subspan(per * first, per * count)));
        if (!same) win.b = VORN_TRY(device_upload<float>(c, vec_b.subspan(per * first, per * count)));
        return win;
      },
      [&](const Window& a, const Window& b, const LagLaunch& l) -> ZStatus {
        const DevPtr later = b.a.device_ptr();
        const DevPtr origin = same ? a.a.device_ptr() : a.b.device_ptr();
        if (slot == Slot::xcorr_time_lag)
          return frame::launch(c, slot, l.grid, Dim3{kBlock, 1, 1}, 2 * kBlock * 4, later, origin, i32(l.frame_a),
                               i32(l.n_a), i32(l.frame_b), i32(l.j_lo), i32(l.j_hi), i32(l.bin0), l.partial, l.pairs);
        return frame::launch(c, slot, l.grid, Dim3{kBlock, 1, 1}, 2 * kBlock * 4, later, origin, i32(n_items),
                             i32(l.frame_a), i32(l.n_a), i32(l.frame_b), i32(l.j_lo), i32(l.j_hi), i32(l.bin0),
                             l.partial, l.pairs);
      }));
  LagSums r;
  r.sums.resize(ndframe + 1);
  for (std::size_t k = 0; k <= ndframe; ++k) r.sums[k] = static_cast<float>(sums[k]);
  r.n_diff = pair_counts(pairs);
  return r;
}

}  // namespace

ZResult<LagSums> GpuContext::xcorr_time_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                            std::size_t n_frames, std::size_t ndframe) const {
  if (n_frames <= 1 || ndframe == 0) return LagSums{};
  VORN_TRY(check_series(vec_a.size(), n_frames, 1, "xcorr input length mismatch"));
  VORN_TRY(check_series(vec_b.size(), n_frames, 1, "xcorr input length mismatch"));
  VORN_TRY(check_lag_grid(n_frames, ndframe, 1));
  return series_lag_sums(*inner_, Slot::xcorr_time_lag, vec_a, vec_b, n_frames, 1, ndframe);
}

ZResult<LagSums> GpuContext::timecorr_series_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                                 std::size_t n_frames, std::size_t n_items,
                                                 std::size_t ndframe) const {
  if (n_items == 0 || n_frames <= 1 || ndframe == 0) return LagSums{};
  VORN_TRY(check_series(vec_a.size(), n_frames, n_items, "timecorr input length mismatch"));
  VORN_TRY(check_series(vec_b.size(), n_frames, n_items, "timecorr input length mismatch"));
  VORN_TRY(check_lag_grid(n_frames, ndframe, 1));
  VORN_TRY(check_group_count(n_items));
  return series_lag_sums(*inner_, Slot::timecorr_series_lag, vec_a, vec_b, n_frames, n_items, ndframe);
}

namespace {

// Charge-weighted sums of group centres per frame, as high and low floats
// (x, y, z, then the remainders), for `n_sets` sets of groups: set(g) gives
// a group's set, or n_sets to leave it out.
template <class SetOf>
std::vector<float> charge_sums(std::span<const float> com, std::span<const float> charges, std::size_t n_frames,
                               std::size_t n_groups, std::size_t n_sets, SetOf&& set_of) {
  std::vector<float> out(n_frames * n_sets * 6, 0.0f);
  std::vector<double> acc(3 * n_sets);
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t g = 0; g < n_groups; ++g) {
      const std::size_t s = set_of(g);
      if (s >= n_sets) continue;
      const double q = charges[g];
      const float* p = com.data() + 3 * (f * n_groups + g);
      acc[3 * s] += q * p[0], acc[3 * s + 1] += q * p[1], acc[3 * s + 2] += q * p[2];
    }
    for (std::size_t s = 0; s < n_sets; ++s)
      for (std::size_t k = 0; k < 3; ++k) {
        const float hi = static_cast<float>(acc[3 * s + k]);
        float* o = out.data() + (f * n_sets + s) * 6;
        o[k] = hi;
        o[3 + k] = static_cast<float>(acc[3 * s + k] - static_cast<double>(hi));
      }
  }
  return out;
}

}  // namespace

ZResult<ConductivityTimeLag> GpuContext::conductivity_time_lag(
    std::span<const float> com, std::span<const float> times, float eps_num, float eps_add,
    std::span<const float> charges, std::span<const std::uint32_t> type_ids, std::span<const float> type_charge,
    std::size_t n_groups, std::size_t n_types, std::size_t ndframe, bool transference,
    FrameDecimation frame_decimation, LagDecimation lag_decimation) const {
  if (times.size() < 2 || n_groups == 0 || ndframe == 0) return ConductivityTimeLag{};
  const std::size_t n_frames = times.size();
  const std::size_t cols = transference ? n_types * n_types + 1 : 1;
  VORN_TRY(check_series(com.size(), n_frames, n_groups, "com buffer length mismatch"));
  if (charges.size() < n_groups) return zodi_core::Err(ZodiError::Mismatch("charge buffer length mismatch"));
  if (transference) {
    if (type_ids.size() < n_groups || type_charge.size() < n_types)
      return zodi_core::Err(ZodiError::Mismatch("group type buffer mismatch"));
    for (std::size_t g = 0; g < n_groups; ++g)
      if (type_ids[g] >= n_types) return zodi_core::Err(ZodiError::Mismatch("group type out of range"));
    VORN_TRY(frame::check_output(6 * n_types, 1));
  }
  VORN_TRY(check_lag_grid(n_frames, ndframe, cols));
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  const float dt0 = times[1] - times[0];
  ConductivityTimeLag r;
  r.cols = cols;
  r.sums.assign((ndframe + 1) * cols, 0.0f);
  r.n_diff.assign(ndframe + 1, 0u);
  if (!(dt0 != 0.0f)) return r;
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  Sweep w;
  w.n_frames = n_frames;
  w.ndframe = ndframe;
  w.times = times;
  w.dt0 = dt0, w.eps_num = eps_num, w.eps_add = eps_add;

  // The total: the collective charge displacement of all groups, each by its own charge.
  const std::vector<float> total = charge_sums(com, charges, n_frames, n_groups, 1, [](std::size_t) { return 0; });
  w.frame_bytes = 6 * sizeof(float);
  w.frame_span = 6;
  std::vector<double> sums;
  std::vector<std::uint64_t> pairs;
  auto upload_rows = [&c](std::span<const float> rows, std::size_t width) {
    return [&c, rows, width](std::size_t first, std::size_t count) {
      return device_upload<float>(c, rows.subspan(width * first, width * count));
    };
  };
  VORN_TRY(sweep_pairs(c, w, sums, pairs, upload_rows(total, 6),
                       [&](const DeviceArray<float>& a, const DeviceArray<float>& b, const LagLaunch& l) -> ZStatus {
                         return frame::launch(c, Slot::conductivity_total, l.grid, Dim3{kBlock, 1, 1},
                                              3 * kBlock * 4, a.device_ptr(), b.device_ptr(), d_times.device_ptr(),
                                              i32(l.frame_a), i32(l.n_a), i32(l.frame_b), i32(l.j_lo), i32(l.j_hi),
                                              i32(l.bin0), dt0, eps_num, eps_add, d.frame_start, d.frame_stride,
                                              d.frame_enabled, d.cut1, d.stride1, d.cut2, d.stride2, d.dt_enabled,
                                              l.partial, l.pairs);
                       }));
  for (std::size_t bin = 0; bin <= ndframe; ++bin) r.sums[bin * cols + cols - 1] = static_cast<float>(sums[bin]);
  r.n_diff = pair_counts(pairs);
  if (!transference) return r;

  // The split by pairs of charged types, from each type's charge-weighted
  // sum: the dot products of the types' changes, filed under both cells of
  // a cross pair (their sum over all cells is the total when every type is
  // charged).
  std::vector<std::uint32_t> pair_types;
  for (std::size_t ta = 0; ta < n_types; ++ta)
    for (std::size_t tb = ta; tb < n_types; ++tb)
      if (type_charge[ta] != 0.0f && type_charge[tb] != 0.0f) {
        pair_types.push_back(static_cast<std::uint32_t>(ta));
        pair_types.push_back(static_cast<std::uint32_t>(tb));
      }
  if (pair_types.empty()) return r;
  const std::vector<float> per_type =
      charge_sums(com, charges, n_frames, n_groups, n_types, [&](std::size_t g) { return type_ids[g]; });
  auto d_pairs = VORN_TRY(device_upload<std::uint32_t>(c, pair_types));
  w.n_z = pair_types.size() / 2;
  w.frame_bytes = 6 * n_types * sizeof(float);
  w.frame_span = 6 * n_types;
  w.pair_work = w.n_z;
  w.count_pairs = false;
  VORN_TRY(sweep_pairs(c, w, sums, pairs, upload_rows(per_type, 6 * n_types),
                       [&](const DeviceArray<float>& a, const DeviceArray<float>& b, const LagLaunch& l) -> ZStatus {
                         return frame::launch(c, Slot::conductivity_transference, l.grid, Dim3{kBlock, 1, 1},
                                              kBlock * 4, a.device_ptr(), b.device_ptr(), d_times.device_ptr(),
                                              d_pairs.device_ptr(), i32(n_types), i32(l.z0), i32(l.frame_a),
                                              i32(l.n_a), i32(l.frame_b), i32(l.j_lo), i32(l.j_hi), i32(l.bin0), dt0,
                                              eps_num, eps_add, d.frame_start, d.frame_stride, d.frame_enabled,
                                              d.cut1, d.stride1, d.cut2, d.stride2, d.dt_enabled, l.partial);
                       }));
  for (std::size_t bin = 0; bin <= ndframe; ++bin)
    for (std::size_t z = 0; z < w.n_z; ++z) {
      const std::size_t ta = pair_types[2 * z], tb = pair_types[2 * z + 1];
      const float v = static_cast<float>(sums[bin * w.n_z + z]);
      r.sums[bin * cols + ta * n_types + tb] = v;
      r.sums[bin * cols + tb * n_types + ta] = v;
    }
  return r;
}

// The rows of one frame's cell on the device's ion-pair path: its three
// rows, their inverse and the cell's reach rows.
constexpr std::size_t kIonCellRows = 6 + kReachRows;

std::size_t ion_pair_window_frames(std::size_t n_frames, std::size_t n_groups, std::size_t n_cat,
                                   std::size_t n_ani, std::size_t max_cluster, std::size_t free_bytes) {
  // A window's tables: a partner and max_cluster cluster slots per ion and
  // frame; its centres: three floats per group and frame; its cells: three
  // edges and six rows of four floats a frame.
  const std::uint64_t slots = std::uint64_t{max_cluster} + 1, ions = std::uint64_t{n_cat} + n_ani;
  if (n_frames == 0 || slots == 0 || slots > kI32Limit || ions > kI32Limit / slots || n_groups > kI32Limit / 3)
    return 0;
  const std::uint64_t table_words = ions * slots;
  const std::uint64_t span = std::max<std::uint64_t>({3 * std::uint64_t{n_groups}, table_words, 1});
  std::uint64_t win = std::min<std::uint64_t>(n_frames, kI32Limit / span);
  if (n_frames > 1) {
    const std::uint64_t frame_bytes =
        (3 * std::uint64_t{n_groups} + 3 + 4 * kIonCellRows) * sizeof(float) + table_words * sizeof(std::uint32_t);
    win = std::min<std::uint64_t>(win, free_bytes / 4 / frame_bytes);
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(win, 1));
}

ZResult<IonPairCorrelations> GpuContext::ion_pair_correlations(std::span<const float> com,
                                                               std::span<const float> box_l, float cation_radius,
                                                               float anion_radius,
                                                               std::span<const std::uint32_t> cat_indices,
                                                               std::span<const std::uint32_t> ani_indices,
                                                               std::size_t n_groups, std::size_t n_frames,
                                                               std::size_t max_cluster,
                                                               std::span<const Float4> cells) const {
  if (ani_indices.empty() || cat_indices.empty() || n_frames == 0) return IonPairCorrelations{};
  VORN_TRY(check_series(com.size(), n_frames, n_groups, "com buffer length mismatch"));
  if (box_l.size() < 3 * n_frames) return zodi_core::Err(ZodiError::Mismatch("box length buffer mismatch"));
  if (!cells.empty() && cells.size() < 6 * n_frames)
    return zodi_core::Err(ZodiError::Mismatch("cell row buffer mismatch"));
  // Without cell rows every frame takes its edges (rows of zeros).
  std::vector<Float4> no_cells;
  if (cells.empty()) {
    no_cells.assign(6 * n_frames, Float4{0.0f, 0.0f, 0.0f, 0.0f});
    cells = no_cells;
  }
  if (detail::index_end(cat_indices) > n_groups || detail::index_end(ani_indices) > n_groups)
    return zodi_core::Err(ZodiError::Mismatch("ion index out of range"));
  const std::size_t n_cat = cat_indices.size(), n_ani = ani_indices.size();
  // Frames reach the kernels as 32-bit lags; the lag counts are 64-bit (lag 0
  // alone counts every frame of every ion).
  if (n_frames > kI32Limit) return zodi_core::Err(ZodiError::Mismatch("n_frames exceeds i32 range"));
  // The series runs in windows of frames, two at a time on the device (the
  // origins' and the later frames'), each within a quarter of the free
  // memory and the kernels' 32-bit indices: a window's pair and cluster
  // tables are made from its centres and boxes, which are released once the
  // tables stand. Only a frame beyond those indices is refused.
  const GpuContextInner& c = *inner_;
  const std::size_t free_bytes = n_frames > 1 ? VORN_TRY(detail::free_device_memory(c)) : 0;
  const std::size_t win = ion_pair_window_frames(n_frames, n_groups, n_cat, n_ani, max_cluster, free_bytes);
  if (win == 0) return zodi_core::Err(ZodiError::Mismatch("output size exceeds i32 range"));
  auto d_cat = VORN_TRY(device_upload<std::uint32_t>(c, cat_indices));
  auto d_ani = VORN_TRY(device_upload<std::uint32_t>(c, ani_indices));
  const Dim3 block{kBlock, 1, 1};
  struct Tables {
    DeviceArray<std::uint32_t> cat_pair, cat_cluster, ani_pair, ani_cluster;
  };
  std::vector<Float4> ion_cells;
  auto make_tables = [&](std::size_t w0, std::size_t nw) -> ZResult<Tables> {
    auto d_com = VORN_TRY(device_upload<float>(c, com.subspan(3 * n_groups * w0, 3 * n_groups * nw)));
    auto d_box = VORN_TRY(device_upload<float>(c, box_l.subspan(3 * w0, 3 * nw)));
    // Each frame's cell rows and inverse rows, then its cell's reach rows.
    ion_cells.resize(kIonCellRows * nw);
    for (std::size_t f = 0; f < nw; ++f) {
      const Float4* given = cells.data() + 6 * (w0 + f);
      Float4* rows = ion_cells.data() + kIonCellRows * f;
      std::copy(given, given + 6, rows);
      const ReachRows reach = cell_reach(given[0], given[1], given[2]);
      std::copy(reach.begin(), reach.end(), rows + 6);
    }
    auto d_cells = VORN_TRY(device_upload<Float4>(c, std::span<const Float4>(ion_cells)));
    Tables t;
    t.cat_pair = VORN_TRY(device_alloc<std::uint32_t>(c, nw * n_cat));
    t.cat_cluster = VORN_TRY(device_alloc<std::uint32_t>(c, nw * n_cat * max_cluster));
    t.ani_pair = VORN_TRY(device_alloc<std::uint32_t>(c, nw * n_ani));
    t.ani_cluster = VORN_TRY(device_alloc<std::uint32_t>(c, nw * n_ani * max_cluster));
    // Whether a frame's ions may be set aside for the search past the
    // rounded image at this radius: a triclinic cell in which the radius
    // passes others2 (as the kernels compare them).
    auto may_search = [&](std::size_t f0, std::size_t nf, float radius) {
      for (std::size_t f = f0; f < f0 + nf; ++f) {
        const Float4* rows = ion_cells.data() + kIonCellRows * f;
        if (rows[0].w == 2.0f && !(radius * radius <= rows[6 + 1].x)) return true;
      }
      return false;
    };
    // Frames on grid y: slabs whose arrays start at their first frame. The
    // cations' tables, then the anions'; each after its search where a frame
    // of the slab may need it.
    const frame::FrameCost frame_cost{3 * n_groups, 0, (n_cat + n_ani) * std::max<std::size_t>(n_cat, n_ani)};
    VORN_TRY(frame::for_each_slab(
        c, nw, frame::FrameAxis::y, frame_cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
          const DevPtr com_at = frame::at(d_com, 3 * n_groups * f0), box_at = frame::at(d_box, 3 * f0),
                       cells_at = frame::at(d_cells, kIonCellRows * f0);
          auto tables = [&](Slot slot, std::size_t n_ions, float radius, const DeviceArray<std::uint32_t>& pair,
                            const DeviceArray<std::uint32_t>& cluster) -> ZStatus {
            return frame::launch(c, slot, Dim3{blocks_for(n_ions), static_cast<unsigned>(nf), 1}, block, 0, com_at,
                                 box_at, cells_at, d_cat.device_ptr(), d_ani.device_ptr(), i32(n_cat), i32(n_ani),
                                 i32(n_groups), i32(nf), i32(max_cluster), radius, frame::at(pair, n_ions * f0),
                                 frame::at(cluster, n_ions * max_cluster * f0));
          };
          VORN_TRY(tables(Slot::ion_pair_frame_cat, n_cat, cation_radius, t.cat_pair, t.cat_cluster));
          if (may_search(f0, nf, cation_radius))
            VORN_TRY(tables(Slot::ion_pair_frame_cat_search, n_cat, cation_radius, t.cat_pair, t.cat_cluster));
          VORN_TRY(tables(Slot::ion_pair_frame_ani, n_ani, anion_radius, t.ani_pair, t.ani_cluster));
          if (may_search(f0, nf, anion_radius))
            VORN_TRY(tables(Slot::ion_pair_frame_ani_search, n_ani, anion_radius, t.ani_pair, t.ani_cluster));
          return {};
        }));
    return t;
  };
  auto ip_cat = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_frames));
  auto cp_cat = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_frames));
  auto ip_ani = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_frames));
  auto cp_ani = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_frames));
  // Later frames on grid x, origins on grid y and ions on grid z, in slabs
  // within the grid and a bounded work per launch.
  auto correlate = [&](Slot slot, const DeviceArray<std::uint32_t>& pair_a, const DeviceArray<std::uint32_t>& cluster_a,
                       const DeviceArray<std::uint32_t>& pair_b, const DeviceArray<std::uint32_t>& cluster_b,
                       std::size_t na, std::size_t nb, std::size_t lag0, std::size_t n_ions,
                       DeviceArray<std::uint64_t>& ip, DeviceArray<std::uint64_t>& cp) -> ZStatus {
    // A (origin, ion) row compares nb later frames of max_cluster + 1 words.
    const std::uint64_t row = std::uint64_t{nb} * (max_cluster + 1), bound = c.limits().work_per_launch;
    const std::size_t ions = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(bound / row, 1, std::min<std::uint64_t>(n_ions, c.limits().grid_z)));
    for (std::size_t ion0 = 0; ion0 < n_ions; ion0 += ions) {
      const std::size_t ni = std::min(ions, n_ions - ion0);
      const std::uint64_t per = std::clamp<std::uint64_t>(bound / (row * ni), 1, c.limits().grid_y);
      for (std::size_t o0 = 0; o0 < na; o0 += per) {
        const std::size_t no = std::min<std::size_t>(per, na - o0);
        VORN_TRY(frame::launch(c, slot, Dim3{blocks_for(nb), static_cast<unsigned>(no), static_cast<unsigned>(ni)},
                               block, 0, pair_a.device_ptr(), cluster_a.device_ptr(), pair_b.device_ptr(),
                               cluster_b.device_ptr(), i32(na), i32(nb), i32(lag0), i32(n_ions), i32(max_cluster),
                               i32(o0), i32(ion0), ip.device_ptr(), cp.device_ptr()));
      }
    }
    return {};
  };
  for (std::size_t a0 = 0; a0 < n_frames; a0 += win) {
    const std::size_t na = std::min<std::size_t>(win, n_frames - a0);
    const Tables ta = VORN_TRY(make_tables(a0, na));
    for (std::size_t b0 = a0; b0 < n_frames; b0 += win) {
      const std::size_t nb = std::min<std::size_t>(win, n_frames - b0);
      std::optional<Tables> own_b;
      if (b0 != a0) own_b.emplace(VORN_TRY(make_tables(b0, nb)));
      const Tables& tb = own_b ? *own_b : ta;
      VORN_TRY(correlate(Slot::ion_pair_corr_cat, ta.cat_pair, ta.cat_cluster, tb.cat_pair, tb.cat_cluster, na, nb,
                         b0 - a0, n_cat, ip_cat, cp_cat));
      VORN_TRY(correlate(Slot::ion_pair_corr_ani, ta.ani_pair, ta.ani_cluster, tb.ani_pair, tb.ani_cluster, na, nb,
                         b0 - a0, n_ani, ip_ani, cp_ani));
    }
  }
  IonPairCorrelations r;
  r.cat_pair = VORN_TRY(read_all(c, ip_cat));
  r.ani_pair = VORN_TRY(read_all(c, ip_ani));
  r.cat_cluster = VORN_TRY(read_all(c, cp_cat));
  r.ani_cluster = VORN_TRY(read_all(c, cp_ani));
  return r;
}

}  // namespace zodi_gpu::cuda
