#pragma once
// Device arrays, the device records that plan states keep from init to
// finalize, and the counter arrays.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_gpu::cuda {

struct Stream;
using DevPtr = std::uint64_t;

namespace detail {
// Releases one device allocation on its stream (stream-ordered free with
// memory pools, else synchronise then free); a failure is remembered by
// the device context and reported by its next step.
void release_device_memory(const std::shared_ptr<Stream>& stream, DevPtr ptr) noexcept;
}  // namespace detail

// A typed array in device memory. Moved, never copied; dropping it frees the
// memory. An array of zero elements holds no allocation at all (address 0):
// the driver refuses zero-byte requests, so none is made.
template <class T>
class DeviceArray {
 public:
  DeviceArray() = default;
  DeviceArray(std::shared_ptr<Stream> stream, DevPtr ptr, std::size_t count)
      : stream_(std::move(stream)), ptr_(ptr), count_(count) {}
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  DeviceArray(DeviceArray&& o) noexcept
      : stream_(std::move(o.stream_)),
        ptr_(std::exchange(o.ptr_, 0)),
        count_(std::exchange(o.count_, 0)),
        index_end_(std::exchange(o.index_end_, 0)) {}
  DeviceArray& operator=(DeviceArray&& o) noexcept {
    if (this != &o) {
      reset();
      stream_ = std::move(o.stream_);
      ptr_ = std::exchange(o.ptr_, 0);
      count_ = std::exchange(o.count_, 0);
      index_end_ = std::exchange(o.index_end_, 0);
    }
    return *this;
  }
  ~DeviceArray() { reset(); }

  DevPtr device_ptr() const { return ptr_; }
  std::size_t len() const { return count_; }
  std::size_t bytes() const { return count_ * sizeof(T); }
  bool empty() const { return count_ == 0; }
  const std::shared_ptr<Stream>& stream() const { return stream_; }
  // For index arrays made by upload_u32: the largest value + 1 (0 when
  // empty), so that operations can check atom indices on the host.
  std::size_t index_end() const { return index_end_; }
  void set_index_end(std::size_t end) { index_end_ = end; }

  void reset() noexcept {
    if (ptr_ != 0) detail::release_device_memory(stream_, ptr_);
    ptr_ = 0;
    count_ = 0;
    index_end_ = 0;
    stream_.reset();
  }

 private:
  std::shared_ptr<Stream> stream_;
  DevPtr ptr_ = 0;
  std::size_t count_ = 0;
  std::size_t index_end_ = 0;
};

struct GpuCoords {
  DeviceArray<Float4> coords;
};

struct GpuSelection {
  DeviceArray<std::uint32_t> indices;
  DeviceArray<float> weights;
  std::size_t n_sel = 0;
  // Largest atom index + 1 (0 when empty), recorded on upload so that
  // operations can check the indices against n_atoms on the host.
  std::size_t index_end = 0;
  // The indices as uploaded, for operations that file the selected atoms
  // into cells on the host.
  std::vector<std::uint32_t> host_indices;
};

// Per-voxel statistics of a run of frames, kept on the device between
// frames and read once (see GpuContext::fold_grid_counts).
struct GpuGridStats {
  DeviceArray<std::uint64_t> sum, sq_sum;
  DeviceArray<std::uint32_t> min, max, first, last;
  std::size_t n_cells = 0;
};

struct GpuReference {
  DeviceArray<Float4> coords;
  std::size_t count = 0;
};

struct GpuGroups {
  DeviceArray<std::uint32_t> offsets;
  DeviceArray<std::uint32_t> indices;
  std::size_t n_groups = 0;
  std::size_t max_len = 0;
  // The grouped sums give each group a team of threads: the power of two
  // from 4 to 256 that holds the group whole (256 for longer groups, which
  // their team strides over), so that blocks pack small groups whatever
  // else the set holds. On the device the groups lie in runs of one team
  // size, ascending; `order` lists the caller's group at each device
  // position (empty: the caller's order).
  struct TeamRun {
    std::size_t first = 0, count = 0;  // device positions
    unsigned team = 0;
  };
  std::vector<TeamRun> runs;
  std::vector<std::uint32_t> order;
  // Largest atom index + 1 (0 when empty), recorded on upload so that
  // operations can check the indices against n_atoms on the host.
  std::size_t index_end = 0;
  // Offsets non-decreasing and within the index array (checked on the host
  // before any launch reads the groups).
  bool offsets_valid = true;
};

