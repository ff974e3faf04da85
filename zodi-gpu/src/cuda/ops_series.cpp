// Whole-series correlators: mean-square displacement, rotational
// autocorrelation, cross-correlation, time correlation of series,
// conductivity and ion-pair persistence, each over all frame pairs.
#include <cstdint>
#include <vector>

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
  const std::uint64_t need = static_cast<std::uint64_t>(n_frames) * n_items;
  if (n_items != 0 && need / n_items != n_frames) return zodi_core::Err(ZodiError::Mismatch(text));
  if (need > kI32Limit / 3 || len < 3 * need) return zodi_core::Err(ZodiError::Mismatch(text));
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
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  auto d_com = VORN_TRY(device_upload<float>(c, com));
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  auto d_ids = VORN_TRY(device_upload<std::uint32_t>(c, type_ids));
  auto d_counts = VORN_TRY(device_upload<std::uint32_t>(c, type_counts));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, (ndframe + 1) * nc * (n_types + 1)));
  auto n_diff = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, ndframe + 1));
  const float dt0 = times[1] - times[0];
  const std::array<float, 3> ax = axis.value_or(std::array<float, 3>{0.0f, 0.0f, 0.0f});
  VORN_TRY(frame::launch(c, Slot::msd_time_lag,
                         Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), static_cast<unsigned>(n_groups)},
                         Dim3{kBlock, 1, 1}, 0, d_com.device_ptr(), d_times.device_ptr(), d_ids.device_ptr(),
                         d_counts.device_ptr(), i32(n_groups), i32(n_types), i32(n_frames), i32(ndframe), dt0,
                         eps_num, eps_add, d.frame_start, d.frame_stride, d.frame_enabled, d.cut1, d.stride1, d.cut2,
                         d.stride2, d.dt_enabled, axis ? 1 : 0, ax[0], ax[1], ax[2], out.device_ptr(),
                         n_diff.device_ptr()));
  MsdTimeLag r;
  r.sums = VORN_TRY(read_all(c, out));
  r.n_diff = VORN_TRY(read_all(c, n_diff));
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
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  auto d_orient = VORN_TRY(device_upload<float>(c, orient));
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  auto d_ids = VORN_TRY(device_upload<std::uint32_t>(c, type_ids));
  auto d_counts = VORN_TRY(device_upload<std::uint32_t>(c, type_counts));
  auto corr = VORN_TRY(device_alloc_zeroed<float>(c, (ndframe + 1) * (n_types + 1)));
  auto corr_p2 = VORN_TRY(device_alloc_zeroed<float>(c, (ndframe + 1) * (n_types + 1)));
  auto n_diff = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, ndframe + 1));
  const float dt0 = times[1] - times[0];
  VORN_TRY(frame::launch(c, Slot::rotacf_time_lag,
                         Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), static_cast<unsigned>(n_groups)},
                         Dim3{kBlock, 1, 1}, 0, d_orient.device_ptr(), d_times.device_ptr(), d_ids.device_ptr(),
                         d_counts.device_ptr(), i32(n_groups), i32(n_types), i32(n_frames), i32(ndframe), dt0,
                         eps_num, eps_add, d.frame_start, d.frame_stride, d.frame_enabled, d.cut1, d.stride1, d.cut2,
                         d.stride2, d.dt_enabled, corr.device_ptr(), corr_p2.device_ptr(), n_diff.device_ptr()));
  RotacfTimeLag r;
  r.corr = VORN_TRY(read_all(c, corr));
  r.corr_p2 = VORN_TRY(read_all(c, corr_p2));
  r.n_diff = VORN_TRY(read_all(c, n_diff));
  return r;
}

