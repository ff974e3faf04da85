// Closest top-k and atom mapping, dihedral rotation and chirality volumes,
// ring-pucker distances and histograms, torsion state counts.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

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


// For each frame, one kernel finds each probe atom's (sel_b) minimum distance to the target atoms
// (sel_a) under that frame's box, and a second picks k values from those minima.
ZResult<std::vector<float>> GpuContext::closest_topk(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuSelection& sel_a,
                                                     const GpuSelection& sel_b, std::span<const Float4> boxes,
                                                     std::size_t k) const {
  // No frames or k = 0 give an empty vector before any check.
  if (n_frames == 0 || k == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  VORN_TRY(frame::check_output(k, n_frames));
  // If either selection is empty, every frame gets k entries of -1; coordinates are not checked in
  // that case.
  if (sel_a.n_sel == 0 || sel_b.n_sel == 0) return std::vector<float>(n_frames * k, -1.0f);
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_b.n_sel, 1));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames * k, -1.0f);
  // One block per frame picks the k nearest in k block-wide rounds (at most
  // one round past the last distinct probe atom).
  const std::size_t rounds = std::min(k, sel_b.n_sel + 1);
  // The third field counts pair work per frame: every probe against every target, plus the top-k
  // rounds over the probes.
  const FrameCost cost{std::max({n_atoms, sel_b.n_sel, k}),
                       (n_atoms + 1) * sizeof(Float4) + (sel_b.n_sel + k) * sizeof(float),
                       sel_b.n_sel * (sel_a.n_sel + 2 * rounds)};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    // One minimum per probe atom per frame, with frame f's row at f * sel_b.n_sel.
    auto min_dists = VORN_TRY(device_alloc_zeroed<float>(c, nf * sel_b.n_sel));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * k));
    // Probe atoms in tiles within the work bound, each against every target.
    VORN_TRY(frame::for_each_item_tile(
        c, nf, sel_b.n_sel, sel_a.n_sel,
        [&](std::size_t f, std::size_t frames, std::size_t first, std::size_t count) -> ZStatus {
          return frame::launch(c, Slot::closest_min_dist, Dim3{blocks_for(count), static_cast<unsigned>(frames), 1},
                               Dim3{kBlock, 1, 1}, 0, frame::at(d_coords, f * n_atoms), sel_a.indices.device_ptr(),
                               frame::at(sel_b.indices, first), i32(sel_a.n_sel), i32(count), i32(n_atoms),
                               i32(frames), frame::at(d_boxes, f), frame::at(min_dists, f * sel_b.n_sel + first));
        }));
    // One block per frame, with 2 * kBlock floats of shared memory.
    VORN_TRY(frame::launch(c, Slot::closest_topk, Dim3{static_cast<unsigned>(nf), 1, 1}, Dim3{kBlock, 1, 1},
                           2 * kBlock * 4, min_dists.device_ptr(), sel_b.indices.device_ptr(), i32(sel_b.n_sel),
                           i32(nf), i32(k), out.device_ptr()));
    // Overwrites the slab's rows with the device output, which starts zeroed, so the -1 fill of
    // result only survives in rows that no slab reads.
    return read_into(c, out, rows(result, k, f0, nf));
  }));
  return result;
}

