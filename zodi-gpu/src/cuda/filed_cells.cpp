/*
 * Builds per-frame cell lists on the host for a run of frames and copies them to the device.
 * host_indices supplies a selection's atom indices on the host. FiledSlab::file sorts each frame's
 * B atoms into a grid chosen from that frame's box and records the cell of each A atom.
 * upload_slab copies the resulting flat arrays into a DeviceSlab. Per-frame arrays are stored
 * frame after frame, and base gives each frame's offset into the shared starts array.
 */
#include "zodi-gpu/src/cuda/filed_cells.hpp"

#include <array>

namespace zodi_gpu::cuda {

// Returns sel.host_indices directly when it holds all n_sel entries; otherwise reads the device
// copy into scratch. The span points into sel or scratch, so that source must outlive it.
ZResult<std::span<const std::uint32_t>> host_indices(const GpuContextInner& c, const GpuSelection& sel,
                                                     std::vector<std::uint32_t>& scratch) {
  if (sel.host_indices.size() == sel.n_sel) return std::span<const std::uint32_t>(sel.host_indices);
  scratch.assign(sel.n_sel, 0);
  VORN_TRY(device_read<std::uint32_t>(c, sel.indices, std::span<std::uint32_t>(scratch)));
  return std::span<const std::uint32_t>(scratch);
}

void FiledSlab::file(std::span<const Float4> coords, std::size_t n_atoms, std::size_t f0, std::size_t nf,
                     std::span<const std::uint32_t> idx_a, std::span<const std::uint32_t> idx_b, double reach,
                     std::size_t max_cells, const FrameCells& cells) {
  const std::size_t n_a = idx_a.size(), n_b = idx_b.size();
  a_cell.resize(nf * n_a);
  b_ids.resize(nf * n_b);
  b_pos.resize(nf * n_b);
  base.resize(nf);
  dims.resize(3 * nf);
  starts.clear();
  longest = 0;
  for (std::size_t f = 0; f < nf; ++f) {
    const std::size_t g = f0 + f;
    // Coordinates are stored frame after frame: frame g occupies n_atoms entries starting at g ×
    // n_atoms.
    const auto pos = coords.subspan(g * n_atoms, n_atoms);
    // The grid kind is read from w of the frame's first cell row, and is 0 when there is no cell
    // data.
    const float kind = cells.cell.empty() ? 0.0f : cells.cell[3 * g].w;
    if (!cells.box_l.empty()) {
      const auto l = cells.box_l.subspan(3 * g, 3);
      grid.periodic({l[0], l[1], l[2]}, reach, max_cells);
    } else if (kind == 1.0f) {
      // Kind 1 uses only the diagonal: x of row 0, y of row 1 and z of row 2.
      grid.periodic({cells.cell[3 * g].x, cells.cell[3 * g + 1].y, cells.cell[3 * g + 2].z}, reach, max_cells);
    } else if (kind == 2.0f) {
      std::array<float, 9> inv{};
      for (std::size_t r = 0; r < 3; ++r) {
        const Float4& v = cells.inv[3 * g + r];
        inv[3 * r] = v.x;
        inv[3 * r + 1] = v.y;
        inv[3 * r + 2] = v.z;
      }
      grid.triclinic(inv, reach, max_cells);
    } else {
      // With no box, the grid is fitted to the B positions of this frame.
      grid.open(pos, idx_b, reach, max_cells);
    }
    // Each frame appends cells() + 1 entries to starts. For example, with 8 cells in frame 0,
    // base[1] becomes 9.
    base[f] = static_cast<std::uint32_t>(starts.size());
    starts.resize(starts.size() + grid.cells() + 1);
    longest = std::max<std::uint64_t>(
        longest, grid.file(pos, idx_b, starts.data() + base[f], b_pos.data() + f * n_b, b_ids.data() + f * n_b));
    // Records the cell of each A atom, placing frame f's entries at f × n_a.
    for (std::size_t k = 0; k < n_a; ++k) a_cell[f * n_a + k] = grid.cell_of(pos[idx_a[k]]);
    std::copy(grid.dims().begin(), grid.dims().end(), dims.begin() + static_cast<std::ptrdiff_t>(3 * f));
  }
}

ZResult<DeviceSlab> upload_slab(const GpuContextInner& c, const FiledSlab& s) {
  DeviceSlab d;
  d.a_cell = VORN_TRY(device_upload<std::uint32_t>(c, s.a_cell));
  d.b_ids = VORN_TRY(device_upload<std::uint32_t>(c, s.b_ids));
  d.starts = VORN_TRY(device_upload<std::uint32_t>(c, s.starts));
  d.base = VORN_TRY(device_upload<std::uint32_t>(c, s.base));
  d.dims = VORN_TRY(device_upload<std::uint32_t>(c, s.dims));
  d.b_pos = VORN_TRY(device_upload<Float4>(c, s.b_pos));
  return d;
}

}  // namespace zodi_gpu::cuda
