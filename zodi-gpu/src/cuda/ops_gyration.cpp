// Radius of gyration, inertia tensor and distance to a point.
#include <array>
#include <cstring>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::FrameAxis;
using frame::FrameCost;
using frame::i32;
using frame::kBlock;

ZResult<std::vector<float>> GpuContext::rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           const GpuSelection& sel, bool mass_weighted) const {
  // Zero frames return empty before the coordinate and selection checks run.
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames, 0.0f);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4) + 6 * sizeof(float), 0};
  // Runs three launches per slab in a fixed order. rg_accum fills per-frame x, y, z and mass sums.
  // rg_sumsq reads those sums to accumulate sum_sq, so it must follow rg_accum. rg_finalize turns
  // mass_sum and sum_sq into one value per frame.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // The slab's frames are the contiguous nf × n_atoms entries starting at frame f0; the five sum
    // buffers and the output are zeroed because the kernels add or write into them.
    auto d_coords = VORN_TRY(device_upload<Float4>(c, coords.subspan(f0 * n_atoms, nf * n_atoms)));
    auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto sum_z = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto mass_sum = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto sum_sq = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    // Grid x spans the selection and grid y the slab's frames; both accumulation launches share
    // this grid.
    const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1};
    const Dim3 block{kBlock, 1, 1};
    // Passes the mass-weighting choice to both accumulation kernels as 1 or 0.
    const int mw = mass_weighted ? 1 : 0;
    VORN_TRY(frame::launch(c, Slot::rg_accum, grid, block, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                           sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), mw, sum_x.device_ptr(),
                           sum_y.device_ptr(), sum_z.device_ptr(), mass_sum.device_ptr()));
    VORN_TRY(frame::launch(c, Slot::rg_sumsq, grid, block, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                           sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), mw, sum_x.device_ptr(),
                           sum_y.device_ptr(), sum_z.device_ptr(), mass_sum.device_ptr(), sum_sq.device_ptr()));
    // Makes a 1-D launch over the nf frames of the slab.
    VORN_TRY(frame::launch(c, Slot::rg_finalize, Dim3{blocks_for(nf), 1, 1}, block, 0, mass_sum.device_ptr(),
                           sum_sq.device_ptr(), i32(nf), out.device_ptr()));
    // Each slab's nf values land at offset f0 of the result.
    return frame::read_into(c, out, std::span<float>(result).subspan(f0, nf));
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::rg_f32x4(std::span<const std::array<float, 4>> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel,
                                                 bool mass_weighted) const {
  // Four packed floats per atom is the layout of Float4: no conversion copy.
  static_assert(sizeof(std::array<float, 4>) == sizeof(Float4));
  // The span keeps the same element count, one per atom per frame, so rg's coordinate check
  // applies unchanged.
  std::span<const Float4> as_f4(reinterpret_cast<const Float4*>(coords.data()), coords.size());
  return rg(as_f4, n_atoms, n_frames, sel, mass_weighted);
}

ZResult<std::vector<std::array<float, 6>>> GpuContext::inertia_tensor(std::span<const Float4> coords,
                                                                      std::size_t n_atoms, std::size_t n_frames,
                                                                      const GpuSelection& sel,
                                                                      std::span<const Float4> centers) const {
  if (n_frames == 0) return std::vector<std::array<float, 6>>{};
  // Requires exactly one centre per frame; this is checked before the coordinates.
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("center buffer mismatch"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  // A flat buffer of six floats per frame is filled slab by slab and repacked only after every
  // slab has succeeded.
  std::vector<float> flat(6 * n_frames, 0.0f);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4) + sizeof(Float4) + 6 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(device_upload<Float4>(c, coords.subspan(f0 * n_atoms, nf * n_atoms)));
    // Each slab uploads just its nf centres, so frame f of the slab pairs with centre f0 + f.
    auto d_centers = VORN_TRY(device_upload<Float4>(c, centers.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, 6 * nf));
    VORN_TRY(frame::launch(c, Slot::inertia_tensor, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                           sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), d_centers.device_ptr(),
                           out.device_ptr()));
    return frame::read_into(c, out, std::span<float>(flat).subspan(6 * f0, 6 * nf));
  }));
  std::vector<std::array<float, 6>> result(n_frames);
  // Copies six floats per frame from the flat buffer into each array.
  for (std::size_t f = 0; f < n_frames; ++f) std::memcpy(result[f].data(), flat.data() + 6 * f, 6 * sizeof(float));
  return result;
}

ZResult<std::vector<float>> GpuContext::distance_to_point(std::span<const Float4> coords, std::size_t n_atoms,
                                                          std::size_t n_frames, const GpuSelection& sel,
                                                          std::array<float, 3> point,
                                                          std::span<const Float4> boxes) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  // Every check runs before the empty-selection return below. So an empty selection still fails on
  // bad boxes, coordinates or indices.
  VORN_TRY(frame::check_output(sel.n_sel, 1));
  // An empty selection has nothing to measure: no device work.
  if (sel.n_sel == 0) return std::vector<float>{};
  const GpuContextInner& c = *inner_;
  // Holds one distance per selected atom per frame, as n_frames rows of n_sel.
  std::vector<float> result(n_frames * sel.n_sel, 0.0f);
  // Widens the point to a Float4 with w = 0 to pass it by value to the kernel.
  const Float4 p{point[0], point[1], point[2], 0.0f};
  // Bytes per frame: positions, one box and n_sel output floats.
  const FrameCost cost{std::max(n_atoms, sel.n_sel), (n_atoms + 1) * sizeof(Float4) + sel.n_sel * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(device_upload<Float4>(c, coords.subspan(f0 * n_atoms, nf * n_atoms)));
    auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes.subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * sel.n_sel));
    VORN_TRY(frame::launch(c, Slot::distance_to_point, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           i32(n_atoms), i32(nf), p, d_boxes.device_ptr(), out.device_ptr()));
    // Each slab's nf × n_sel values land at offset f0 × n_sel.
    return frame::read_into(c, out, std::span<float>(result).subspan(f0 * sel.n_sel, nf * sel.n_sel));
  }));
  return result;
}

}  // namespace zodi_gpu::cuda
