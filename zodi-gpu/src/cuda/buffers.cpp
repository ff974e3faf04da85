// Device arrays, device records and counters.
#include "zodi-gpu/src/cuda/buffers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "zodi-gpu/src/cuda/device.hpp"

namespace zodi_gpu::cuda {

namespace detail {

// Frees device memory without throwing. With memory pools the free is queued on the stream after
// its work; otherwise the stream is synchronized first, so the synchronous free comes after
// everything queued on it. Any driver failure, including failing to make the device current, is
// kept on the device through remember_release_failure instead of reaching the caller.
void release_device_memory(const std::shared_ptr<Stream>& stream, DevPtr ptr) noexcept {
  DeviceCtx& dev = *stream->device;
  Backend& b = *dev.backend;
  CuResult r = dev.make_current_raw();
  if (r == kCudaSuccess) {
    if (dev.memory_pools) {
      r = b.mem_free_async(ptr, stream->handle);
    } else {
      r = b.stream_synchronize(stream->handle);
      if (r == kCudaSuccess) r = b.mem_free(ptr);
    }
  }
  if (r != kCudaSuccess) dev.remember_release_failure(r);
}

// Returns one past the largest index, and 0 for an empty span: {3, 7, 2} gives 8. The value is
// widened before adding 1, so an index of 4294967295 gives 4294967296 instead of wrapping to 0.
std::size_t index_end(std::span<const std::uint32_t> indices) {
  std::size_t end = 0;
  for (std::uint32_t v : indices)
    if (static_cast<std::size_t>(v) + 1 > end) end = static_cast<std::size_t>(v) + 1;
  return end;
}

const std::shared_ptr<Stream>& context_stream(const GpuContextInner& ctx) { return ctx.stream; }

// With memory pools the allocation is ordered on the context's stream; otherwise it is a plain
// allocation. A failing driver code becomes the error through driver_error.
ZResult<DevPtr> allocate_bytes(const GpuContextInner& ctx, std::size_t bytes) {
  DeviceCtx& dev = ctx.device();
  VORN_TRY(dev.make_current());
  DevPtr p = 0;
  CuResult r = dev.memory_pools ? dev.backend->mem_alloc_async(&p, bytes, ctx.stream->handle)
                                : dev.backend->mem_alloc(&p, bytes);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*dev.backend, r));
  return p;
}

ZStatus zero_bytes(const GpuContextInner& ctx, DevPtr ptr, std::size_t bytes) {
  DeviceCtx& dev = ctx.device();
  VORN_TRY(dev.make_current());
  // The memset is queued on the context's stream, so it may still be running when this returns.
  // Later work on that stream sees the zeroed bytes.
  CuResult r = dev.backend->memset_d8_async(ptr, 0, bytes, ctx.stream->handle);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*dev.backend, r));
  return {};
}

ZStatus copy_to_device(const GpuContextInner& ctx, DevPtr dst, const void* src, std::size_t bytes) {
  DeviceCtx& dev = ctx.device();
  VORN_TRY(dev.make_current());
  // A synchronous copy: the host memory may be released or reused as soon
  // as it returns.
  CuResult r = dev.backend->memcpy_htod(dst, src, bytes);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*dev.backend, r));
  return {};
}

ZStatus copy_to_host(const GpuContextInner& ctx, void* dst, DevPtr src, std::size_t bytes) {
  DeviceCtx& dev = ctx.device();
  VORN_TRY(dev.make_current());
  // A synchronous copy on the default stream: it returns once every
  // kernel issued before it has finished and the data are on the host.
  CuResult r = dev.backend->memcpy_dtoh(dst, src, bytes);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*dev.backend, r));
  return {};
}

ZResult<std::size_t> free_device_memory(const GpuContextInner& ctx) {
  DeviceCtx& dev = ctx.device();
  VORN_TRY(dev.make_current());
  std::size_t free_bytes = 0, total_bytes = 0;
  // Only the free byte count is returned; the total is read and dropped.
  CuResult r = dev.backend->mem_get_info(&free_bytes, &total_bytes);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*dev.backend, r));
  return free_bytes;
}

}  // namespace detail