// Returns one float per sel_a atom per frame, worked out by comparing that atom with every sel_b
// atom under the frame's box.
ZResult<std::vector<float>> GpuContext::atom_map_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                                       std::size_t n_frames, const GpuSelection& sel_a,
                                                       const GpuSelection& sel_b,
                                                       std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  // An empty first selection returns an empty vector, while an empty second selection is still
  // checked and launched.
  if (sel_a.n_sel == 0) return std::vector<float>{};
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_a.n_sel, 1));
  const GpuContextInner& c = *inner_;
  const std::size_t na = sel_a.n_sel;
  std::vector<float> result(n_frames * na, 0.0f);
  // The work estimate is one pair per sel_a and sel_b atom for each frame.
  const FrameCost cost{std::max(n_atoms, na), (n_atoms + 1) * sizeof(Float4) + na * sizeof(float),
                       na * sel_b.n_sel};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * na));
    // Atoms of the first selection in tiles within the work bound.
    VORN_TRY(frame::for_each_item_tile(
        c, nf, na, sel_b.n_sel,
        [&](std::size_t f, std::size_t frames, std::size_t first, std::size_t count) -> ZStatus {
          // The kernel gets the tile's slice of sel_a indices and writes to out starting at f * na
          // + first.
          return frame::launch(c, Slot::atom_map_pairs, Dim3{blocks_for(count), static_cast<unsigned>(frames), 1},
                               Dim3{kBlock, 1, 1}, 0, frame::at(d_coords, f * n_atoms), frame::at(sel_a.indices, first),
                               sel_b.indices.device_ptr(), i32(count), i32(sel_b.n_sel), i32(n_atoms), i32(frames),
                               frame::at(d_boxes, f), frame::at(out, f * na + first));
        }));
    return read_into(c, out, rows(result, na, f0, nf));
  }));
  return result;
}

// Returns 3 floats per atom per frame, as rows of 3 * n_atoms. Each frame uses its own pivot, axis
// and angle, and the mask must cover every atom.
ZResult<std::vector<float>> GpuContext::rotate_dihedral(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, const DeviceArray<std::uint32_t>& mask,
                                                        std::span<const Float4> pivots,
                                                        std::span<const Float4> axes,
                                                        std::span<const float> angles) const {
  // No frames or no atoms give an empty vector, before the input lengths are compared.
  if (n_frames == 0 || n_atoms == 0) return std::vector<float>{};
  if (pivots.size() != n_frames || axes.size() != n_frames || angles.size() != n_frames)
    return zodi_core::Err(ZodiError::Mismatch("rotate_dihedral input length mismatch"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  if (mask.len() < n_atoms) return zodi_core::Err(ZodiError::Mismatch("mask shorter than n_atoms"));
  VORN_TRY(frame::check_output(3 * n_atoms, 1));
  const GpuContextInner& c = *inner_;
  const std::size_t width = 3 * n_atoms;
  std::vector<float> result(width * n_frames, 0.0f);
  // Per frame, the cost covers the coordinates plus the pivot and axis (n_atoms + 2 Float4) and
  // the output row plus the angle.
  const FrameCost cost{width, (n_atoms + 2) * sizeof(Float4) + (width + 1) * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_pivots = VORN_TRY(device_upload<Float4>(c, pivots.subspan(f0, nf)));
    auto d_axes = VORN_TRY(device_upload<Float4>(c, axes.subspan(f0, nf)));
    auto d_angles = VORN_TRY(device_upload<float>(c, angles.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, width * nf));
    VORN_TRY(frame::launch(c, Slot::rotate_dihedral_apply, Dim3{blocks_for(n_atoms), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), mask.device_ptr(), i32(n_atoms), i32(nf),
                           d_pivots.device_ptr(), d_axes.device_ptr(), d_angles.device_ptr(), out.device_ptr()));
    return read_into(c, out, rows(result, width, f0, nf));
  }));
  return result;
}

