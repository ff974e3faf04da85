#pragma once
// The frame every GPU operation follows: checks, uploads, outputs, launches
// on the context's stream, read-back; device temporaries are released in
// reverse order of making as the operation's locals go out of scope.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/device.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"

namespace zodi_gpu::cuda::frame {

inline constexpr unsigned kBlock = 256;
// Largest count the kernels index with 32-bit signed arithmetic: one block
// short of 2^31, so that blockIdx.x × blockDim.x + threadIdx.x of the last
// block of a launch still fits a signed 32-bit integer.
inline constexpr std::uint64_t kI32Limit = 0x7fffffffull - kBlock;

// ceil(n / 256) in 32-bit unsigned arithmetic, 1 when n is 0.
inline unsigned blocks_for(std::size_t n) {
  unsigned b = (static_cast<std::uint32_t>(n) + 255u) >> 8;
  return b == 0 ? 1u : b;
}

inline int i32(std::size_t n) { return static_cast<int>(n); }

template <class T>
constexpr char param_code() {
  if constexpr (std::is_same_v<T, DevPtr>) return 'p';
  else if constexpr (std::is_same_v<T, int>) return 'i';
  else if constexpr (std::is_same_v<T, float>) return 'f';
  else if constexpr (std::is_same_v<T, Float4>) return 'v';
  else static_assert(sizeof(T) == 0, "kernel parameters are device addresses, int, float or Float4");
  return '?';
}

// Launches the kernel of `slot` with the given parameters, each passed by
// address as the driver expects. The packing is checked against the
// kernel's parameter list first.
template <class... A>
ZStatus launch(const GpuContextInner& ctx, Slot slot, Dim3 grid, Dim3 block, unsigned shared, A... args) {
  static constexpr char sig[] = {param_code<A>()..., '\0'};
  const std::size_t s = static_cast<std::size_t>(slot);
  if (std::strcmp(sig, kernel_signature(s)) != 0)
    return zodi_core::Err(ZodiError::Invalid(std::string("kernel argument packing mismatch for '") +
                                             kernel_name(s) + "'"));
  VORN_TRY(ctx.device().make_current());
  void* params[sizeof...(A) + 1] = {static_cast<void*>(&args)..., nullptr};
  CuResult r = ctx.backend().launch_kernel(ctx.kernels[s]->fn, grid, block, shared, ctx.stream->handle, params);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(ctx.backend(), r));
  return {};
}

// The whole of a device array read back into a new host vector.
template <class T>
ZResult<std::vector<T>> read_all(const GpuContextInner& c, const DeviceArray<T>& a) {
  std::vector<T> out(a.len(), T{});
  VORN_TRY(device_read<T>(c, a, std::span<T>(out)));
  return out;
}

// Shared input checks.
inline ZStatus check_boxes(std::size_t n_boxes, std::size_t n_frames) {
  if (n_boxes != n_frames) return zodi_core::Err(ZodiError::Mismatch("box length buffer mismatch"));
  return {};
}
inline ZStatus check_cells(std::size_t n_cell, std::size_t n_inv, std::size_t n_frames) {
  if (n_cell != 3 * n_frames || n_inv != 3 * n_frames)
    return zodi_core::Err(ZodiError::Mismatch("cell matrix buffer mismatch"));
  return {};
}
// The positions must hold n_frames × n_atoms records. The kernels index a
// slab of frames (see for_each_slab) in 32-bit arithmetic, so one frame of
// atoms must fit that range; the chunk as a whole need not.
inline ZStatus check_coords(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames) {
  if (n_atoms > kI32Limit) return zodi_core::Err(ZodiError::Mismatch("n_frames × n_atoms exceeds i32 range"));
  const std::uint64_t total = static_cast<std::uint64_t>(n_atoms) * static_cast<std::uint64_t>(n_frames);
  if (n_atoms != 0 && total / n_atoms != n_frames)
    return zodi_core::Err(ZodiError::Mismatch("coordinate buffer mismatch"));
  if (n_coords != total) return zodi_core::Err(ZodiError::Mismatch("coordinate buffer mismatch"));
  return {};
}
// Every index of a device index list below n_atoms (the lists record their
// bound when uploaded).
inline ZStatus check_index_bound(std::size_t index_end, std::size_t n_atoms, const char* what) {
  if (index_end > n_atoms) return zodi_core::Err(ZodiError::Mismatch(std::string(what) + " index out of range"));
  return {};
}
// Positions for n_frames × n_atoms and two selections of those atoms.
inline ZStatus check_selection_pair(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames,
                                    const GpuSelection& a, const GpuSelection& b) {
  VORN_TRY(check_coords(n_coords, n_atoms, n_frames));
  VORN_TRY(check_index_bound(a.index_end, n_atoms, "selection"));
  return check_index_bound(b.index_end, n_atoms, "selection");
}
// Groups whose offsets stay within their index array and whose atoms exist.
inline ZStatus check_groups(const GpuGroups& g, std::size_t n_atoms) {
  if (!g.offsets_valid) return zodi_core::Err(ZodiError::Mismatch("group offsets exceed index buffer"));
  return check_index_bound(g.index_end, n_atoms, "group");
}
// A per-atom device array (weights, masses, charges, flags) long enough for
// every index that a launch reads.
template <class T>
ZStatus check_per_atom(const DeviceArray<T>& a, std::size_t index_end, const char* what) {
  if (a.len() < index_end) return zodi_core::Err(ZodiError::Mismatch(std::string(what) + " buffer shorter than the atoms indexed"));
  return {};
}
// A product of two counts that a kernel forms in 32 bits (pairs of two
// selections, a record of values per item).
inline ZStatus check_output(std::size_t per_frame, std::size_t n_frames) {
  const std::uint64_t total = static_cast<std::uint64_t>(per_frame) * static_cast<std::uint64_t>(n_frames);
  if ((per_frame != 0 && total / per_frame != n_frames) || total > kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("output size exceeds i32 range"));
  return {};
}