// Copies each four-float coordinate into a Float4 in the same order, keeping the fourth component.
std::vector<Float4> convert_coords(std::span<const std::array<float, 4>> coords) {
  std::vector<Float4> out(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i)
    out[i] = Float4{coords[i][0], coords[i][1], coords[i][2], coords[i][3]};
  return out;
}

ZResult<DeviceArray<float>> GpuContext::upload_f32(std::span<const float> data) const {
  return device_upload<float>(*inner_, data);
}

ZResult<DeviceArray<std::uint32_t>> GpuContext::upload_u32(std::span<const std::uint32_t> data) const {
  auto a = VORN_TRY(device_upload<std::uint32_t>(*inner_, data));
  // Besides the upload, the array records one past its largest value through set_index_end.
  a.set_index_end(detail::index_end(data));
  return a;
}

ZResult<std::vector<std::uint32_t>> GpuContext::download_u32(const DeviceArray<std::uint32_t>& array,
                                                            std::size_t len) const {
  // The result is zero-filled to `len` before the read.
  std::vector<std::uint32_t> out(len, 0u);
  // A `len` below the array's length reads only `len` elements.
  VORN_TRY(device_read<std::uint32_t>(*inner_, array, std::span<std::uint32_t>(out)));
  return out;
}

ZResult<std::vector<float>> GpuContext::download_f32(const DeviceArray<float>& array, std::size_t len) const {
  std::vector<float> out(len, 0.0f);
  VORN_TRY(device_read<float>(*inner_, array, std::span<float>(out)));
  return out;
}

ZResult<GpuCoords> GpuContext::upload_coords(std::span<const Float4> coords) const {
  return GpuCoords{VORN_TRY(device_upload<Float4>(*inner_, coords))};
}

ZResult<GpuSelection> GpuContext::selection(std::span<const std::uint32_t> indices,
                                            std::optional<std::span<const float>> weights) const {
  GpuSelection sel;
  sel.indices = VORN_TRY(device_upload<std::uint32_t>(*inner_, indices));
  // One weight per index: a shorter weight slice is padded with 1.0 and a
  // longer one cut, so no kernel reads beyond the weights array.
  std::vector<float> w(indices.size(), 1.0f);
  if (weights) {
    std::size_t n = weights->size() < w.size() ? weights->size() : w.size();
    for (std::size_t i = 0; i < n; ++i) w[i] = (*weights)[i];
  }
  sel.weights = VORN_TRY(device_upload<float>(*inner_, std::span<const float>(w)));
  // Next to the device arrays, the selection keeps the index count, one past the largest index and
  // a host copy of the indices.
  sel.n_sel = indices.size();
  sel.index_end = detail::index_end(indices);
  sel.host_indices.assign(indices.begin(), indices.end());
  return sel;
}

ZResult<GpuReference> GpuContext::reference(std::span<const Float4> coords) const {
  GpuReference ref;
  ref.coords = VORN_TRY(device_upload<Float4>(*inner_, coords));
  ref.count = coords.size();
  return ref;
}

