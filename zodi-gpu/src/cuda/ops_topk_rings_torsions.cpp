// Closest top-k and atom mapping, dihedral rotation and chirality volumes,
// ring-pucker distances and histograms, torsion state counts.
#include <cstdint>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::i32;
using frame::kBlock;
using frame::read_all;

ZResult<std::vector<float>> GpuContext::closest_topk(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuSelection& sel_a,
                                                     const GpuSelection& sel_b, std::span<const Float4> boxes,
                                                     std::size_t k) const {
  if (n_frames == 0 || k == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  VORN_TRY(frame::check_output(k, n_frames));
  if (sel_a.n_sel == 0 || sel_b.n_sel == 0) return std::vector<float>(n_frames * k, -1.0f);
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_b.n_sel, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto min_dists = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * sel_b.n_sel));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * k));
  VORN_TRY(frame::launch(c, Slot::closest_min_dist, Dim3{blocks_for(sel_b.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel_a.indices.device_ptr(),
                         sel_b.indices.device_ptr(), i32(sel_a.n_sel), i32(sel_b.n_sel), i32(n_atoms),
                         i32(n_frames), d_boxes.device_ptr(), min_dists.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::closest_topk, Dim3{static_cast<unsigned>(n_frames), 1, 1}, Dim3{1, 1, 1}, 0,
                         min_dists.device_ptr(), sel_b.indices.device_ptr(), i32(sel_b.n_sel), i32(n_frames), i32(k),
                         out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::atom_map_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                                       std::size_t n_frames, const GpuSelection& sel_a,
                                                       const GpuSelection& sel_b,
                                                       std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  if (sel_a.n_sel == 0) return std::vector<float>{};
  VORN_TRY(frame::check_selection_pair(coords.size(), n_atoms, n_frames, sel_a, sel_b));
  VORN_TRY(frame::check_output(sel_a.n_sel, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * sel_a.n_sel));
  VORN_TRY(frame::launch(c, Slot::atom_map_pairs, Dim3{blocks_for(sel_a.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel_a.indices.device_ptr(),
                         sel_b.indices.device_ptr(), i32(sel_a.n_sel), i32(sel_b.n_sel), i32(n_atoms),
                         i32(n_frames), d_boxes.device_ptr(), out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::rotate_dihedral(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, const DeviceArray<std::uint32_t>& mask,
                                                        std::span<const Float4> pivots,
                                                        std::span<const Float4> axes,
                                                        std::span<const float> angles) const {
  if (n_frames == 0 || n_atoms == 0) return std::vector<float>{};
  if (pivots.size() != n_frames || axes.size() != n_frames || angles.size() != n_frames)
    return zodi_core::Err(ZodiError::Mismatch("rotate_dihedral input length mismatch"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  if (mask.len() < n_atoms) return zodi_core::Err(ZodiError::Mismatch("mask shorter than n_atoms"));
  VORN_TRY(frame::check_output(3 * n_atoms, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_pivots = VORN_TRY(device_upload<Float4>(c, pivots));
  auto d_axes = VORN_TRY(device_upload<Float4>(c, axes));
  auto d_angles = VORN_TRY(device_upload<float>(c, angles));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, 3 * n_frames * n_atoms));
  VORN_TRY(frame::launch(c, Slot::rotate_dihedral_apply, Dim3{blocks_for(n_atoms), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), mask.device_ptr(), i32(n_atoms),
                         i32(n_frames), d_pivots.device_ptr(), d_axes.device_ptr(), d_angles.device_ptr(),
                         out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::chirality_volume(std::span<const Float4> coms, std::size_t n_frames,
                                                         std::size_t n_centers) const {
  if (n_frames == 0 || n_centers == 0) return std::vector<float>{};
  VORN_TRY(frame::check_output(4 * n_centers, n_frames));
  if (coms.size() != n_frames * n_centers * 4)
    return zodi_core::Err(ZodiError::Mismatch("com buffer length mismatch"));
  const GpuContextInner& c = *inner_;
  auto d_coms = VORN_TRY(device_upload<Float4>(c, coms));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * n_centers));
  VORN_TRY(frame::launch(c, Slot::chirality_volume, Dim3{blocks_for(n_centers), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coms.device_ptr(), i32(n_frames), i32(n_centers),
                         out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::pair<std::vector<float>, std::vector<float>>> GpuContext::multipucker_distances(
    std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel,
    std::span<const Float4> centers) const {
  using Pair = std::pair<std::vector<float>, std::vector<float>>;
  if (n_frames == 0) return Pair{};
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("centers length buffer mismatch"));
  if (sel.n_sel == 0) return Pair{std::vector<float>{}, std::vector<float>(n_frames, 0.0f)};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  VORN_TRY(frame::check_output(sel.n_sel, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_centers = VORN_TRY(device_upload<Float4>(c, centers));
  auto distances = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel * n_frames));
  auto frame_max = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  VORN_TRY(frame::launch(c, Slot::multipucker_distances, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                         d_centers.device_ptr(), i32(n_atoms), i32(n_frames), distances.device_ptr(),
                         frame_max.device_ptr()));
  Pair r;
  r.first = VORN_TRY(read_all(c, distances));
  r.second = VORN_TRY(read_all(c, frame_max));
  return r;
}

namespace {

ZStatus check_range(float range_max) {
  if (!(range_max > 0.0f))
    return zodi_core::Err(ZodiError::Parse("multipucker histogram range_max must be > 0"));
  return {};
}

}  // namespace

ZResult<std::vector<float>> GpuContext::multipucker_histogram(std::span<const Float4> coords, std::size_t n_atoms,
                                                              std::size_t n_frames, const GpuSelection& sel,
                                                              std::span<const Float4> centers, std::size_t bins,
                                                              float range_max, bool normalize) const {
  if (n_frames == 0 || bins == 0) return std::vector<float>{};
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("centers length buffer mismatch"));
  VORN_TRY(frame::check_output(bins, n_frames));
  if (sel.n_sel == 0) return std::vector<float>(n_frames * bins, 0.0f);
  VORN_TRY(check_range(range_max));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_centers = VORN_TRY(device_upload<Float4>(c, centers));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, bins * n_frames));
  VORN_TRY(frame::launch(c, Slot::multipucker_histogram, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                         d_centers.device_ptr(), i32(n_atoms), i32(n_frames), i32(bins), range_max,
                         out.device_ptr()));
  if (normalize)
    VORN_TRY(frame::launch(c, Slot::multipucker_normalize_rows, Dim3{static_cast<unsigned>(n_frames), 1, 1},
                           Dim3{1, 1, 1}, 0, out.device_ptr(), i32(n_frames), i32(bins)));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::multipucker_histogram_from_distances(std::span<const float> distances,
                                                                             std::size_t n_sel, std::size_t n_frames,
                                                                             std::size_t bins, float range_max,
                                                                             bool normalize) const {
  if (n_frames == 0 || bins == 0) return std::vector<float>{};
  VORN_TRY(frame::check_output(bins, n_frames));
  if (n_sel == 0) return std::vector<float>(n_frames * bins, 0.0f);
  if (distances.size() != n_frames * n_sel)
    return zodi_core::Err(ZodiError::Mismatch("distances length buffer mismatch"));
  VORN_TRY(check_range(range_max));
  VORN_TRY(frame::check_output(n_sel, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_dist = VORN_TRY(device_upload<float>(c, distances));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, bins * n_frames));
  VORN_TRY(frame::launch(c, Slot::multipucker_histogram_from_distances,
                         Dim3{blocks_for(n_sel), static_cast<unsigned>(n_frames), 1}, Dim3{kBlock, 1, 1}, 0,
                         d_dist.device_ptr(), i32(n_sel), i32(n_frames), i32(bins), range_max, out.device_ptr()));
  if (normalize)
    VORN_TRY(frame::launch(c, Slot::multipucker_normalize_rows, Dim3{static_cast<unsigned>(n_frames), 1, 1},
                           Dim3{1, 1, 1}, 0, out.device_ptr(), i32(n_frames), i32(bins)));
  return read_all(c, out);
}

ZResult<std::vector<std::uint32_t>> GpuContext::torsion_diffusion_counts(std::span<const Float4> coords,
                                                                         std::size_t n_atoms, std::size_t n_frames,
                                                                         const DeviceArray<std::uint32_t>& torsions,
                                                                         std::size_t n_torsions) const {
  if (n_frames == 0 || n_torsions == 0) return std::vector<std::uint32_t>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  if (torsions.len() < 4 * n_torsions)
    return zodi_core::Err(ZodiError::Mismatch("torsion index buffer shorter than 4 × n_torsions"));
  VORN_TRY(frame::check_index_bound(torsions.index_end(), n_atoms, "torsion"));
  VORN_TRY(frame::check_output(4, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto counts = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, 4 * n_frames));
  VORN_TRY(frame::launch(c, Slot::torsion_diffusion_counts,
                         Dim3{blocks_for(n_torsions), static_cast<unsigned>(n_frames), 1}, Dim3{kBlock, 1, 1}, 0,
                         d_coords.device_ptr(), torsions.device_ptr(), i32(n_torsions), i32(n_atoms),
                         i32(n_frames), counts.device_ptr()));
  return read_all(c, counts);
}

}  // namespace zodi_gpu::cuda