ZResult<LagSums> GpuContext::xcorr_time_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                            std::size_t n_frames, std::size_t ndframe) const {
  if (n_frames <= 1 || ndframe == 0) return LagSums{};
  VORN_TRY(check_series(vec_a.size(), n_frames, 1, "xcorr input length mismatch"));
  VORN_TRY(check_series(vec_b.size(), n_frames, 1, "xcorr input length mismatch"));
  VORN_TRY(check_lag_grid(n_frames, ndframe, 1));
  const GpuContextInner& c = *inner_;
  auto d_a = VORN_TRY(device_upload<float>(c, vec_a));
  auto d_b = VORN_TRY(device_upload<float>(c, vec_b));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, ndframe + 1));
  auto n_diff = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, ndframe + 1));
  VORN_TRY(frame::launch(c, Slot::xcorr_time_lag, Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_a.device_ptr(), d_b.device_ptr(), i32(n_frames), i32(ndframe),
                         out.device_ptr(), n_diff.device_ptr()));
  LagSums r;
  r.sums = VORN_TRY(read_all(c, out));
  r.n_diff = VORN_TRY(read_all(c, n_diff));
  return r;
}

ZResult<LagSums> GpuContext::timecorr_series_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                                 std::size_t n_frames, std::size_t n_items,
                                                 std::size_t ndframe) const {
  if (n_items == 0 || n_frames <= 1 || ndframe == 0) return LagSums{};
  VORN_TRY(check_series(vec_a.size(), n_frames, n_items, "timecorr input length mismatch"));
  VORN_TRY(check_series(vec_b.size(), n_frames, n_items, "timecorr input length mismatch"));
  VORN_TRY(check_lag_grid(n_frames, ndframe, 1));
  const GpuContextInner& c = *inner_;
  auto d_a = VORN_TRY(device_upload<float>(c, vec_a));
  auto d_b = VORN_TRY(device_upload<float>(c, vec_b));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, ndframe + 1));
  auto n_diff = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, ndframe + 1));
  VORN_TRY(frame::launch(c, Slot::timecorr_series_lag,
                         Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), static_cast<unsigned>(n_items)},
                         Dim3{kBlock, 1, 1}, 0, d_a.device_ptr(), d_b.device_ptr(), i32(n_frames), i32(n_items),
                         i32(ndframe), out.device_ptr(), n_diff.device_ptr()));
  LagSums r;
  r.sums = VORN_TRY(read_all(c, out));
  r.n_diff = VORN_TRY(read_all(c, n_diff));
  return r;
}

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
    VORN_TRY(frame::check_output(n_groups, n_groups));
  }
  VORN_TRY(check_lag_grid(n_frames, ndframe, cols));
  const Decimation d = VORN_TRY(decimation(frame_decimation, lag_decimation));
  const GpuContextInner& c = *inner_;
  auto d_com = VORN_TRY(device_upload<float>(c, com));
  auto d_times = VORN_TRY(device_upload<float>(c, times));
  auto d_charges = VORN_TRY(device_upload<float>(c, charges));
  auto d_ids = VORN_TRY(device_upload<std::uint32_t>(c, type_ids));
  auto d_type_charge = VORN_TRY(device_upload<float>(c, type_charge));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, (ndframe + 1) * cols));
  auto n_diff = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, ndframe + 1));
  const float dt0 = times[1] - times[0];
  VORN_TRY(frame::launch(c, Slot::conductivity_total, Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_com.device_ptr(), d_times.device_ptr(), d_charges.device_ptr(),
                         i32(n_groups), i32(n_frames), i32(ndframe), dt0, eps_num, eps_add, d.frame_start,
                         d.frame_stride, d.frame_enabled, d.cut1, d.stride1, d.cut2, d.stride2, d.dt_enabled,
                         i32(cols), out.device_ptr(), n_diff.device_ptr()));
  if (transference)
    VORN_TRY(frame::launch(c, Slot::conductivity_transference,
                           Dim3{blocks_for(n_groups * n_groups), static_cast<unsigned>(n_frames),
                                static_cast<unsigned>(n_frames)},
                           Dim3{kBlock, 1, 1}, 0, d_com.device_ptr(), d_times.device_ptr(), d_charges.device_ptr(),
                           d_ids.device_ptr(), d_type_charge.device_ptr(), i32(n_groups), i32(n_types),
                           i32(n_frames), i32(ndframe), dt0, eps_num, eps_add, d.frame_start, d.frame_stride,
                           d.frame_enabled, d.cut1, d.stride1, d.cut2, d.stride2, d.dt_enabled, i32(cols),
                           out.device_ptr()));
  ConductivityTimeLag r;
  r.sums = VORN_TRY(read_all(c, out));
  r.n_diff = VORN_TRY(read_all(c, n_diff));
  r.cols = cols;
  return r;
}

