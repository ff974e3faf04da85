// Closest atom and minimum pair distance (block reductions), Hausdorff
// distance, neighbour counts, pairwise distances, distances to a reference
// and minimum distances to points.
#include <algorithm>
#include <cstdint>
#include <vector>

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

namespace {

// Checks the coordinate buffer against n_atoms and n_frames first. It then checks that the
// selection's index_end lies within n_atoms.
ZStatus check_sel(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel) {
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  return frame::check_index_bound(sel.index_end, n_atoms, "selection");
}


}  // namespace

// Returns one float per frame from closest_atom_point, which compares the selection against one
// fixed point. Each frame is reduced by a single block.
ZResult<std::vector<float>> GpuContext::closest_atom(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuSelection& sel,
                                                     std::array<float, 3> point,
                                                     std::span<const Float4> boxes) const {
  // With no frames the result is empty before any check. The box count is checked next, before the
  // empty-selection return, so a wrong box buffer is reported even when nothing is selected.
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // An empty selection gives -1 for every frame without a launch, and it skips the selection
  // bounds check.
  if (sel.n_sel == 0) return std::vector<float>(n_frames, -1.0f);
  VORN_TRY(check_sel(coords.size(), n_atoms, n_frames, sel));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames, 0.0f);
  // The point goes to the kernel by value as a Float4, with w set to 0.
  const Float4 p{point[0], point[1], point[2], 0.0f};
  // The per-frame bytes follow what each slab uploads: n_atoms coordinates plus one box, each a
  // Float4, and one float of output. The work per frame is one unit per selected atom.
  const FrameCost cost{n_atoms, (n_atoms + 1) * sizeof(Float4) + sizeof(float), sel.n_sel};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::x, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    // Launches one block per frame on grid x, which is why the slab is cut along FrameAxis::x.
    // Shared memory is 2 * kBlock 4-byte values, two per thread.
    VORN_TRY(frame::launch(c, Slot::closest_atom_point, Dim3{static_cast<unsigned>(nf), 1, 1}, Dim3{kBlock, 1, 1},
                           2 * kBlock * 4, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           i32(n_atoms), i32(nf), p, d_boxes.device_ptr(), out.device_ptr()));
    return read_into(c, out, rows(result, 1, f0, nf));
  }));
  return result;
}

// Returns one float per frame from mindist_pairs over every pair of sel_a and sel_b. sel_a is cut
// into tiles, and every tile launch writes into the same per-frame slot.
ZResult<std::vector<float>> GpuContext::mindist_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuSelection& sel_a,
                                                      const GpuSelection& sel_b,
                                                      std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // If either selection is empty there are no pairs, so every frame gets 0 and nothing is
  // launched.
  if (sel_a.n_sel == 0 || sel_b.n_sel == 0) return std::vector<float>(n_frames, 0.0f);
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_a.n_sel, 1));
  VORN_TRY(frame::check_output(sel_b.n_sel, 1));
  const GpuContextInner& c = *inner_;
  const std::size_t n_a = sel_a.n_sel, n_b = sel_b.n_sel;
  // Launches of at most the work bound in pairs: a tile of the first
  // selection against all of the second, over as many frames as that allows.
  const std::size_t a_tile = std::clamp<std::size_t>(c.limits().work_per_launch / n_b, 1, n_a);
  const std::uint64_t tile_pairs = std::uint64_t{a_tile} * n_b;
  // Each frame's pairs spread over blocks of at least 64 pairs a thread.
  const unsigned per_frame = static_cast<unsigned>(std::clamp<std::uint64_t>(
      (tile_pairs + 64 * kBlock - 1) / (64 * kBlock), 1, std::min(4096u, c.limits().grid_x)));
  std::vector<float> result(n_frames, 0.0f);
  const FrameCost cost{n_atoms, (n_atoms + 1) * sizeof(Float4) + sizeof(float), tile_pairs};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    // Starts at 1e30 rather than zero because the slot holds a running value across all tile
    // launches, and every launch gets the same out pointer.
    auto out = VORN_TRY(device_upload<float>(c, std::vector<float>(nf, 1.0e30f)));
    for (std::size_t a0 = 0; a0 < n_a; a0 += a_tile) {
      const std::size_t na = std::min(a_tile, n_a - a0);
      // A shorter last tile (na below a_tile) gets fewer blocks. Its count is its own pairs over
      // 64 * kBlock, plus one, never above per_frame.
      const unsigned blocks = static_cast<unsigned>(std::min<std::uint64_t>(
          per_frame, (std::uint64_t{na} * n_b + 64 * kBlock - 1) / (64 * kBlock) + 1));
      // Grid y carries the slab's frames, which is why slabs are cut along FrameAxis::y. Each
      // block takes kBlock 4-byte values of shared memory.
      VORN_TRY(frame::launch(c, Slot::mindist_pairs, Dim3{blocks, static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1},
                             kBlock * 4, d_coords.device_ptr(), sel_a.indices.device_ptr(),
                             sel_b.indices.device_ptr(), i32(a0), i32(na), i32(n_b), i32(n_atoms), i32(nf),
                             d_boxes.device_ptr(), out.device_ptr()));
    }
    // The sentinel check below runs on this host copy. Its form !(x < 1e29) also turns NaN into 0.
    VORN_TRY(read_into(c, out, rows(result, 1, f0, nf)));
    // No pair at a number's distance (positions not finite): 0 as before.
    for (std::size_t f = f0; f < f0 + nf; ++f)
      if (!(result[f] < 1.0e29f)) result[f] = 0.0f;
    return {};
  }));
  return result;
}

