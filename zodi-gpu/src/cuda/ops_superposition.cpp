// Superposition covariances, RMSD without fitting, per-residue RMSD sums,
// per-atom coordinate sums.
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
using frame::read_all;
using frame::read_into;
using frame::rows;
using frame::upload_frames;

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
  const GpuContextInner& c = *inner_;
  std::vector<float> cov(9 * n_frames, 0.0f), sum_x2(n_frames, 0.0f), sum_y2(n_frames, 0.0f);
  const FrameCost cost{std::max<std::size_t>(n_atoms, 9), n_atoms * sizeof(Float4) + 17 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto d_cov = VORN_TRY(device_alloc_zeroed<float>(c, 9 * nf));
    auto d_x2 = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto d_y2 = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1};
    const Dim3 block{kBlock, 1, 1};
    VORN_TRY(frame::launch(c, Slot::rmsd_centroid, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), sum_x.device_ptr(),
                           sum_y.device_ptr()));
    VORN_TRY(frame::launch(c, Slot::rmsd_cov, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), sum_x.device_ptr(),
                           sum_y.device_ptr(), d_cov.device_ptr(), d_x2.device_ptr(), d_y2.device_ptr()));
    VORN_TRY(read_into(c, d_cov, rows(cov, 9, f0, nf)));
    VORN_TRY(read_into(c, d_x2, rows(sum_x2, 1, f0, nf)));
    return read_into(c, d_y2, rows(sum_y2, 1, f0, nf));
  }));
  RmsdCovariance r;
  r.cov = regroup<9>(cov, n_frames);
  r.sum_x2 = std::move(sum_x2);
  r.sum_y2 = std::move(sum_y2);
  return r;
}

ZResult<AlignCovariance> GpuContext::align_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuSelection& sel,
                                                      const GpuReference& ref) const {
  if (n_frames == 0) return AlignCovariance{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  std::vector<float> cov(9 * n_frames, 0.0f), sx(3 * n_frames, 0.0f), sy(3 * n_frames, 0.0f), sw(n_frames, 0.0f);
  const FrameCost cost{std::max<std::size_t>(n_atoms, 9), n_atoms * sizeof(Float4) + 16 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto sum_w = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto d_cov = VORN_TRY(device_alloc_zeroed<float>(c, 9 * nf));
    const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1};
    const Dim3 block{kBlock, 1, 1};
    VORN_TRY(frame::launch(c, Slot::align_centroid, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr()));
    VORN_TRY(frame::launch(c, Slot::align_cov, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr(), d_cov.device_ptr()));
    VORN_TRY(read_into(c, d_cov, rows(cov, 9, f0, nf)));
    VORN_TRY(read_into(c, sum_x, rows(sx, 3, f0, nf)));
    VORN_TRY(read_into(c, sum_y, rows(sy, 3, f0, nf)));
    return read_into(c, sum_w, rows(sw, 1, f0, nf));
  }));
  AlignCovariance r;
  r.cov = regroup<9>(cov, n_frames);
  r.sum_x = regroup<3>(sx, n_frames);
  r.sum_y = regroup<3>(sy, n_frames);
  r.sum_w = std::move(sw);
  return r;
}

ZResult<std::vector<float>> GpuContext::rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel,
                                                 const GpuReference& ref) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames, 0.0f);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4) + 2 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto sum_sq = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    VORN_TRY(frame::launch(c, Slot::rmsd_raw_accum, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), sum_sq.device_ptr()));
    VORN_TRY(frame::launch(c, Slot::rmsd_finalize, Dim3{blocks_for(nf), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                           sum_sq.device_ptr(), i32(nf), i32(sel.n_sel), out.device_ptr()));
    return read_into(c, out, rows(result, 1, f0, nf));
  }));
  return result;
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
  const GpuContextInner& c = *inner_;
  const std::size_t ng = groups.n_groups;
  std::vector<float> result(n_frames * ng, 0.0f);
  // Groups ride on grid z: each slab of groups writes its own columns.
  const FrameCost cost{std::max(n_atoms, ng), n_atoms * sizeof(Float4) + (15 + ng) * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_rot = VORN_TRY(device_upload<float>(c, rotations.subspan(9 * f0, 9 * nf)));
    auto d_cx = VORN_TRY(device_upload<float>(c, cx.subspan(3 * f0, 3 * nf)));
    auto d_cy = VORN_TRY(device_upload<float>(c, cy.subspan(3 * f0, 3 * nf)));
    return frame::for_each_z_slab(c, ng, [&](std::size_t g0, std::size_t n) -> ZStatus {
      auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * n));
      // One block per (frame, group), adding in a fixed order (no atomics).
      const unsigned threads = frame::group_block(groups.max_len);
      VORN_TRY(frame::launch(c, Slot::rmsd_per_res_accum, Dim3{1, static_cast<unsigned>(nf), static_cast<unsigned>(n)},
                             Dim3{threads, 1, 1}, threads * 4, d_coords.device_ptr(), ref.coords.device_ptr(),
                             frame::at(groups.offsets, g0), groups.indices.device_ptr(), i32(n), i32(n_atoms),
                             i32(nf), i32(groups.max_len), d_rot.device_ptr(), d_cx.device_ptr(), d_cy.device_ptr(),
                             out.device_ptr()));
      return frame::scatter_rows(c, out, nf, n, result, f0, ng, g0);
    });
  }));
  return result;
}

ZResult<RmsfAccum> GpuContext::rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuSelection& sel) const {
  if (n_frames == 0 || sel.n_sel == 0) return RmsfAccum{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sq = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    return frame::launch(c, Slot::rmsf_accum, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                         i32(n_atoms), i32(nf), sx.device_ptr(), sy.device_ptr(), sz.device_ptr(), sq.device_ptr());
  }));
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
  auto sx = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sy = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  auto sz = VORN_TRY(device_alloc_zeroed<float>(c, sel.n_sel));
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    return frame::launch(c, Slot::mean_structure_accum, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                         Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                         i32(n_atoms), i32(nf), sx.device_ptr(), sy.device_ptr(), sz.device_ptr());
  }));
  MeanStructureAccum r;
  r.sum_x = VORN_TRY(read_all(c, sx));
  r.sum_y = VORN_TRY(read_all(c, sy));
  r.sum_z = VORN_TRY(read_all(c, sz));
  return r;
}

}  // namespace zodi_gpu::cuda