ZResult<GpuGroups> GpuContext::groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices,
                                      std::size_t max_len) const {
  // Offsets hold one more entry than there are groups, so fewer than two entries means no group at
  // all.
  if (offsets.size() <= 1)
    return zodi_core::Err(ZodiError::Mismatch("group offsets must include at least one group"));
  GpuGroups g;
  g.n_groups = offsets.size() - 1;
  g.max_len = max_len;
  g.index_end = detail::index_end(indices);
  // The offsets are valid only when none falls below the one before it and none exceeds the index
  // count.
  for (std::size_t k = 0; k < offsets.size(); ++k)
    if ((k > 0 && offsets[k] < offsets[k - 1]) || offsets[k] > indices.size()) g.offsets_valid = false;
  if (!g.offsets_valid) {
    // Refused by every operation before a launch reads them.
    g.offsets = VORN_TRY(device_upload<std::uint32_t>(*inner_, offsets));
    g.indices = VORN_TRY(device_upload<std::uint32_t>(*inner_, indices));
    return g;
  }
  // Each group's team, 4 << t threads; the groups in runs by t, each run in
  // the caller's order.
  constexpr std::size_t kTeams = 7;  // 4, 8, ..., 256
  std::vector<std::uint8_t> team_of(g.n_groups);
  std::array<std::size_t, kTeams + 1> start{};
  bool ascending = true;
  for (std::size_t k = 0; k < g.n_groups; ++k) {
    const std::size_t len = offsets[k + 1] - offsets[k];
    std::uint8_t t = 0;
    while (t + 1u < kTeams && (std::size_t{4} << t) < len) ++t;
    team_of[k] = t;
    // Here start[t + 1] counts team t's groups; the loop below turns these counts into first
    // positions.
    ++start[t + 1];
    // ascending stays true only while the team never drops from one group to the next, so the
    // input order is already grouped by team.
    if (k > 0 && t < team_of[k - 1]) ascending = false;
  }
  // Each run is pushed with its first sorted position, start[t], and its group count, start[t + 1]
  // before the sum. Lengths {10, 2, 3} give teams {2, 0, 0}, runs {0, 2, 4} and {2, 1, 16}, and
  // leave start[0] = 0 and start[2] = 2.
  for (std::size_t t = 0; t < kTeams; ++t) {
    if (start[t + 1] != 0)
      g.runs.push_back(GpuGroups::TeamRun{start[t], start[t + 1], static_cast<unsigned>(4u << t)});
    start[t + 1] += start[t];
  }
  // In already-grouped order the runs' positions are the groups' own positions. Offsets and
  // indices are then uploaded unchanged and order stays empty.
  if (ascending) {
    g.offsets = VORN_TRY(device_upload<std::uint32_t>(*inner_, offsets));
    g.indices = VORN_TRY(device_upload<std::uint32_t>(*inner_, indices));
    return g;
  }
  g.order.resize(g.n_groups);
  // A stable counting sort that uses start[t] as team t's next free slot. For {10, 2, 3}, order
  // becomes [1, 2, 0], mapping each sorted position to its group.
  for (std::size_t k = 0; k < g.n_groups; ++k) g.order[start[team_of[k]]++] = static_cast<std::uint32_t>(k);
  std::vector<std::uint32_t> sorted_offsets(g.n_groups + 1, 0), sorted_indices;
  sorted_indices.reserve(offsets[g.n_groups] - offsets[0]);
  // Each group's indices are copied in sorted order and the offsets are rebuilt from 0. The sorted
  // buffers therefore hold only the span from offsets[0] to the last offset.
  for (std::size_t p = 0; p < g.n_groups; ++p) {
    const std::uint32_t k = g.order[p];
    sorted_indices.insert(sorted_indices.end(), indices.begin() + offsets[k], indices.begin() + offsets[k + 1]);
    sorted_offsets[p + 1] = static_cast<std::uint32_t>(sorted_indices.size());
  }
  g.offsets = VORN_TRY(device_upload<std::uint32_t>(*inner_, std::span<const std::uint32_t>(sorted_offsets)));
  g.indices = VORN_TRY(device_upload<std::uint32_t>(*inner_, std::span<const std::uint32_t>(sorted_indices)));
  return g;
}

ZResult<GpuPairList> GpuContext::pairs(std::span<const std::uint32_t> pairs) const {
  // Pairs are flat: n_pairs is half the length, and index_end covers both members of every pair.
  if (pairs.size() % 2 != 0) return zodi_core::Err(ZodiError::Mismatch("pair list length must be even"));
  GpuPairList p;
  p.pairs = VORN_TRY(device_upload<std::uint32_t>(*inner_, pairs));
  p.n_pairs = pairs.size() / 2;
  p.index_end = detail::index_end(pairs);
  return p;
}

ZResult<GpuAnchors> GpuContext::anchors(std::span<const std::uint32_t> anchors) const {
  // Anchors come three per group, and index_end covers all three of each.
  if (anchors.size() % 3 != 0) return zodi_core::Err(ZodiError::Mismatch("anchors length must be a multiple of 3"));
  GpuAnchors a;
  a.anchors = VORN_TRY(device_upload<std::uint32_t>(*inner_, anchors));
  a.n_groups = anchors.size() / 3;
  a.index_end = detail::index_end(anchors);
  return a;
}