ZResult<IonPairCorrelations> GpuContext::ion_pair_correlations(std::span<const float> com,
                                                               std::span<const float> box_l, float cation_radius,
                                                               float anion_radius,
                                                               std::span<const std::uint32_t> cat_indices,
                                                               std::span<const std::uint32_t> ani_indices,
                                                               std::size_t n_groups, std::size_t n_frames,
                                                               std::size_t max_cluster) const {
  if (ani_indices.empty() || cat_indices.empty() || n_frames == 0) return IonPairCorrelations{};
  VORN_TRY(check_series(com.size(), n_frames, n_groups, "com buffer length mismatch"));
  if (box_l.size() < 3 * n_frames) return zodi_core::Err(ZodiError::Mismatch("box length buffer mismatch"));
  if (detail::index_end(cat_indices) > n_groups || detail::index_end(ani_indices) > n_groups)
    return zodi_core::Err(ZodiError::Mismatch("ion index out of range"));
  const std::size_t n_cat = cat_indices.size(), n_ani = ani_indices.size();
  VORN_TRY(frame::check_output(n_cat * (max_cluster + 1), n_frames));
  VORN_TRY(frame::check_output(n_ani * (max_cluster + 1), n_frames));
  const GpuContextInner& c = *inner_;
  auto d_com = VORN_TRY(device_upload<float>(c, com));
  auto d_box = VORN_TRY(device_upload<float>(c, box_l));
  auto d_cat = VORN_TRY(device_upload<std::uint32_t>(c, cat_indices));
  auto d_ani = VORN_TRY(device_upload<std::uint32_t>(c, ani_indices));
  auto cat_pair = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames * n_cat));
  auto cat_cluster = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames * n_cat * max_cluster));
  auto ani_pair = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames * n_ani));
  auto ani_cluster = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames * n_ani * max_cluster));
  const Dim3 block{kBlock, 1, 1};
  VORN_TRY(frame::launch(c, Slot::ion_pair_frame_cat, Dim3{blocks_for(n_cat), static_cast<unsigned>(n_frames), 1},
                         block, 0, d_com.device_ptr(), d_box.device_ptr(), d_cat.device_ptr(), d_ani.device_ptr(),
                         i32(n_cat), i32(n_ani), i32(n_groups), i32(n_frames), i32(max_cluster), cation_radius,
                         cat_pair.device_ptr(), cat_cluster.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::ion_pair_frame_ani, Dim3{blocks_for(n_ani), static_cast<unsigned>(n_frames), 1},
                         block, 0, d_com.device_ptr(), d_box.device_ptr(), d_cat.device_ptr(), d_ani.device_ptr(),
                         i32(n_cat), i32(n_ani), i32(n_groups), i32(n_frames), i32(max_cluster), anion_radius,
                         ani_pair.device_ptr(), ani_cluster.device_ptr()));
  auto ip_cat = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames));
  auto cp_cat = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames));
  auto ip_ani = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames));
  auto cp_ani = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_frames));
  VORN_TRY(frame::launch(c, Slot::ion_pair_corr_cat,
                         Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), static_cast<unsigned>(n_cat)},
                         block, 0, cat_pair.device_ptr(), cat_cluster.device_ptr(), i32(n_frames), i32(n_cat),
                         i32(max_cluster), ip_cat.device_ptr(), cp_cat.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::ion_pair_corr_ani,
                         Dim3{blocks_for(n_frames), static_cast<unsigned>(n_frames), static_cast<unsigned>(n_ani)},
                         block, 0, ani_pair.device_ptr(), ani_cluster.device_ptr(), i32(n_frames), i32(n_ani),
                         i32(max_cluster), ip_ani.device_ptr(), cp_ani.device_ptr()));
  IonPairCorrelations r;
  r.cat_pair = VORN_TRY(read_all(c, ip_cat));
  r.ani_pair = VORN_TRY(read_all(c, ip_ani));
  r.cat_cluster = VORN_TRY(read_all(c, cp_cat));
  r.ani_cluster = VORN_TRY(read_all(c, cp_ani));
  return r;
}

}  // namespace zodi_gpu::cuda
