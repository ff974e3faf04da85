#pragma once
// The frames of a slab with one list of entries filed by cell on the host
// (see HostCells), their device copies, and the launches of a kernel that
// takes one item of another list per thread and visits the cells about it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/src/cuda/host_cells.hpp"

namespace zodi_gpu::cuda {

// The indices of a selection on the host: those it holds, or (made without
// them) read back into `scratch`.
ZResult<std::span<const std::uint32_t>> host_indices(const GpuContextInner& c, const GpuSelection& sel,
                                                     std::vector<std::uint32_t>& scratch);

// The periodic cell of each frame of a chunk: three edges a frame
// (`box_l`, orthorhombic), or three cell rows and three rows of their
// inverse a frame, the first row's w naming the kind (0 none, 1
// orthorhombic with the edges on the diagonal, 2 triclinic); with neither,
// every frame has an open grid over its filed entries.
struct FrameCells {
  std::span<const float> box_l;
  std::span<const Float4> cell, inv;
};

// Frames [f0, f0 + nf) of a chunk with one list of entries (b) filed by
// cell, frame by frame, and the cell of every entry of another list (a).
struct FiledSlab {
  HostCells grid;
  std::vector<std::uint32_t> a_cell, b_ids, starts, base, dims;
  std::vector<Float4> b_pos;
  std::uint64_t longest = 0;  // the most entries of one cell

  void file(std::span<const Float4> coords, std::size_t n_atoms, std::size_t f0, std::size_t nf,
            std::span<const std::uint32_t> idx_a, std::span<const std::uint32_t> idx_b, double reach,
            std::size_t max_cells, const FrameCells& cells);
  // Entries of b that one entry of a can meet: those of the 27 cells about it.
  std::uint64_t reach_entries() const {
    const std::uint64_t n_b = base.empty() ? 0 : b_pos.size() / base.size();
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(n_b, 27 * longest));
  }
};

struct DeviceSlab {
  DeviceArray<std::uint32_t> a_cell, b_ids, starts, base, dims;
  DeviceArray<Float4> b_pos;
};

ZResult<DeviceSlab> upload_slab(const GpuContextInner& c, const FiledSlab& s);

// Device bytes a frame of a filed slab takes (n_b entries filed into at most
// max_cells cells, n_a entries located).
inline std::uint64_t filed_bytes(std::size_t n_a, std::size_t n_b, std::size_t max_cells) {
  return std::uint64_t{n_a} * 4 + std::uint64_t{n_b} * (sizeof(Float4) + 4) + (max_cells + 2) * 4 + 12;
}

// Calls run(g0, gn, i0, ni) over launches that cover nf frames × n items of
// `steps` inner steps each: at most the device's work bound in steps (see
// DeviceLimits::work_per_launch) and `most` items a launch.
template <class Run>
ZStatus for_each_launch(const GpuContextInner& c, std::size_t nf, std::size_t n, std::uint64_t steps,
                        std::uint64_t most, Run&& run) {
  const std::uint64_t bound = c.limits().work_per_launch;
  const std::size_t tile = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({n, most, std::max<std::uint64_t>(frame::kBlock, bound / steps)})));
  const std::size_t frames =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(bound / (std::uint64_t{tile} * steps), 1, nf));
  for (std::size_t g0 = 0; g0 < nf; g0 += frames)
    for (std::size_t i0 = 0; i0 < n; i0 += tile)
      VORN_TRY(run(g0, std::min(frames, nf - g0), i0, std::min(tile, n - i0)));
  return {};
}

}  // namespace zodi_gpu::cuda