// ---- slabs of frames -------------------------------------------------------
//
// An operation over many frames runs them in slabs, one set of launches per
// slab, each slab small enough for
//  - the grid: frames ride on grid y (at most 65,535 blocks on CUDA devices)
//    or, for the block-per-frame kernels, on grid x;
//  - the kernels' 32-bit indices: frames × what one frame spans;
//  - device memory: half of what is free when the operation starts, for what
//    the operation allocates per frame (uploads and outputs of the slab);
//  - time: a bounded amount of inner-loop work per launch, so that no launch
//    runs long enough for a display driver's watchdog to end it.
// The kernels are unchanged: each slab's device arrays start at its first
// frame, and frame-major results are read back into place.

enum class FrameAxis { x, y };

struct FrameCost {
  std::uint64_t index_span = 0;  // elements one frame adds to the kernels' 32-bit indices
  std::uint64_t bytes = 0;       // device bytes made per frame of a slab
  std::uint64_t work = 0;        // inner-loop steps per frame (0: a few per thread)
};

inline unsigned grid_extent(const GpuContextInner& c, FrameAxis axis) {
  return axis == FrameAxis::x ? c.limits().grid_x : c.limits().grid_y;
}

// Frames per slab for `n_frames` frames of the given cost (at least 1).
inline ZResult<std::size_t> slab_frames(const GpuContextInner& c, std::size_t n_frames, FrameAxis axis,
                                        const FrameCost& cost) {
  std::uint64_t per = n_frames;
  per = std::min<std::uint64_t>(per, grid_extent(c, axis));
  if (cost.index_span > 0) per = std::min<std::uint64_t>(per, kI32Limit / cost.index_span);
  if (cost.work > 0) per = std::min<std::uint64_t>(per, c.limits().work_per_launch / cost.work);
  if (cost.bytes > 0 && n_frames > 1) {
    const std::size_t free_bytes = VORN_TRY(detail::free_device_memory(c));
    per = std::min<std::uint64_t>(per, (free_bytes / 2) / cost.bytes);
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(per, 1));
}

// Calls run(first, count) for consecutive slabs covering [0, n_frames).
template <class Run>
ZStatus for_each_slab(const GpuContextInner& c, std::size_t n_frames, FrameAxis axis, const FrameCost& cost,
                      Run&& run) {
  if (n_frames == 0) return {};
  const std::size_t per = VORN_TRY(slab_frames(c, n_frames, axis, cost));
  for (std::size_t first = 0; first < n_frames; first += per)
    VORN_TRY(run(first, std::min(per, n_frames - first)));
  return {};
}

// The launches of a kernel with one thread per item (n items a frame), each
// thread taking `inner` steps, over a slab of nf frames whose frame cost
// counted n × inner steps: the whole slab at once when one frame's items
// fit the work bound, else frame by frame, in as few tiles of items that
// fit it as there can be, of about equal size.
// run(f, frames, first, count) launches frames [f, f + frames) of the slab
// for items [first, first + count); a tile short of all items comes with
// one frame, so that a kernel's per-frame arrays, moved to the frame and
// the tile's first item, are indexed by its own item count.
template <class Run>
ZStatus for_each_item_tile(const GpuContextInner& c, std::size_t nf, std::size_t n, std::uint64_t inner,
                           Run&& run) {
  const std::uint64_t fit = c.limits().work_per_launch / std::max<std::uint64_t>(inner, 1);
  if (fit >= n) return run(0, nf, 0, n);
  const std::uint64_t tiles = (n + std::max<std::uint64_t>(fit, 1) - 1) / std::max<std::uint64_t>(fit, 1);
  const std::size_t tile = static_cast<std::size_t>((n + tiles - 1) / tiles);
  for (std::size_t f = 0; f < nf; ++f)
    for (std::size_t first = 0; first < n; first += tile) VORN_TRY(run(f, 1, first, std::min(tile, n - first)));
  return {};
}

