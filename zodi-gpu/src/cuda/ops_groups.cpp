// Group centres and kinetic energies, group dipoles, group orientations and
// the geometry of group centres.
#include <limits>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::i32;
using frame::kBlock;
using frame::read_all;

namespace {

ZStatus check_grouped(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames, const GpuGroups& groups,
                      const DeviceArray<float>& per_atom, const char* what) {
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  VORN_TRY(frame::check_groups(groups, n_atoms));
  VORN_TRY(frame::check_per_atom(per_atom, groups.index_end, what));
  return frame::check_output(groups.n_groups, n_frames);
}

Dim3 grouped_grid(const GpuGroups& groups, std::size_t n_frames) {
  return Dim3{blocks_for(groups.max_len), static_cast<unsigned>(n_frames), static_cast<unsigned>(groups.n_groups)};
}

// K centres per frame: the length must be K × n_frames.
ZStatus check_coms(std::size_t n_coms, std::size_t k, std::size_t n_frames, std::size_t n_boxes) {
  VORN_TRY(frame::check_boxes(n_boxes, n_frames));
  if (n_coms != k * n_frames) return zodi_core::Err(ZodiError::Mismatch("com buffer length mismatch"));
  return frame::check_output(k, n_frames);
}

}  // namespace

ZResult<std::vector<Float4>> GpuContext::group_com(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, const GpuGroups& groups,
                                                   const DeviceArray<float>& masses, float scale) const {
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<Float4>{};
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, masses, "masses"));
  const GpuContextInner& c = *inner_;
  const std::size_t n = n_frames * groups.n_groups;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto ms = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, n));
  VORN_TRY(frame::launch(c, Slot::group_com_accum, grouped_grid(groups, n_frames), Dim3{kBlock, 1, 1}, 0,
                         d_coords.device_ptr(), groups.offsets.device_ptr(), groups.indices.device_ptr(),
                         masses.device_ptr(), i32(groups.n_groups), i32(n_atoms), i32(n_frames),
                         i32(groups.max_len), sx.device_ptr(), sy.device_ptr(), sz.device_ptr(), ms.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::group_com_finalize, Dim3{blocks_for(n), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         sx.device_ptr(), sy.device_ptr(), sz.device_ptr(), ms.device_ptr(), i32(groups.n_groups),
                         i32(n_frames), scale, out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::group_ke(std::span<const Float4> velocities, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuGroups& groups,
                                                 const DeviceArray<float>& masses, float vel_scale) const {
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<float>{};
  VORN_TRY(check_grouped(velocities.size(), n_atoms, n_frames, groups, masses, "masses"));
  const GpuContextInner& c = *inner_;
  auto d_vel = VORN_TRY(device_upload<Float4>(c, velocities));
  auto ke = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * groups.n_groups));
  VORN_TRY(frame::launch(c, Slot::group_ke_accum, grouped_grid(groups, n_frames), Dim3{kBlock, 1, 1}, 0,
                         d_vel.device_ptr(), groups.offsets.device_ptr(), groups.indices.device_ptr(),
                         masses.device_ptr(), i32(groups.n_groups), i32(n_atoms), i32(n_frames),
                         i32(groups.max_len), vel_scale, ke.device_ptr()));
  return read_all(c, ke);
}

ZResult<std::vector<Float4>> GpuContext::group_dipole(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, float scale, const GpuGroups& groups,
                                                      const DeviceArray<float>& charges) const {
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<Float4>{};
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, charges, "charges"));
  const GpuContextInner& c = *inner_;
  const std::size_t n = n_frames * groups.n_groups;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, n));
  auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, n));
  VORN_TRY(frame::launch(c, Slot::group_dipole_accum, grouped_grid(groups, n_frames), Dim3{kBlock, 1, 1}, 0,
                         d_coords.device_ptr(), groups.offsets.device_ptr(), groups.indices.device_ptr(),
                         charges.device_ptr(), i32(groups.n_groups), i32(n_atoms), i32(n_frames),
                         i32(groups.max_len), sx.device_ptr(), sy.device_ptr(), sz.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::group_dipole_finalize, Dim3{blocks_for(n), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         sx.device_ptr(), sy.device_ptr(), sz.device_ptr(), i32(groups.n_groups), i32(n_frames),
                         scale, out.device_ptr()));
  return read_all(c, out);
}

