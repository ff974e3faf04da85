// Selection gathering, cell replication, imaging, native contact counts and
// hydrogen-bond counts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zodi-gpu/src/cuda/filed_cells.hpp"
#include "zodi-gpu/src/cuda/cell_reach.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::FrameAxis;
using frame::FrameCost;
using frame::i32;
using frame::kBlock;
using frame::read_into;
using frame::rows;
using frame::upload_frames;


// Runs per-frame geometry on the GPU: it copies selected atoms' coordinates, tiles them over cell
// repeats, images coordinates through cell matrices, and counts native contacts and hydrogen
// bonds. Each public method checks sizes and index bounds and sizes a frame-major host result. It
// then lets frame::for_each_slab cut the frames into slabs sized by a FrameCost. For each slab it
// uploads that slab's coordinates and per-frame data, launches a kernel whose grid y is the frame
// within the slab, and reads the output into the slab's rows. Both hydrogen-bond methods go
// through hbond_counts_by_cell, which files acceptors by cells and lets a caller lambda issue each
// launch.
ZResult<std::vector<float>> GpuContext::gather_selection(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, const GpuSelection& sel) const {
  // No frames or an empty selection returns an empty vector before any size check, so mismatched
  // coordinates go unreported in that case.
  if (n_frames == 0 || sel.n_sel == 0) return std::vector<float>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  VORN_TRY(frame::check_output(3 * sel.n_sel, 1));
  const GpuContextInner& c = *inner_;
  // Three floats per selected atom per frame: 4 selected atoms give a 12-float row, and frame f's
  // row starts at f * 12.
  const std::size_t width = 3 * sel.n_sel;
  std::vector<float> result(width * n_frames, 0.0f);
  // The per-frame bytes are the frame's uploaded coordinates plus its output row, which is what
  // one more frame adds to a slab.
  const FrameCost cost{std::max(n_atoms, width), n_atoms * sizeof(Float4) + width * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, width * nf));
    // One thread per selected atom along x and one slab frame along y; the kernel is told the
    // slab's frame count nf, not n_frames.
    VORN_TRY(frame::launch(c, Slot::gather_selection, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           i32(n_atoms), i32(nf), out.device_ptr()));
    // rows(...) addresses frames [f0, f0 + nf) of result, so each slab fills only its own rows.
    return read_into(c, out, rows(result, width, f0, nf));
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::replicate_cell(std::span<const Float4> coords, std::size_t n_atoms,
                                                       std::size_t n_frames, const GpuSelection& sel,
                                                       std::span<const Float4> cell, std::size_t rx, std::size_t ry,
                                                       std::size_t rz) const {
  if (n_frames == 0 || sel.n_sel == 0) return std::vector<float>{};
  // Three Float4 cell rows per frame; this size is checked even before the zero-repeat case below.
  if (cell.size() != 3 * n_frames) return zodi_core::Err(ZodiError::Mismatch("cell vector buffer mismatch"));
  // A zero repeat count along any axis means no copies: an empty vector, not zero-filled rows.
  if (rx == 0 || ry == 0 || rz == 0) return std::vector<float>{};
  // The kernel forms rx × ry × rz, n_sel × reps and one frame's output offsets in 32 bits.
  VORN_TRY(frame::check_output(rx, ry));
  VORN_TRY(frame::check_output(rx * ry, rz));
  // Copies per selected atom. For example, rx = 2, ry = 1 and rz = 3 give 6, so 10 selected atoms
  // need a 3 * 10 * 6 = 180-float row per frame.
  const std::size_t reps = rx * ry * rz;
  VORN_TRY(frame::check_output(sel.n_sel, reps));
  VORN_TRY(frame::check_output(3 * sel.n_sel * reps, 1));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  const std::size_t width = 3 * sel.n_sel * reps;
  std::vector<float> result(width * n_frames, 0.0f);
  // The n_atoms + 3 Float4 per frame are the frame's coordinates and its three cell rows.
  const FrameCost cost{std::max(n_atoms, width), (n_atoms + 3) * sizeof(Float4) + width * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Only the slab's cell rows are uploaded: frame f0 starts at row 3 * f0.
    auto d_cell = VORN_TRY(device_upload<Float4>(c, cell.subspan(3 * f0, 3 * nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, width * nf));
    VORN_TRY(frame::launch(c, Slot::replicate_cell,
                           Dim3{blocks_for(sel.n_sel * reps), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1}, 0,
                           d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           d_cell.device_ptr(), i32(rx), i32(ry), i32(rz), out.device_ptr()));
    return read_into(c, out, rows(result, width, f0, nf));
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::image_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, std::span<const Float4> cell,
                                                     std::span<const Float4> inv,
                                                     const DeviceArray<std::uint32_t>& mask) const {
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_cells(cell.size(), inv.size(), n_frames));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  // The mask goes to the kernel along with n_atoms, so it must hold at least n_atoms entries; a
  // longer mask is accepted.
  if (mask.len() < n_atoms) return zodi_core::Err(ZodiError::Mismatch("mask shorter than n_atoms"));
  VORN_TRY(frame::check_output(3 * n_atoms, 1));
  const GpuContextInner& c = *inner_;
  const std::size_t width = 3 * n_atoms;
  std::vector<float> result(width * n_frames, 0.0f);
  // n_atoms + 6 Float4 per frame: the coordinates plus three cell rows and three inverse rows.
  const FrameCost cost{width, (n_atoms + 6) * sizeof(Float4) + width * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_cell = VORN_TRY(device_upload<Float4>(c, cell.subspan(3 * f0, 3 * nf)));
    auto d_inv = VORN_TRY(device_upload<Float4>(c, inv.subspan(3 * f0, 3 * nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, width * nf));
    // Grid x covers every atom rather than a selection, matching the 3 * n_atoms-float output row.
    VORN_TRY(frame::launch(c, Slot::image_coords, Dim3{blocks_for(n_atoms), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), i32(n_atoms), i32(nf), d_cell.device_ptr(),
                           d_inv.device_ptr(), mask.device_ptr(), out.device_ptr()));
    return read_into(c, out, rows(result, width, f0, nf));
  }));
  return result;
}

