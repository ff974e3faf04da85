#pragma once
// The frame every GPU operation follows: checks, uploads, outputs, launches
// on the context's stream, read-back; device temporaries are released in
// reverse order of making as the operation's locals go out of scope.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/device.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"

namespace zodi_gpu::cuda::frame {

inline constexpr unsigned kBlock = 256;
// Largest count the kernels index with 32-bit signed arithmetic.
inline constexpr std::uint64_t kI32Limit = 0x7fffffffull;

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
// The positions must hold n_frames × n_atoms records, and that product must
// fit the kernels' 32-bit index arithmetic.
inline ZStatus check_coords(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames) {
  if (n_frames > kI32Limit || n_atoms > kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("n_frames × n_atoms exceeds i32 range"));
  const std::uint64_t total = static_cast<std::uint64_t>(n_atoms) * static_cast<std::uint64_t>(n_frames);
  if (total > kI32Limit) return zodi_core::Err(ZodiError::Mismatch("n_frames × n_atoms exceeds i32 range"));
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
// A frame-major output of n_frames × per_frame elements indexed in 32 bits.
inline ZStatus check_output(std::size_t per_frame, std::size_t n_frames) {
  const std::uint64_t total = static_cast<std::uint64_t>(per_frame) * static_cast<std::uint64_t>(n_frames);
  if ((per_frame != 0 && total / per_frame != n_frames) || total > kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("output size exceeds i32 range"));
  return {};
}

}  // namespace zodi_gpu::cuda::frame