namespace {

// Computes the Hausdorff value per frame in three launches. Two launches fill min_a and min_b with
// one value per entry of a and of b, each against the whole other selection. hausdorff_reduce then
// folds both arrays into one float per frame. When triclinic is set, cell rows and image records
// replace the boxes.
ZResult<std::vector<float>> hausdorff(const GpuContextInner& c, std::span<const Float4> coords, std::size_t n_atoms,
                                      std::size_t n_frames, const GpuSelection& a, const GpuSelection& b,
                                      std::span<const Float4> boxes, std::span<const Float4> cell,
                                      std::span<const Float4> inv, bool triclinic) {
  if (n_frames == 0) return std::vector<float>{};
  // Only the geometry in use is checked. The other spans arrive empty from the two public
  // wrappers.
  if (triclinic) VORN_TRY(frame::check_cells(cell.size(), inv.size(), n_frames));
  else VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // If either selection is empty, every frame gets 0 and nothing is launched.
  if (a.n_sel == 0 || b.n_sel == 0) return std::vector<float>(n_frames, 0.0f);
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, a, b));
  std::vector<float> result(n_frames, 0.0f);
  // Each side's launch measures every pair of a frame once.
  const FrameCost cost{std::max({n_atoms, a.n_sel, b.n_sel}),
                       (n_atoms + 3 + kImageRows) * sizeof(Float4) + (a.n_sel + b.n_sel + 1) * sizeof(float),
                       a.n_sel * b.n_sel};
  // The last launch puts frames on grid x, the first two on y: slabs fit both.
  std::vector<Float4> records;
  // records is declared outside the slab loop, so its storage is reused from slab to slab.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    DeviceArray<Float4> d_boxes, d_cell, d_inv;
    if (triclinic) {
      // Each frame has three cell rows, so frame f0 starts at row 3 * f0.
      d_cell = VORN_TRY(device_upload<Float4>(c, cell.subspan(3 * f0, 3 * nf)));
      // The inverse rows are not uploaded as given. image_records builds kImageRows rows per frame
      // from cell and inv for frames f0 .. f0 + nf, and those rows become d_inv.
      image_records(cell, inv, f0, nf, records);
      d_inv = VORN_TRY(device_upload<Float4>(c, std::span<const Float4>(records)));
    } else {
      d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    }
    // Holds one value per entry per frame, frame-major: entry i of frame f sits at f * n_sel + i.
    auto min_a = VORN_TRY(device_alloc_zeroed<float>(c, a.n_sel * nf));
    auto min_b = VORN_TRY(device_alloc_zeroed<float>(c, b.n_sel * nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    const Dim3 block{kBlock, 1, 1};
    // Each entry of `own` against every entry of the other selection, in
    // tiles of `own` within the work bound.
    auto side = [&](bool own_is_a, DeviceArray<float>& mins) -> ZStatus {
      // Only the own selection is tiled. Its indices are offset by first, while the other
      // selection is passed whole.
      const GpuSelection& own = own_is_a ? a : b;
      const GpuSelection& other = own_is_a ? b : a;
      const Slot slot = triclinic ? (own_is_a ? Slot::min_dist_a_triclinic : Slot::min_dist_b_triclinic)
                                  : (own_is_a ? Slot::min_dist_a : Slot::min_dist_b);
      return frame::for_each_item_tile(
          c, nf, own.n_sel, other.n_sel,
          [&](std::size_t f, std::size_t frames, std::size_t first, std::size_t count) -> ZStatus {
            const DevPtr pos = frame::at(d_coords, f * n_atoms), mine = frame::at(own.indices, first);
            // The kernel always takes (sel_a, n_a, sel_b, n_b) in that order, whichever side runs.
            // The tile therefore replaces a's or b's pointer and count, and the other side keeps
            // its full selection.
            const DevPtr sel_a = own_is_a ? mine : a.indices.device_ptr();
            const DevPtr sel_b = own_is_a ? b.indices.device_ptr() : mine;
            const int n_a = i32(own_is_a ? count : a.n_sel), n_b = i32(own_is_a ? b.n_sel : count);
            // Each tile writes at its own place in the frame-major array: frame f, entries first
            // .. first + count.
            const DevPtr into = frame::at(mins, f * own.n_sel + first);
            const Dim3 grid{blocks_for(count), static_cast<unsigned>(frames), 1};
            // Triclinic launches pass the frame's three cell rows and its kImageRows records. Box
            // launches pass one box per frame.
            if (triclinic)
              return frame::launch(c, slot, grid, block, 0, pos, sel_a, sel_b, n_a, n_b, i32(n_atoms), i32(frames),
                                   frame::at(d_cell, 3 * f), frame::at(d_inv, kImageRows * f), into);
            return frame::launch(c, slot, grid, block, 0, pos, sel_a, sel_b, n_a, n_b, i32(n_atoms), i32(frames),
                                 frame::at(d_boxes, f), into);
          });
    };
    // Both sides run before the reduce, which reads min_a and min_b together.
    VORN_TRY(side(true, min_a));
    VORN_TRY(side(false, min_b));
    // Launches one block per frame on grid x, with kBlock 4-byte values of shared memory, and
    // writes one float per frame into out.
    VORN_TRY(frame::launch(c, Slot::hausdorff_reduce, Dim3{static_cast<unsigned>(nf), 1, 1}, block, kBlock * 4,
                           min_a.device_ptr(), min_b.device_ptr(), i32(a.n_sel), i32(b.n_sel), i32(nf),
                           out.device_ptr()));
    return read_into(c, out, rows(result, 1, f0, nf));
  }));
  return result;
}

}  // namespace

