/*
 * Keeps the water index lists and two count histograms on the device. upload copies the lists;
 * place_frame makes the histograms on first use, places one frame's waters by kernel and adds them
 * to the histograms; read_back copies the histograms to the host. Because the histograms
 * accumulate across frames, hist_cells pins the voxel count they were made for, and a grid of any
 * other size is refused.
 */
#include "zodi-engine/src/plans/analysis/gist/gpu.hpp"

#include <limits>

#include "support/src/numeric.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

namespace {

constexpr const char* kOverflow = "gist orientation histogram size overflow";

}  // namespace

ZStatus ensure_gist_gpu_hist_buffers(const zodi_gpu::cuda::GpuContext& ctx, std::optional<U32Array>& counts,
                                     std::optional<U32Array>& orient_counts, std::size_t& hist_cells,
                                     std::size_t n_voxels, std::size_t bins) {
  // A zero-voxel grid releases both histograms and resets hist_cells, so a later nonzero grid
  // starts with fresh buffers.
  if (n_voxels == 0) {
    counts.reset();
    orient_counts.reset();
    hist_cells = 0;
    return {};
  }
  // hist_cells is 0 only before the first allocation or after a release; otherwise the voxel count
  // must stay the same across frames.
  if (hist_cells != 0 && hist_cells != n_voxels)
    return zodi_core::Err(ZodiError::Mismatch("gist cuda histogram grid shape changed across frames"));
  // orient_counts holds bins entries per voxel: 1000 voxels and 8 bins need 8000 entries, and an
  // overflowing product is refused.
  std::size_t total;
  if (__builtin_mul_overflow(n_voxels, bins, &total)) return zodi_core::Err(ZodiError::Mismatch(kOverflow));
  // If either is missing, both are replaced by zeroed uploads, so the pair always matches.
  if (!counts || !orient_counts) {
    counts = VORN_TRY(ctx.upload_u32(std::vector<uint32_t>(n_voxels, 0)));
    orient_counts = VORN_TRY(ctx.upload_u32(std::vector<uint32_t>(total, 0)));
  }
  hist_cells = n_voxels;
  return {};
}

ZResult<GistWaterDevice> GistWaterDevice::upload(const zodi_gpu::cuda::GpuContext& ctx,
                                                 std::span<const uint32_t> oxygen, std::span<const uint32_t> h1,
                                                 std::span<const uint32_t> h2, const std::vector<bool>& valid) {
  // std::vector<bool> is bit-packed with no contiguous element array, so each flag is copied to
  // one u32 (1 valid, 0 not).
  std::vector<uint32_t> flags(valid.size());
  for (std::size_t k = 0; k < valid.size(); ++k) flags[k] = valid[k] ? 1u : 0u;
  auto o = VORN_TRY(ctx.upload_u32(oxygen));
  auto a = VORN_TRY(ctx.upload_u32(h1));
  auto b = VORN_TRY(ctx.upload_u32(h2));
  auto v = VORN_TRY(ctx.upload_u32(flags));
  // The histograms start absent with hist_cells 0; the first place_frame creates them.
  return GistWaterDevice{ctx, std::move(o), std::move(a), std::move(b), std::move(v), std::nullopt, std::nullopt, 0};
}

ZResult<U32Array> GistWaterDevice::place_frame(const zodi_gpu::cuda::GpuCoords& coords, std::size_t n_atoms,
                                               std::size_t frame, std::size_t n_waters, double spacing,
                                               double length_scale, const std::array<double, 3>& center,
                                               const std::array<double, 3>& origin,
                                               const std::array<std::size_t, 3>& dims, std::size_t bins,
                                               U32Array* cells_into, std::size_t into_first) {
  VORN_TRY(ensure_gist_gpu_hist_buffers(ctx, counts, orient_counts, hist_cells, dims[0] * dims[1] * dims[2], bins));
  const auto f3 = [](const std::array<double, 3>& v) {
    return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  };
  auto placed = VORN_TRY(ctx.gist_counts_orient_frame_device(coords, n_atoms, frame, oxygen,
                                                              static_cast<float>(spacing),
                                                              static_cast<float>(length_scale), hydrogen1, hydrogen2,
                                                              orient_valid, n_waters, f3(center), f3(origin), dims,
                                                              bins, cells_into, into_first));
  // With a zero-voxel grid the ensure step above has released both buffers, so this check fails
  // after placement.
  if (!counts || !orient_counts)
    return zodi_core::Err(ZodiError::Mismatch("gist cuda histogram buffers not initialized"));
  // The histogram kernel reads the voxels where placement put them: the caller's buffer from
  // into_first, or the returned array from index 0.
  VORN_TRY(ctx.gist_accumulate_hist(cells_into != nullptr ? *cells_into : placed.first, placed.second, n_waters, bins,
                                    *counts, *orient_counts, cells_into != nullptr ? into_first : 0));
  return std::move(placed.first);
}

ZStatus GistWaterDevice::read_back(std::size_t n_voxels, std::size_t bins, std::vector<uint32_t>& host_counts,
                                   std::vector<uint32_t>& host_orient) const {
  // For an empty grid, or when the histograms were never made, the host vectors are left as they
  // are.
  if (n_voxels == 0) return {};
  std::size_t total;
  if (__builtin_mul_overflow(n_voxels, bins, &total)) return zodi_core::Err(ZodiError::Mismatch(kOverflow));
  if (!counts || !orient_counts) return {};
  host_counts = VORN_TRY(ctx.download_u32(*counts, n_voxels));
  host_orient = VORN_TRY(ctx.download_u32(*orient_counts, total));
  return {};
}

}  // namespace zodi_engine::plans::analysis::gist