// coms holds 4 Float4 per center, frame after frame, and the result holds one float per center per
// frame.
ZResult<std::vector<float>> GpuContext::chirality_volume(std::span<const Float4> coms, std::size_t n_frames,
                                                         std::size_t n_centers) const {
  if (n_frames == 0 || n_centers == 0) return std::vector<float>{};
  VORN_TRY(frame::check_output(4 * n_centers, 1));
  // Requires exactly 4 * n_centers * n_frames entries: with n_centers = 2 and n_frames = 3, 24
  // pass, while 25 give 25 / 4 / 2 = 3 but leave remainder 1 and are rejected.
  if (coms.size() / 4 / n_centers != n_frames || coms.size() % (4 * n_centers) != 0)
    return zodi_core::Err(ZodiError::Mismatch("com buffer length mismatch"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames * n_centers, 0.0f);
  const FrameCost cost{4 * n_centers, n_centers * (4 * sizeof(Float4) + sizeof(float)), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // Frame f0's centers begin at offset 4 * n_centers * f0.
    auto d_coms = VORN_TRY(device_upload<Float4>(c, coms.subspan(4 * n_centers * f0, 4 * n_centers * nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * n_centers));
    VORN_TRY(frame::launch(c, Slot::chirality_volume, Dim3{blocks_for(n_centers), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coms.device_ptr(), i32(nf), i32(n_centers), out.device_ptr()));
    return read_into(c, out, rows(result, n_centers, f0, nf));
  }));
  return result;
}

// Returns one distance per selected atom per frame, as rows of sel.n_sel, plus one float per frame
// from the kernel's frame_max buffer; centers holds one Float4 per frame.
ZResult<std::pair<std::vector<float>, std::vector<float>>> GpuContext::multipucker_distances(
    std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel,
    std::span<const Float4> centers) const {
  using Pair = std::pair<std::vector<float>, std::vector<float>>;
  if (n_frames == 0) return Pair{};
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("centers length buffer mismatch"));
  // With an empty selection, the first vector is empty and the second holds n_frames zeros.
  if (sel.n_sel == 0) return Pair{std::vector<float>{}, std::vector<float>(n_frames, 0.0f)};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  VORN_TRY(frame::check_output(sel.n_sel, 1));
  const GpuContextInner& c = *inner_;
  Pair r{std::vector<float>(sel.n_sel * n_frames, 0.0f), std::vector<float>(n_frames, 0.0f)};
  const FrameCost cost{std::max(n_atoms, sel.n_sel), (n_atoms + 1) * sizeof(Float4) + (sel.n_sel + 1) * sizeof(float),
                       0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_centers = VORN_TRY(device_upload<Float4>(c, centers.subspan(f0, nf)));
    auto distances = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel * nf));
    // One zeroed float per frame, filled by the same kernel that writes the distances.
    auto frame_max = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    VORN_TRY(frame::launch(c, Slot::multipucker_distances, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           d_centers.device_ptr(), i32(n_atoms), i32(nf), distances.device_ptr(),
                           frame_max.device_ptr()));
    VORN_TRY(read_into(c, distances, rows(r.first, sel.n_sel, f0, nf)));
    return read_into(c, frame_max, rows(r.second, 1, f0, nf));
  }));
  return r;
}

namespace {

// Written as !(x > 0) so that NaN is rejected along with zero and negative values.
ZStatus check_range(float range_max) {
  if (!(range_max > 0.0f))
    return zodi_core::Err(ZodiError::Parse("multipucker histogram range_max must be > 0"));
  return {};
}

}  // namespace

// Bins the selected atoms' distances to each frame's center into bins slots covering range_max, as
// rows of bins per frame, with an optional second pass that normalizes each row.
ZResult<std::vector<float>> GpuContext::multipucker_histogram(std::span<const Float4> coords, std::size_t n_atoms,
                                                              std::size_t n_frames, const GpuSelection& sel,
                                                              std::span<const Float4> centers, std::size_t bins,
                                                              float range_max, bool normalize) const {
  if (n_frames == 0 || bins == 0) return std::vector<float>{};
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("centers length buffer mismatch"));
  VORN_TRY(frame::check_output(bins, n_frames));
  // An empty selection returns all-zero rows before range_max is checked.
  if (sel.n_sel == 0) return std::vector<float>(n_frames * bins, 0.0f);
  VORN_TRY(check_range(range_max));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(bins * n_frames, 0.0f);
  // The third cost field is bins, the per-frame histogram work counted for slab sizing.
  const FrameCost cost{std::max(n_atoms, bins), (n_atoms + 1) * sizeof(Float4) + bins * sizeof(float), bins};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_centers = VORN_TRY(device_upload<Float4>(c, centers.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, bins * nf));
    VORN_TRY(frame::launch(c, Slot::multipucker_histogram, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           d_centers.device_ptr(), i32(n_atoms), i32(nf), i32(bins), range_max, out.device_ptr()));
    // Runs only after the histogram kernel has filled out: one block of a single thread per frame
    // row.
    if (normalize)
      VORN_TRY(frame::launch(c, Slot::multipucker_normalize_rows, Dim3{static_cast<unsigned>(nf), 1, 1},
                             Dim3{1, 1, 1}, 0, out.device_ptr(), i32(nf), i32(bins)));
    return read_into(c, out, rows(result, bins, f0, nf));
  }));
  return result;
}