// Ranges of a count that rides on grid z (groups), at most the grid's extent each.
template <class Run>
ZStatus for_each_z_slab(const GpuContextInner& c, std::size_t n, Run&& run) {
  const std::size_t per = std::max<std::size_t>(c.limits().grid_z, 1);
  for (std::size_t first = 0; first < n; first += per) VORN_TRY(run(first, std::min(per, n - first)));
  return {};
}

// Uploads the positions of frames [f0, f0 + nf) of a frame-major chunk.
inline ZResult<DeviceArray<Float4>> upload_frames(const GpuContextInner& c, std::span<const Float4> coords,
                                                  std::size_t n_atoms, std::size_t f0, std::size_t nf) {
  return device_upload<Float4>(c, coords.subspan(f0 * n_atoms, nf * n_atoms));
}

// Threads of a block that adds up one group: the group's longest length
// rounded up to a power of two, from one warp (32) to kBlock.
inline unsigned group_block(std::size_t max_len) {
  unsigned t = 32;
  while (t < kBlock && t < max_len) t *= 2;
  return t;
}

// The launch of a grouped sum over n groups and nf frames: a team of
// `team` threads per group, several teams a block, groups on grid x and
// frames on grid y.
struct TeamShape {
  Dim3 grid, block;
};
inline TeamShape team_shape(unsigned team, std::size_t n, std::size_t nf) {
  const Dim3 block{std::max(group_block(std::size_t{team} * n), team), 1, 1};
  const Dim3 grid{static_cast<unsigned>((n + block.x / team - 1) / (block.x / team)), static_cast<unsigned>(nf), 1};
  return {grid, block};
}

// Calls run(g0, n, team) for the launches of a grouped sum: the groups at
// device positions [g0, g0 + n), all of one team size and at most the
// grid's z extent (see GpuGroups::runs).
template <class Run>
ZStatus for_each_team_slab(const GpuContextInner& c, const GpuGroups& groups, Run&& run) {
  for (const GpuGroups::TeamRun& r : groups.runs)
    VORN_TRY(for_each_z_slab(c, r.count, [&](std::size_t k0, std::size_t n) { return run(r.first + k0, n, r.team); }));
  return {};
}

// Device address of element `first` of an array.
template <class T>
DevPtr at(const DeviceArray<T>& a, std::size_t first) {
  return a.device_ptr() == 0 ? 0 : a.device_ptr() + static_cast<DevPtr>(first * sizeof(T));
}

// Reads `count` elements of a device array into `out` (which holds them).
template <class T>
ZStatus read_into(const GpuContextInner& c, const DeviceArray<T>& a, std::span<T> out) {
  if (out.empty()) return {};
  return detail::copy_to_host(c, out.data(), a.device_ptr(), out.size() * sizeof(T));
}

// Rows [f0, f0 + nf) of a frame-major host vector `width` elements wide.
template <class T>
std::span<T> rows(std::vector<T>& v, std::size_t width, std::size_t f0, std::size_t nf) {
  return std::span<T>(v).subspan(width * f0, width * nf);
}

// Reads an nf × n block (frame-major) into rows [f0, f0 + nf) and columns
// [g0, g0 + n) of a host matrix `width` columns wide.
template <class T>
ZStatus scatter_rows(const GpuContextInner& c, const DeviceArray<T>& a, std::size_t nf, std::size_t n,
                     std::vector<T>& out, std::size_t f0, std::size_t width, std::size_t g0) {
  if (n == width) return read_into(c, a, std::span<T>(out).subspan(f0 * width, nf * width));
  std::vector<T> block(nf * n);
  VORN_TRY(read_into(c, a, std::span<T>(block)));
  for (std::size_t f = 0; f < nf; ++f)
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(f * n), block.begin() + static_cast<std::ptrdiff_t>(f * n + n),
              out.begin() + static_cast<std::ptrdiff_t>((f0 + f) * width + g0));
  return {};
}

// Reads an nf × n block of per-(frame, group) values of the groups at device
// positions [g0, g0 + n) into rows [f0, f0 + nf) of a host matrix with one
// column per group in the caller's order.
template <class T>
ZStatus scatter_groups(const GpuContextInner& c, const DeviceArray<T>& a, std::size_t nf, std::size_t n,
                       std::vector<T>& out, std::size_t f0, const GpuGroups& groups, std::size_t g0) {
  const std::size_t width = groups.n_groups;
  if (groups.order.empty()) return scatter_rows(c, a, nf, n, out, f0, width, g0);
  std::vector<T> block(nf * n);
  VORN_TRY(read_into(c, a, std::span<T>(block)));
  for (std::size_t f = 0; f < nf; ++f)
    for (std::size_t k = 0; k < n; ++k) out[(f0 + f) * width + groups.order[g0 + k]] = block[f * n + k];
  return {};
}

}  // namespace zodi_gpu::cuda::frame