ZResult<std::vector<std::uint32_t>> GpuContext::native_contacts_counts(std::span<const Float4> coords,
                                                                       std::size_t n_atoms, std::size_t n_frames,
                                                                       float cutoff, const GpuPairList& pairs,
                                                                       std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<std::uint32_t>{};
  // Boxes are checked before the no-pair shortcut, so a bad box buffer fails even when there are
  // no pairs.
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // No pairs gives one zero count per frame rather than an empty vector.
  if (pairs.n_pairs == 0) return std::vector<std::uint32_t>(n_frames, 0u);
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(pairs.index_end, n_atoms, "pair"));
  const GpuContextInner& c = *inner_;
  std::vector<std::uint32_t> result(n_frames, 0u);
  // Per frame: the coordinates plus one box Float4, and one 32-bit counter.
  const FrameCost cost{n_atoms, (n_atoms + 1) * sizeof(Float4) + sizeof(std::uint32_t), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    // One counter per slab frame, zeroed so that each frame's count starts from 0.
    auto counts = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, nf));
    // One thread per pair along x and one slab frame along y; the boxes were uploaded starting at
    // frame f0.
    VORN_TRY(frame::launch(c, Slot::native_contacts_count,
                           Dim3{blocks_for(pairs.n_pairs), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1}, 0,
                           d_coords.device_ptr(), pairs.pairs.device_ptr(), i32(pairs.n_pairs), i32(n_atoms),
                           i32(nf), d_boxes.device_ptr(), cutoff, counts.device_ptr()));
    return read_into(c, counts, rows(result, 1, f0, nf));
  }));
  return result;
}

