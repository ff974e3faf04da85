#pragma once
// The device side the two solvation-grid plans share: the uploaded water
// lists and the count histograms that stay on the device from a run's first
// accepted frame until finalize reads them back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZResult;
using zodi_core::ZStatus;
using U32Array = zodi_gpu::cuda::DeviceArray<uint32_t>;

// Makes both histograms anew (zeroed) when either is absent; refuses a grid
// of another voxel count than the one they were made for; releases both
// when n_voxels is 0.
ZStatus ensure_gist_gpu_hist_buffers(const zodi_gpu::cuda::GpuContext& ctx, std::optional<U32Array>& counts,
                                     std::optional<U32Array>& orient_counts, std::size_t& hist_cells,
                                     std::size_t n_voxels, std::size_t bins);

// The water lists and histograms of one run on a device.
struct GistWaterDevice {
  zodi_gpu::cuda::GpuContext ctx;
  U32Array oxygen;
  U32Array hydrogen1;
  U32Array hydrogen2;
  U32Array orient_valid;
  std::optional<U32Array> counts;
  std::optional<U32Array> orient_counts;
  std::size_t hist_cells = 0;

  static ZResult<GistWaterDevice> upload(const zodi_gpu::cuda::GpuContext& ctx, std::span<const uint32_t> oxygen,
                                         std::span<const uint32_t> h1, std::span<const uint32_t> h2,
                                         const std::vector<bool>& valid);

  // Places one frame's waters and adds them to the histograms; returns the
  // per-water voxel array (still on the device), or, given `cells_into`,
  // writes the voxels to cells_into[into_first, into_first + n_waters) and
  // returns an empty array.
  ZResult<U32Array> place_frame(const zodi_gpu::cuda::GpuCoords& coords, std::size_t n_atoms, std::size_t frame,
                                std::size_t n_waters, double spacing, double length_scale,
                                const std::array<double, 3>& center, const std::array<double, 3>& origin,
                                const std::array<std::size_t, 3>& dims, std::size_t bins,
                                U32Array* cells_into = nullptr, std::size_t into_first = 0);

  // Replaces the host histograms with the device ones when both exist.
  ZStatus read_back(std::size_t n_voxels, std::size_t bins, std::vector<uint32_t>& host_counts,
                    std::vector<uint32_t>& host_orient) const;
};

}  // namespace zodi_engine::plans::analysis::gist
