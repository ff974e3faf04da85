// Radius of gyration, inertia tensor and distance to a point.
#include <array>
#include <cstring>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::i32;
using frame::kBlock;

ZResult<std::vector<float>> GpuContext::rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           const GpuSelection& sel, bool mass_weighted) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto sum_z = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto mass_sum = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto sum_sq = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1};
  const Dim3 block{kBlock, 1, 1};
  const int mw = mass_weighted ? 1 : 0;
  VORN_TRY(frame::launch(c, Slot::rg_accum, grid, block, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                         sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames), mw,
                         sum_x.device_ptr(), sum_y.device_ptr(), sum_z.device_ptr(), mass_sum.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::rg_sumsq, grid, block, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                         sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames), mw,
                         sum_x.device_ptr(), sum_y.device_ptr(), sum_z.device_ptr(), mass_sum.device_ptr(),
                         sum_sq.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::rg_finalize, Dim3{blocks_for(n_frames), 1, 1}, block, 0, mass_sum.device_ptr(),
                         sum_sq.device_ptr(), i32(n_frames), out.device_ptr()));
  std::vector<float> result(n_frames, 0.0f);
  VORN_TRY(device_read<float>(c, out, std::span<float>(result)));
  return result;
}

ZResult<std::vector<float>> GpuContext::rg_f32x4(std::span<const std::array<float, 4>> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel,
                                                 bool mass_weighted) const {
  // Four packed floats per atom is the layout of Float4: no conversion copy.
  static_assert(sizeof(std::array<float, 4>) == sizeof(Float4));
  std::span<const Float4> as_f4(reinterpret_cast<const Float4*>(coords.data()), coords.size());
  return rg(as_f4, n_atoms, n_frames, sel, mass_weighted);
}

ZResult<std::vector<std::array<float, 6>>> GpuContext::inertia_tensor(std::span<const Float4> coords,
                                                                      std::size_t n_atoms, std::size_t n_frames,
                                                                      const GpuSelection& sel,
                                                                      std::span<const Float4> centers) const {
  if (n_frames == 0) return std::vector<std::array<float, 6>>{};
  if (centers.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("center buffer mismatch"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  VORN_TRY(frame::check_output(6, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_centers = VORN_TRY(device_upload<Float4>(c, centers));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, 6 * n_frames));
  VORN_TRY(frame::launch(c, Slot::inertia_tensor, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                         sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames),
                         d_centers.device_ptr(), out.device_ptr()));
  std::vector<float> flat(6 * n_frames, 0.0f);
  VORN_TRY(device_read<float>(c, out, std::span<float>(flat)));
  std::vector<std::array<float, 6>> result(n_frames);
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
  VORN_TRY(frame::check_output(sel.n_sel, n_frames));
  // An empty selection has nothing to measure: no device work.
  if (sel.n_sel == 0) return std::vector<float>{};
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * sel.n_sel));
  const Float4 p{point[0], point[1], point[2], 0.0f};
  VORN_TRY(frame::launch(c, Slot::distance_to_point,
                         Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1}, Dim3{kBlock, 1, 1}, 0,
                         d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms),
                         i32(n_frames), p, d_boxes.device_ptr(), out.device_ptr()));
  std::vector<float> result(n_frames * sel.n_sel, 0.0f);
  VORN_TRY(device_read<float>(c, out, std::span<float>(result)));
  return result;
}

}  // namespace zodi_gpu::cuda