namespace {

// The cells given to the hydrogen-bond operations: none, or three rows and
// their inverse per frame.
ZStatus check_hbond_cells(std::span<const Float4> cell, std::span<const Float4> inv, std::size_t n_frames) {
  // Both empty means no imaging; any other combination goes to check_cells, which compares the
  // sizes with n_frames.
  if (cell.empty() && inv.empty()) return {};
  return frame::check_cells(cell.size(), inv.size(), n_frames);
}

// The cell rows and image records (image_records) of frames [f0, f0 + nf)
// as the hydrogen-bond kernels read them: zeros (no imaging) for every
// frame when none were given. `records`: room for the records.
ZResult<std::pair<DeviceArray<Float4>, DeviceArray<Float4>>> hbond_cells(const GpuContextInner& c,
                                                                          std::span<const Float4> cell,
                                                                          std::span<const Float4> inv,
                                                                          std::size_t f0, std::size_t nf,
                                                                          std::vector<Float4>& records) {
  // Without cells, zero-filled arrays of the same shapes (3 rows and kImageRows records per frame)
  // are allocated, so the launches take the same arguments either way.
  if (cell.empty() && inv.empty()) {
    auto zc = VORN_TRY(device_alloc_zeroed<Float4>(c, 3 * nf));
    auto zi = VORN_TRY(device_alloc_zeroed<Float4>(c, kImageRows * nf));
    return std::pair{std::move(zc), std::move(zi)};
  }
  auto dc = VORN_TRY(device_upload<Float4>(c, cell.subspan(3 * f0, 3 * nf)));
  // Fills the caller's records buffer for frames [f0, f0 + nf); the next line uploads the whole
  // buffer, and the caller reuses it across slabs.
  image_records(cell, inv, f0, nf, records);
  auto di = VORN_TRY(device_upload<Float4>(c, std::span<const Float4>(records)));
  return std::pair{std::move(dc), std::move(di)};
}

// The hydrogen-bond counts of every frame (checks first; `hydrogens` only
// with the angle test): per slab of frames the acceptors are filed by cells
// at least the distance cutoff wide (in each frame's own cell: periodic
// along its edges or its fractional axes, else an open grid over the
// acceptors), and one thread per donor entry visits the cells about its
// donor; `launch` issues one launch of the slab's frames [g0, g0 + gn) for
// donor entries [d0, d0 + nd), given the device copies.
struct HbondSlab {
  // These are references to arrays owned by the slab lambda in hbond_counts_by_cell, so a
  // HbondSlab is valid only during that slab's launches.
  const DeviceArray<Float4>& coords;
  const DeviceSlab& filed;
  const DeviceArray<Float4>& cell;
  const DeviceArray<Float4>& inv;
  const DeviceArray<std::uint32_t>& counts;
};

template <class Launch>
ZResult<std::vector<std::uint32_t>> hbond_counts_by_cell(const GpuContextInner& c, std::span<const Float4> coords,
                                                         std::size_t n_atoms, std::size_t n_frames,
                                                         std::span<const Float4> cell, std::span<const Float4> inv,
                                                         float dist2, const GpuSelection& donors,
                                                         const GpuSelection* hydrogens,
                                                         const GpuSelection& acceptors, Launch&& launch) {
  // Returns an empty vector here, unlike native_contacts_counts, which returns one zero per frame
  // when there is nothing to count.
  if (n_frames == 0 || donors.n_sel == 0 || acceptors.n_sel == 0) return std::vector<std::uint32_t>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(donors.index_end, n_atoms, "donor"));
  // Hydrogen bounds are checked only when hydrogens is non-null, which happens only in the angle
  // variant.
  if (hydrogens != nullptr) VORN_TRY(frame::check_index_bound(hydrogens->index_end, n_atoms, "hydrogen"));
  VORN_TRY(frame::check_index_bound(acceptors.index_end, n_atoms, "acceptor"));
  // The angle kernel reads one hydrogen per donor.
  if (hydrogens != nullptr && hydrogens->n_sel < donors.n_sel)
    return zodi_core::Err(ZodiError::Mismatch("hydrogen list shorter than the donor list"));
  VORN_TRY(check_hbond_cells(cell, inv, n_frames));
  // host_indices yields the donor and acceptor indices on the host for filing; held_d and held_a
  // are storage handed to it, kept in this scope beside idx_d and idx_a.
  std::vector<std::uint32_t> held_d, held_a;
  const auto idx_d = VORN_TRY(host_indices(c, donors, held_d));
  const auto idx_a = VORN_TRY(host_indices(c, acceptors, held_a));
  const std::size_t n_d = donors.n_sel, n_a = acceptors.n_sel;
  VORN_TRY(frame::check_output(n_d, 1));
  VORN_TRY(frame::check_output(n_a, 2));
  std::vector<std::uint32_t> result(n_frames, 0u);
  // No squared distance is at most a negative cutoff (or one that is not a
  // number).
  if (!(dist2 >= 0.0f)) return result;
  // Cells at least the cutoff wide (and not zero wide: coincident atoms).
  const double reach = std::max(std::sqrt(static_cast<double>(dist2)), 1e-6);
  // The cap on cells per frame handed to filing grows with the acceptors: 100 acceptors allow 264
  // cells.
  const std::size_t max_cells = 2 * n_a + 64;
  // Per-frame bytes: coordinates, three cell rows, kImageRows image records, the filed cell data
  // and one counter.
  const FrameCost cost{std::max({n_atoms, n_d, n_a, max_cells + 1}),
                       (n_atoms + 3 + kImageRows) * sizeof(Float4) + filed_bytes(n_d, n_a, max_cells) +
                           sizeof(std::uint32_t),
                       0};
  // filed and records live outside the slab lambda, so their host storage is reused from slab to
  // slab.
  FiledSlab filed;
  std::vector<Float4> records;
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // Files the slab's frames on the host from the donor and acceptor indices, using the cell and
    // inverse but no box lengths; upload_slab below copies the result.
    filed.file(coords, n_atoms, f0, nf, idx_d, idx_a, reach, max_cells, FrameCells{{}, cell, inv});
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    const DeviceSlab d = VORN_TRY(upload_slab(c, filed));
    auto cells = VORN_TRY(hbond_cells(c, cell, inv, f0, nf, records));
    auto counts = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, nf));
    const HbondSlab slab{d_coords, d, cells.first, cells.second, counts};
    // The most threads one launch can have along x. for_each_launch splits the slab's frames and
    // donor entries into launches within it, with g0 relative to the slab.
    const std::uint64_t grid_threads = std::uint64_t{c.limits().grid_x} * kBlock;
    VORN_TRY(for_each_launch(c, nf, n_d, filed.reach_entries(), grid_threads,
                             [&](std::size_t g0, std::size_t gn, std::size_t d0, std::size_t nd) -> ZStatus {
                               return launch(slab, g0, gn, d0, nd);
                             }));
    // Each slab's counters are read back inside the lambda, before the next slab refills filed and
    // records.
    return read_into(c, counts, rows(result, 1, f0, nf));
  }));
  return result;
}

}  // namespace