// Takes n_sel distances per frame, frame after frame, the same layout as the first vector of
// multipucker_distances, and bins them like multipucker_histogram.
ZResult<std::vector<float>> GpuContext::multipucker_histogram_from_distances(std::span<const float> distances,
                                                                             std::size_t n_sel, std::size_t n_frames,
                                                                             std::size_t bins, float range_max,
                                                                             bool normalize) const {
  if (n_frames == 0 || bins == 0) return std::vector<float>{};
  VORN_TRY(frame::check_output(bins, n_frames));
  if (n_sel == 0) return std::vector<float>(n_frames * bins, 0.0f);
  // The length must be exactly n_frames * n_sel, so a partial last frame is rejected.
  if (distances.size() != n_frames * n_sel)
    return zodi_core::Err(ZodiError::Mismatch("distances length buffer mismatch"));
  VORN_TRY(check_range(range_max));
  VORN_TRY(frame::check_output(n_sel, 1));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(bins * n_frames, 0.0f);
  const FrameCost cost{std::max(n_sel, bins), (n_sel + bins) * sizeof(float), bins};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // The slab's distances start at f0 * n_sel.
    auto d_dist = VORN_TRY(device_upload<float>(c, distances.subspan(f0 * n_sel, nf * n_sel)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, bins * nf));
    VORN_TRY(frame::launch(c, Slot::multipucker_histogram_from_distances,
                           Dim3{blocks_for(n_sel), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1}, 0,
                           d_dist.device_ptr(), i32(n_sel), i32(nf), i32(bins), range_max, out.device_ptr()));
    if (normalize)
      VORN_TRY(frame::launch(c, Slot::multipucker_normalize_rows, Dim3{static_cast<unsigned>(nf), 1, 1},
                             Dim3{1, 1, 1}, 0, out.device_ptr(), i32(nf), i32(bins)));
    return read_into(c, out, rows(result, bins, f0, nf));
  }));
  return result;
}

// Reads 4 atom indices per torsion and returns 4 uint32 counts per frame, as n_frames rows of 4.
ZResult<std::vector<std::uint32_t>> GpuContext::torsion_diffusion_counts(std::span<const Float4> coords,
                                                                         std::size_t n_atoms, std::size_t n_frames,
                                                                         const DeviceArray<std::uint32_t>& torsions,
                                                                         std::size_t n_torsions) const {
  if (n_frames == 0 || n_torsions == 0) return std::vector<std::uint32_t>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  // Only the first 4 * n_torsions entries are used, so a longer buffer is accepted.
  if (torsions.len() < 4 * n_torsions)
    return zodi_core::Err(ZodiError::Mismatch("torsion index buffer shorter than 4 × n_torsions"));
  VORN_TRY(frame::check_index_bound(torsions.index_end(), n_atoms, "torsion"));
  VORN_TRY(frame::check_output(4, n_torsions));
  const GpuContextInner& c = *inner_;
  std::vector<std::uint32_t> result(4 * n_frames, 0u);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4) + 4 * sizeof(std::uint32_t), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Four counters per frame, zeroed for each slab before the kernel fills them.
    auto counts = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, 4 * nf));
    VORN_TRY(frame::launch(c, Slot::torsion_diffusion_counts,
                           Dim3{blocks_for(n_torsions), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1}, 0,
                           d_coords.device_ptr(), torsions.device_ptr(), i32(n_torsions), i32(n_atoms), i32(nf),
                           counts.device_ptr()));
    return read_into(c, counts, rows(result, 4, f0, nf));
  }));
  return result;
}

}  // namespace zodi_gpu::cuda
