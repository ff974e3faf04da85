// Superposition covariances, RMSD without fitting, per-residue RMSD sums,
// per-atom coordinate sums.
#include <array>
#include <cstring>
#include <vector>

#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::i32;
using frame::kBlock;
using frame::read_all;

namespace {

template <std::size_t N>
std::vector<std::array<float, N>> regroup(const std::vector<float>& flat, std::size_t n) {
  std::vector<std::array<float, N>> out(n);
  for (std::size_t f = 0; f < n; ++f) std::memcpy(out[f].data(), flat.data() + N * f, N * sizeof(float));
  return out;
}

// Checks shared by the selection-and-reference operations.
ZStatus check_sel_ref(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel,
                      const GpuReference& ref) {
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  if (ref.count < sel.n_sel) return zodi_core::Err(ZodiError::Mismatch("reference shorter than the selection"));
  return {};
}

}  // namespace

ZResult<RmsdCovariance> GpuContext::rmsd_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& sel,
                                                    const GpuReference& ref) const {
  if (n_frames == 0) return RmsdCovariance{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  VORN_TRY(frame::check_output(9, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, 3 * n_frames));
  auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, 3 * n_frames));
  auto cov = VORN_TRY(device_alloc_zeroed<float>(c, 9 * n_frames));
  auto sum_x2 = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto sum_y2 = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1};
  const Dim3 block{kBlock, 1, 1};
  VORN_TRY(frame::launch(c, Slot::rmsd_centroid, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames), sum_x.device_ptr(),
                         sum_y.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::rmsd_cov, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames), sum_x.device_ptr(),
                         sum_y.device_ptr(), cov.device_ptr(), sum_x2.device_ptr(), sum_y2.device_ptr()));
  RmsdCovariance r;
  r.cov = regroup<9>(VORN_TRY(read_all(c, cov)), n_frames);
  r.sum_x2 = VORN_TRY(read_all(c, sum_x2));
  r.sum_y2 = VORN_TRY(read_all(c, sum_y2));
  return r;
}

ZResult<AlignCovariance> GpuContext::align_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuSelection& sel,
                                                      const GpuReference& ref) const {
  if (n_frames == 0) return AlignCovariance{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  VORN_TRY(frame::check_output(9, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, 3 * n_frames));
  auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, 3 * n_frames));
  auto sum_w = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto cov = VORN_TRY(device_alloc_zeroed<float>(c, 9 * n_frames));
  const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1};
  const Dim3 block{kBlock, 1, 1};
  VORN_TRY(frame::launch(c, Slot::align_centroid, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms),
                         i32(n_frames), sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::align_cov, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms),
                         i32(n_frames), sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr(),
                         cov.device_ptr()));
  AlignCovariance r;
  r.cov = regroup<9>(VORN_TRY(read_all(c, cov)), n_frames);
  r.sum_x = regroup<3>(VORN_TRY(read_all(c, sum_x)), n_frames);
  r.sum_y = regroup<3>(VORN_TRY(read_all(c, sum_y)), n_frames);
  r.sum_w = VORN_TRY(read_all(c, sum_w));
  return r;
}

ZResult<std::vector<float>> GpuContext::rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel,
                                                 const GpuReference& ref) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sum_sq = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  VORN_TRY(frame::launch(c, Slot::rmsd_raw_accum, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(n_frames),
                         sum_sq.device_ptr()));
  VORN_TRY(frame::launch(c, Slot::rmsd_finalize, Dim3{blocks_for(n_frames), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         sum_sq.device_ptr(), i32(n_frames), i32(sel.n_sel), out.device_ptr()));
  return read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::rmsd_per_res_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                           std::size_t n_frames, const GpuGroups& groups,
                                                           const GpuReference& ref,
                                                           std::span<const float> rotations,
                                                           std::span<const float> cx,
                                                           std::span<const float> cy) const {
  if (n_frames == 0 || groups.n_groups == 0 || groups.max_len == 0) return std::vector<float>{};
  if (rotations.size() != 9 * n_frames || cx.size() != 3 * n_frames || cy.size() != 3 * n_frames)
    return zodi_core::Err(ZodiError::Mismatch("rotation/centroid buffer mismatch"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_groups(groups, n_atoms));
  // The reference is read by atom index.
  if (ref.count < groups.index_end)
    return zodi_core::Err(ZodiError::Mismatch("reference shorter than the atoms indexed"));
  VORN_TRY(frame::check_output(groups.n_groups, n_frames));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto d_rot = VORN_TRY(device_upload<float>(c, rotations));
  auto d_cx = VORN_TRY(device_upload<float>(c, cx));
  auto d_cy = VORN_TRY(device_upload<float>(c, cy));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames * groups.n_groups));
  VORN_TRY(frame::launch(c, Slot::rmsd_per_res_accum,
                         Dim3{blocks_for(groups.max_len), static_cast<unsigned>(n_frames),
                              static_cast<unsigned>(groups.n_groups)},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                         groups.offsets.device_ptr(), groups.indices.device_ptr(), i32(groups.n_groups),
                         i32(n_atoms), i32(n_frames), i32(groups.max_len), d_rot.device_ptr(), d_cx.device_ptr(),
                         d_cy.device_ptr(), out.device_ptr()));
  return read_all(c, out);
}

ZResult<RmsfAccum> GpuContext::rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuSelection& sel) const {
  if (n_frames == 0 || sel.n_sel == 0) return RmsfAccum{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sq = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  VORN_TRY(frame::launch(c, Slot::rmsf_accum, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                         i32(n_atoms), i32(n_frames), sx.device_ptr(), sy.device_ptr(), sz.device_ptr(),
                         sq.device_ptr()));
  RmsfAccum r;
  r.sum_x = VORN_TRY(read_all(c, sx));
  r.sum_y = VORN_TRY(read_all(c, sy));
  r.sum_z = VORN_TRY(read_all(c, sz));
  r.sum_sq = VORN_TRY(read_all(c, sq));
  return r;
}

ZResult<MeanStructureAccum> GpuContext::mean_structure_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                             std::size_t n_frames, const GpuSelection& sel) const {
  if (n_frames == 0 || sel.n_sel == 0) return MeanStructureAccum{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  auto d_coords = VORN_TRY(device_upload<Float4>(c, coords));
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  VORN_TRY(frame::launch(c, Slot::mean_structure_accum,
                         Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(n_frames), 1}, Dim3{kBlock, 1, 1}, 0,
                         d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms),
                         i32(n_frames), sx.device_ptr(), sy.device_ptr(), sz.device_ptr()));
  MeanStructureAccum r;
  r.sum_x = VORN_TRY(read_all(c, sx));
  r.sum_y = VORN_TRY(read_all(c, sy));
  r.sum_z = VORN_TRY(read_all(c, sz));
  return r;
}

}  // namespace zodi_gpu::cuda