// Box form. It passes empty cell and inverse spans, which hausdorff neither checks nor reads when
// triclinic is false.
ZResult<std::vector<float>> GpuContext::hausdorff_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, const GpuSelection& sel_a,
                                                        const GpuSelection& sel_b,
                                                        std::span<const Float4> boxes) const {
  return hausdorff(*inner_, coords, n_atoms, n_frames, sel_a, sel_b, boxes, {}, {}, false);
}

// Triclinic form. boxes is empty and unused, and cell holds three rows per frame.
ZResult<std::vector<float>> GpuContext::hausdorff_pairs_triclinic(std::span<const Float4> coords,
                                                                  std::size_t n_atoms, std::size_t n_frames,
                                                                  const GpuSelection& sel_a,
                                                                  const GpuSelection& sel_b,
                                                                  std::span<const Float4> cell,
                                                                  std::span<const Float4> inv) const {
  return hausdorff(*inner_, coords, n_atoms, n_frames, sel_a, sel_b, {}, cell, inv, true);
}

// Returns one count per frame from search_neighbors_count. The probes are cut into tiles, and each
// tile runs against every target with the given cutoff.
ZResult<std::vector<std::uint32_t>> GpuContext::search_neighbors(std::span<const Float4> coords, std::size_t n_atoms,
                                                                 std::size_t n_frames, float cutoff,
                                                                 const GpuSelection& target,
                                                                 const GpuSelection& probe,
                                                                 std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<std::uint32_t>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // If either selection is empty, every frame gets 0 and nothing is launched.
  if (target.n_sel == 0 || probe.n_sel == 0) return std::vector<std::uint32_t>(n_frames, 0u);
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, target, probe));
  const GpuContextInner& c = *inner_;
  std::vector<std::uint32_t> result(n_frames, 0u);
  // The work per frame is target × probe pairs, which is the bound the probe tiles are cut to.
  const FrameCost cost{n_atoms, (n_atoms + 1) * sizeof(Float4) + sizeof(std::uint32_t), target.n_sel * probe.n_sel};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    // Zeroed because every probe tile of a frame receives the same counter, frame::at(counts, f),
    // so all tiles of that frame meet in one number.
    auto counts = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, nf));
    // Probes in tiles within the work bound, each against every target.
    VORN_TRY(frame::for_each_item_tile(
        c, nf, probe.n_sel, target.n_sel,
        [&](std::size_t f, std::size_t frames, std::size_t first, std::size_t count) -> ZStatus {
          // cutoff is passed as a float, the "f" in the kernel's signature. Frames run on grid y
          // and the tile's probes on grid x.
          return frame::launch(c, Slot::search_neighbors_count,
                               Dim3{blocks_for(count), static_cast<unsigned>(frames), 1}, Dim3{kBlock, 1, 1}, 0,
                               frame::at(d_coords, f * n_atoms), target.indices.device_ptr(),
                               frame::at(probe.indices, first), i32(target.n_sel), i32(count), i32(n_atoms),
                               i32(frames), frame::at(d_boxes, f), cutoff, frame::at(counts, f));
        }));
    return read_into(c, counts, rows(result, 1, f0, nf));
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::pairwise_distance(std::span<const Float4> coords, std::size_t n_atoms,
                                                          std::size_t n_frames, const GpuSelection& sel_a,
                                                          const GpuSelection& sel_b,
                                                          std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  const std::size_t n_pairs = sel_a.n_sel * sel_b.n_sel;
  // Unlike the other operations here, having no pairs gives an empty vector, not a row of zeros
  // per frame.
  if (n_pairs == 0) return std::vector<float>{};
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_a.n_sel, sel_b.n_sel));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_pairs * n_frames, 0.0f);
  // The work is 0, so there is no tiling: each slab is a single launch of blocks_for(n_pairs) × nf
  // blocks. The bytes cover the coordinates, one box and the frame's row of n_pairs floats.
  const FrameCost cost{std::max(n_atoms, n_pairs), (n_atoms + 1) * sizeof(Float4) + n_pairs * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_pairs * nf));
    VORN_TRY(frame::launch(c, Slot::pairwise_distance, Dim3{blocks_for(n_pairs), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel_a.indices.device_ptr(),
                           sel_b.indices.device_ptr(), i32(sel_a.n_sel), i32(sel_b.n_sel), i32(n_atoms), i32(nf),
                           d_boxes.device_ptr(), out.device_ptr()));
    return read_into(c, out, rows(result, n_pairs, f0, nf));
  }));
  return result;
}