// Distance-only count with no hydrogens. Its lambda offsets every per-frame device array to slab
// frame g0: coordinates by g0 * n_atoms, donor cells by g0 * n_d, acceptor positions and ids by g0
// * n_a, dims and cell rows by 3 * g0, and image records by kImageRows * g0.
ZResult<std::vector<std::uint32_t>> GpuContext::hbond_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                             std::size_t n_frames, std::span<const Float4> cell,
                                                             std::span<const Float4> inv, float dist2,
                                                             const GpuSelection& donors,
                                                             const GpuSelection& acceptors) const {
  const GpuContextInner& c = *inner_;
  const std::size_t n_d = donors.n_sel, n_a = acceptors.n_sel;
  return hbond_counts_by_cell(
      c, coords, n_atoms, n_frames, cell, inv, dist2, donors, nullptr, acceptors,
      [&](const HbondSlab& s, std::size_t g0, std::size_t gn, std::size_t d0, std::size_t nd) -> ZStatus {
        // Grid x covers donor entries [d0, d0 + nd) and y the gn frames; n_d is still passed
        // whole, because a_cell holds n_d entries per frame.
        return frame::launch(c, Slot::hbond_count, Dim3{blocks_for(nd), static_cast<unsigned>(gn), 1},
                             Dim3{kBlock, 1, 1}, 0, frame::at(s.coords, g0 * n_atoms), donors.indices.device_ptr(),
                             frame::at(s.filed.a_cell, g0 * n_d), i32(n_d), i32(d0), i32(nd), i32(n_atoms), i32(gn),
                             acceptors.indices.device_ptr(), frame::at(s.filed.b_pos, g0 * n_a),
                             frame::at(s.filed.b_ids, g0 * n_a), i32(n_a), s.filed.starts.device_ptr(),
                             frame::at(s.filed.base, g0), frame::at(s.filed.dims, 3 * g0), frame::at(s.cell, 3 * g0),
                             frame::at(s.inv, kImageRows * g0), dist2, frame::at(s.counts, g0));
      });
}

// Adds the angle test: the hydrogens' indices and cos_cutoff go to the kernel, and the shared
// checks require at least as many hydrogens as donors.
ZResult<std::vector<std::uint32_t>> GpuContext::hbond_counts_angle(std::span<const Float4> coords,
                                                                   std::size_t n_atoms, std::size_t n_frames,
                                                                   std::span<const Float4> cell,
                                                                   std::span<const Float4> inv, float dist2,
                                                                   float cos_cutoff, const GpuSelection& donors,
                                                                   const GpuSelection& hydrogens,
                                                                   const GpuSelection& acceptors) const {
  const GpuContextInner& c = *inner_;
  const std::size_t n_d = donors.n_sel, n_a = acceptors.n_sel;
  return hbond_counts_by_cell(
      c, coords, n_atoms, n_frames, cell, inv, dist2, donors, &hydrogens, acceptors,
      [&](const HbondSlab& s, std::size_t g0, std::size_t gn, std::size_t d0, std::size_t nd) -> ZStatus {
        return frame::launch(c, Slot::hbond_count_angle, Dim3{blocks_for(nd), static_cast<unsigned>(gn), 1},
                             Dim3{kBlock, 1, 1}, 0, frame::at(s.coords, g0 * n_atoms), donors.indices.device_ptr(),
                             hydrogens.indices.device_ptr(), frame::at(s.filed.a_cell, g0 * n_d), i32(n_d), i32(d0),
                             i32(nd), i32(n_atoms), i32(gn), acceptors.indices.device_ptr(),
                             frame::at(s.filed.b_pos, g0 * n_a), frame::at(s.filed.b_ids, g0 * n_a), i32(n_a),
                             s.filed.starts.device_ptr(), frame::at(s.filed.base, g0),
                             frame::at(s.filed.dims, 3 * g0), frame::at(s.cell, 3 * g0),
                             frame::at(s.inv, kImageRows * g0), dist2, cos_cutoff, frame::at(s.counts, g0));
      });
}

}  // namespace zodi_gpu::cuda