namespace {

ZResult<std::vector<Float4>> orientation(const GpuContextInner& c, Slot slot, std::span<const Float4> coords,
                                         std::size_t n_atoms, std::size_t n_frames, float scale,
                                         const GpuAnchors& anchors, const std::span<const Float4>* boxes) {
  if (n_frames == 0 || anchors.n_groups == 0) return std::vector<Float4>{};
  if (boxes != nullptr) VORN_TRY(frame::check_boxes(boxes->size(), n_frames));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(anchors.index_end, n_atoms, "anchor"));
  VORN_TRY(frame::check_output(anchors.n_groups, n_frames));
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  DeviceArray<Float4> d_boxes;
  if (boxes != nullptr) d_boxes = VORN_TRY(device_upload<Float4>(c, *boxes));
  auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, n_frames * anchors.n_groups));
  const Dim3 grid{blocks_for(anchors.n_groups), static_cast<unsigned>(n_frames), 1};
  if (boxes != nullptr) {
    VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(),
                           anchors.anchors.device_ptr(), i32(anchors.n_groups), i32(n_atoms), i32(n_frames),
                           d_boxes.device_ptr(), scale, out.device_ptr()));
  } else {
    VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(),
                           anchors.anchors.device_ptr(), i32(anchors.n_groups), i32(n_atoms), i32(n_frames), scale,
                           out.device_ptr()));
  }
  return read_all(c, out);
}

ZResult<std::vector<float>> com_geometry(const GpuContextInner& c, Slot slot, std::span<const Float4> coms,
                                         std::size_t k, std::size_t n_frames, std::span<const Float4> boxes,
                                         int degrees, int range360) {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_coms(coms.size(), k, n_frames, boxes.size()));
  auto d_coms = VORN_TRY(device_upload<Float4>(c, coms));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  const Dim3 grid{blocks_for(n_frames), 1, 1};
  if (slot == Slot::angle_from_com) {
    VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coms.device_ptr(), i32(n_frames),
                           d_boxes.device_ptr(), degrees, out.device_ptr()));
  } else if (slot == Slot::dihedral_from_com) {
    VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coms.device_ptr(), i32(n_frames),
                           d_boxes.device_ptr(), degrees, range360, out.device_ptr()));
  } else {
    VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coms.device_ptr(), i32(n_frames),
                           d_boxes.device_ptr(), out.device_ptr()));
  }
  return read_all(c, out);
}

}  // namespace

ZResult<std::vector<Float4>> GpuContext::orientation_plane(std::span<const Float4> coords, std::size_t n_atoms,
                                                           std::size_t n_frames, float scale,
                                                           const GpuAnchors& anchors) const {
  return orientation(*inner_, Slot::orientation_plane, coords, n_atoms, n_frames, scale, anchors, nullptr);
}

ZResult<std::vector<Float4>> GpuContext::orientation_vector(std::span<const Float4> coords, std::size_t n_atoms,
                                                            std::size_t n_frames, float scale,
                                                            const GpuAnchors& anchors) const {
  return orientation(*inner_, Slot::orientation_vector, coords, n_atoms, n_frames, scale, anchors, nullptr);
}

ZResult<std::vector<Float4>> GpuContext::orientation_vector_pbc(std::span<const Float4> coords, std::size_t n_atoms,
                                                                std::size_t n_frames, float scale,
                                                                const GpuAnchors& anchors,
                                                                std::span<const Float4> boxes) const {
  return orientation(*inner_, Slot::orientation_vector_pbc, coords, n_atoms, n_frames, scale, anchors, &boxes);
}

ZResult<std::vector<float>> GpuContext::angle_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                        std::span<const Float4> boxes, bool degrees) const {
  return com_geometry(*inner_, Slot::angle_from_com, coms, 3, n_frames, boxes, degrees ? 1 : 0, 0);
}

ZResult<std::vector<float>> GpuContext::dihedral_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                           std::span<const Float4> boxes, bool degrees,
                                                           bool range360) const {
  return com_geometry(*inner_, Slot::dihedral_from_com, coms, 4, n_frames, boxes, degrees ? 1 : 0,
                      range360 ? 1 : 0);
}

ZResult<std::vector<float>> GpuContext::distance_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                           std::span<const Float4> boxes) const {
  return com_geometry(*inner_, Slot::distance_from_com, coms, 2, n_frames, boxes, 0, 0);
}

ZResult<float> GpuContext::distance_from_coms_min(std::span<const Float4> coms, std::size_t n_frames,
                                                  std::span<const Float4> boxes) const {
  const float inf = std::numeric_limits<float>::infinity();
  if (n_frames == 0) return inf;
  VORN_TRY(check_coms(coms.size(), 2, n_frames, boxes.size()));
  const GpuContextInner& c = *inner_;
  auto d_coms = VORN_TRY(device_upload<Float4>(c, coms));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  const float start[1] = {inf};
  auto out = VORN_TRY(device_upload<float>(c, std::span<const float>(start)));
  VORN_TRY(frame::launch(c, Slot::distance_from_com_min, Dim3{blocks_for(n_frames), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         d_coms.device_ptr(), i32(n_frames), d_boxes.device_ptr(), out.device_ptr()));
  float result = inf;
  VORN_TRY(device_read<float>(c, out, std::span<float>(&result, 1)));
  return result;
}

}  // namespace zodi_gpu::cuda