// Returns one float per selected atom per frame. One reference array serves every frame, since
// ref.coords is passed without a frame offset.
ZResult<std::vector<float>> GpuContext::distance_to_reference(std::span<const Float4> coords, std::size_t n_atoms,
                                                              std::size_t n_frames, const GpuSelection& sel,
                                                              const GpuReference& ref,
                                                              std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // Here the selection is checked before the empty case, so a bad index_end is reported even when
  // n_sel is 0.
  VORN_TRY(check_sel(coords.size(), n_atoms, n_frames, sel));
  // The reference needs at least n_sel entries; extra entries are accepted.
  if (ref.count < sel.n_sel) return zodi_core::Err(ZodiError::Mismatch("reference shorter than the selection"));
  if (sel.n_sel == 0) return std::vector<float>{};
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames * sel.n_sel, 0.0f);
  // Each frame's output row is n_sel floats. The work is 0, so each slab is one launch.
  const FrameCost cost{std::max(n_atoms, sel.n_sel), (n_atoms + 1) * sizeof(Float4) + sel.n_sel * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * sel.n_sel));
    VORN_TRY(frame::launch(c, Slot::distance_to_reference, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), d_boxes.device_ptr(),
                           out.device_ptr()));
    return read_into(c, out, rows(result, sel.n_sel, f0, nf));
  }));
  return result;
}