ZResult<GpuPolymer> GpuContext::polymer_data(std::span<const std::uint32_t> chain_offsets,
                                             std::span<const std::uint32_t> chain_indices,
                                             std::optional<std::span<const std::uint32_t>> bond_pairs,
                                             std::optional<std::span<const std::uint32_t>> angle_triplets) const {
  if (chain_offsets.size() <= 1)
    return zodi_core::Err(ZodiError::Mismatch("polymer chain offsets must include at least one chain"));
  if (chain_indices.size() < chain_offsets.back())
    return zodi_core::Err(ZodiError::Mismatch("polymer chain offsets exceed index buffer"));
  // Every chain's range lies inside the index buffer only when no offset
  // falls below the one before it (the last bounds them all then).
  for (std::size_t k = 1; k < chain_offsets.size(); ++k)
    if (chain_offsets[k] < chain_offsets[k - 1])
      return zodi_core::Err(ZodiError::Mismatch("polymer chain offsets must not decrease"));
  GpuPolymer p;
  p.chain_offsets = VORN_TRY(device_upload<std::uint32_t>(*inner_, chain_offsets));
  p.chain_indices = VORN_TRY(device_upload<std::uint32_t>(*inner_, chain_indices));
  // Each optional list is checked only when present. A bad length fails after the chain arrays
  // have already been uploaded.
  if (bond_pairs) {
    if (bond_pairs->size() % 2 != 0) return zodi_core::Err(ZodiError::Mismatch("bond_pairs length must be even"));
    p.bond_pairs = VORN_TRY(device_upload<std::uint32_t>(*inner_, *bond_pairs));
    p.n_bonds = bond_pairs->size() / 2;
  }
  if (angle_triplets) {
    if (angle_triplets->size() % 3 != 0)
      return zodi_core::Err(ZodiError::Mismatch("angle_triplets length must be a multiple of 3"));
    p.angle_triplets = VORN_TRY(device_upload<std::uint32_t>(*inner_, *angle_triplets));
    p.n_angles = angle_triplets->size() / 3;
  }
  p.n_chains = chain_offsets.size() - 1;
  // index_end covers only the indices the chain offsets reach, so entries past the last offset are
  // ignored. It then grows to any bond or angle index above it.
  p.index_end = detail::index_end(chain_indices.first(chain_offsets.back()));
  if (bond_pairs) p.index_end = std::max(p.index_end, detail::index_end(*bond_pairs));
  if (angle_triplets) p.index_end = std::max(p.index_end, detail::index_end(*angle_triplets));
  return p;
}

ZResult<GpuCounts> GpuContext::alloc_counts(std::size_t n) const {
  // Allocates n 64-bit counters, zeroed on allocation.
  return device_alloc_zeroed<std::uint64_t>(*inner_, n);
}

ZStatus GpuContext::reset_counts(GpuCounts& counts) const { return device_zero(*inner_, counts); }

ZResult<std::vector<std::uint64_t>> GpuContext::read_counts(const GpuCounts& counts) const {
  // Reads every counter back, sized by the array's own length.
  std::vector<std::uint64_t> out(counts.len(), 0);
  VORN_TRY(device_read<std::uint64_t>(*inner_, counts, std::span<std::uint64_t>(out)));
  return out;
}

// The same counters with 32-bit values.
ZResult<GpuCountsU32> GpuContext::alloc_counts_u32(std::size_t n) const {
  return device_alloc_zeroed<std::uint32_t>(*inner_, n);
}

ZStatus GpuContext::reset_counts_u32(GpuCountsU32& counts) const { return device_zero(*inner_, counts); }

ZResult<std::vector<std::uint32_t>> GpuContext::read_counts_u32(const GpuCountsU32& counts) const {
  std::vector<std::uint32_t> out(counts.len(), 0);
  VORN_TRY(device_read<std::uint32_t>(*inner_, counts, std::span<std::uint32_t>(out)));
  return out;
}

}  // namespace zodi_gpu::cuda