struct GpuPairList {
  DeviceArray<std::uint32_t> pairs;
  std::size_t n_pairs = 0;
  // Largest atom index + 1 (0 when empty), recorded on upload so that
  // operations can check the indices against n_atoms on the host.
  std::size_t index_end = 0;
};

struct GpuAnchors {
  DeviceArray<std::uint32_t> anchors;
  std::size_t n_groups = 0;
  // Largest atom index + 1 (0 when empty), recorded on upload so that
  // operations can check the indices against n_atoms on the host.
  std::size_t index_end = 0;
};

struct GpuPolymer {
  DeviceArray<std::uint32_t> chain_offsets;
  DeviceArray<std::uint32_t> chain_indices;
  std::size_t n_chains = 0;
  std::optional<DeviceArray<std::uint32_t>> bond_pairs;
  std::size_t n_bonds = 0;
  std::optional<DeviceArray<std::uint32_t>> angle_triplets;
  std::size_t n_angles = 0;
  // Largest atom index + 1 (0 when empty), recorded on upload so that
  // operations can check the indices against n_atoms on the host.
  std::size_t index_end = 0;
};

// Primitives on device arrays, each issued on the context's stream after
// making its context current.
namespace detail {
// Largest value + 1 of an index list, 0 when empty.
std::size_t index_end(std::span<const std::uint32_t> indices);
ZResult<DevPtr> allocate_bytes(const GpuContextInner& ctx, std::size_t bytes);
ZStatus zero_bytes(const GpuContextInner& ctx, DevPtr ptr, std::size_t bytes);
ZStatus copy_to_device(const GpuContextInner& ctx, DevPtr dst, const void* src, std::size_t bytes);
ZStatus copy_to_host(const GpuContextInner& ctx, void* dst, DevPtr src, std::size_t bytes);
// Device memory free now (cuMemGetInfo).
ZResult<std::size_t> free_device_memory(const GpuContextInner& ctx);
const std::shared_ptr<Stream>& context_stream(const GpuContextInner& ctx);
}  // namespace detail

template <class T>
ZResult<DeviceArray<T>> device_alloc(const GpuContextInner& ctx, std::size_t count) {
  if (count == 0) return DeviceArray<T>(detail::context_stream(ctx), 0, 0);
  DevPtr p = VORN_TRY(detail::allocate_bytes(ctx, count * sizeof(T)));
  return DeviceArray<T>(detail::context_stream(ctx), p, count);
}

template <class T>
ZResult<DeviceArray<T>> device_alloc_zeroed(const GpuContextInner& ctx, std::size_t count) {
  DeviceArray<T> a = VORN_TRY(device_alloc<T>(ctx, count));
  if (count != 0) VORN_TRY(detail::zero_bytes(ctx, a.device_ptr(), a.bytes()));
  return a;
}

template <class T>
ZResult<DeviceArray<T>> device_upload(const GpuContextInner& ctx, std::span<const T> host) {
  DeviceArray<T> a = VORN_TRY(device_alloc<T>(ctx, host.size()));
  if (!host.empty()) VORN_TRY(detail::copy_to_device(ctx, a.device_ptr(), host.data(), a.bytes()));
  return a;
}

template <class T>
ZStatus device_zero(const GpuContextInner& ctx, DeviceArray<T>& a) {
  if (a.empty()) return {};
  return detail::zero_bytes(ctx, a.device_ptr(), a.bytes());
}

// Reads the whole array into the front of `out` (which holds at least as
// many elements; a shorter buffer receives only its own length).
template <class T>
ZStatus device_read(const GpuContextInner& ctx, const DeviceArray<T>& a, std::span<T> out) {
  std::size_t n = a.len() < out.size() ? a.len() : out.size();
  if (n == 0) return {};
  return detail::copy_to_host(ctx, out.data(), a.device_ptr(), n * sizeof(T));
}

}  // namespace zodi_gpu::cuda