// Returns one float per point per frame, from each point against every selected atom. The image
// flag reaches the kernel as 1 or 0.
ZResult<std::vector<float>> GpuContext::min_distance_points(std::span<const Float4> coords, std::size_t n_atoms,
                                                            std::size_t n_frames, const GpuSelection& sel,
                                                            std::span<const Float4> points,
                                                            std::span<const Float4> cell,
                                                            std::span<const Float4> inv, bool image) const {
  if (n_frames == 0) return std::vector<float>{};
  // Points must split evenly over the frames: 12 points over 4 frames give 3 per frame, while 10
  // over 4 fail here.
  if (points.size() % n_frames != 0) return zodi_core::Err(ZodiError::Mismatch("points length buffer mismatch"));
  // cell and inv are checked and uploaded whatever image is. image only decides the 1 or 0 passed
  // to the kernel.
  VORN_TRY(frame::check_cells(cell.size(), inv.size(), n_frames));
  // An empty selection gives 0 for every point, before the selection bounds check runs.
  if (sel.n_sel == 0) return std::vector<float>(points.size(), 0.0f);
  VORN_TRY(check_sel(coords.size(), n_atoms, n_frames, sel));
  const std::size_t n_points = points.size() / n_frames;
  VORN_TRY(frame::check_output(n_points, 1));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(points.size(), 0.0f);
  // Per frame, the bytes are the coordinates, that frame's points, three cell rows and kImageRows
  // image records, all as Float4, plus one float per point. The work is points × selected atoms.
  const FrameCost cost{std::max(n_atoms, n_points),
                       (n_atoms + n_points + 3 + kImageRows) * sizeof(Float4) + n_points * sizeof(float),
                       n_points * sel.n_sel};
  std::vector<Float4> records;
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Points are frame-major with n_points per frame, so the slab's points start at f0 * n_points.
    auto d_points = VORN_TRY(device_upload<Float4>(c, points.subspan(f0 * n_points, nf * n_points)));
    auto d_cell = VORN_TRY(device_upload<Float4>(c, cell.subspan(3 * f0, 3 * nf)));
    image_records(cell, inv, f0, nf, records);
    auto d_inv = VORN_TRY(device_upload<Float4>(c, std::span<const Float4>(records)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * n_points));
    // Points in tiles within the work bound, each against every selected atom.
    VORN_TRY(frame::for_each_item_tile(
        c, nf, n_points, sel.n_sel,
        [&](std::size_t f, std::size_t frames, std::size_t first, std::size_t count) -> ZStatus {
          // Each tile of points is offset into both d_points and out by f * n_points + first. Tile
          // results therefore land at their points' places in the frame's row.
          return frame::launch(c, Slot::min_dist_points, Dim3{blocks_for(count), static_cast<unsigned>(frames), 1},
                               Dim3{kBlock, 1, 1}, 0, frame::at(d_coords, f * n_atoms), sel.indices.device_ptr(),
                               i32(sel.n_sel), frame::at(d_points, f * n_points + first), i32(count), i32(n_atoms),
                               i32(frames), frame::at(d_cell, 3 * f), frame::at(d_inv, kImageRows * f), image ? 1 : 0,
                               frame::at(out, f * n_points + first));
        }));
    return read_into(c, out, rows(result, n_points, f0, nf));
  }));
  return result;
}

}  // namespace zodi_gpu::cuda
