// Superposition covariances, RMSD without fitting, per-residue RMSD sums,
// per-atom coordinate sums.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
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

// Copies a flat buffer of N floats per item into n fixed-size arrays, so flat must hold at least N
// * n floats; with N = 9 and n = 2, floats 0..8 become out[0] and floats 9..17 become out[1].
template <std::size_t N>
std::vector<std::array<float, N>> regroup(const std::vector<float>& flat, std::size_t n) {
  std::vector<std::array<float, N>> out(n);
  for (std::size_t f = 0; f < n; ++f) std::memcpy(out[f].data(), flat.data() + N * f, N * sizeof(float));
  return out;
}

// Checks shared by the selection-and-reference operations.
ZStatus check_sel_ref(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel,
                      const GpuReference& ref) {
  // Checks that the coordinate buffer covers n_atoms by n_frames, and that every selected index
  // stays below n_atoms.
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  // The reference is compared with the selection's length, not with its largest atom index, so it
  // must hold at least n_sel entries.
  if (ref.count < sel.n_sel) return zodi_core::Err(ZodiError::Mismatch("reference shorter than the selection"));
  return {};
}

}  // namespace

// Each block of the two kernels writes its sums to its own slot; the slots of
// a frame are added here in double, in block order. The centroids, rounded
// to whole Angstrom (see rmsd_cov), go back to the device as the anchors of
// the second sums, which are then moved to the exact centroids here.
ZResult<RmsdCovariance> GpuContext::rmsd_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& sel,
                                                    const GpuReference& ref) const {
  // With no frames the result is empty and the selection and reference are not checked at all.
  if (n_frames == 0) return RmsdCovariance{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  constexpr std::size_t kSums = 11;  // nine covariance elements, |x|^2, |y|^2
  // One block per kBlock selected atoms; each frame gets gx partial slots in every device buffer
  // below.
  const std::size_t gx = blocks_for(sel.n_sel);
  RmsdCovariance r;
  r.cov.assign(n_frames, {});
  r.sum_x2.assign(n_frames, 0.0);
  r.sum_y2.assign(n_frames, 0.0);
  std::vector<float> part_x, part_y, part, anchors;
  std::vector<double> offsets;  // centroid - anchor, frame's then reference's
  // An empty selection gives inv_n = 0, so every mean and anchor is 0 rather than a division by
  // zero.
  const double inv_n = sel.n_sel == 0 ? 0.0 : 1.0 / static_cast<double>(sel.n_sel);
  // The per-frame cost counts the uploaded coordinates and the per-frame float buffers;
  // for_each_slab uses it to choose how many frames go in one slab.
  const FrameCost cost{std::max(n_atoms, kSums * gx), n_atoms * sizeof(Float4) + (6 + kSums * gx + 6) * sizeof(float),
                       0};
  // Each call covers frames f0 .. f0 + nf - 1 of the trajectory, so every host write below is
  // offset by f0.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Three floats per block per frame, laid out as (f * gx + b) * 3 + k for axis k; part_y has
    // the same layout for the reference side.
    auto d_part_x = VORN_TRY(device_alloc<float>(c, 3 * gx * nf));
    auto d_part_y = VORN_TRY(device_alloc<float>(c, 3 * gx * nf));
    const Dim3 grid{static_cast<unsigned>(gx), static_cast<unsigned>(nf), 1};
    const Dim3 block{kBlock, 1, 1};
    // The first kernel only produces block partial sums of the frame and reference positions; the
    // centroids themselves are finished on the host below.
    VORN_TRY(frame::launch(c, Slot::rmsd_centroid, grid, block, 6 * kBlock * sizeof(float), d_coords.device_ptr(),
                           ref.coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           d_part_x.device_ptr(), d_part_y.device_ptr()));
    part_x.resize(3 * gx * nf);
    part_y.resize(3 * gx * nf);
    VORN_TRY(read_into(c, d_part_x, std::span<float>(part_x)));
    VORN_TRY(read_into(c, d_part_y, std::span<float>(part_y)));
    // Frame f's anchors sit at 3f + k and the matching reference anchors at 3(nf + f) + k, so the
    // second kernel receives the reference half through the pointer at offset 3 * nf.
    anchors.assign(6 * nf, 0.0f);  // the frames' anchors, then the reference's
    offsets.assign(6 * nf, 0.0);
    for (std::size_t f = 0; f < nf; ++f)
      for (std::size_t k = 0; k < 3; ++k) {
        double sx = 0.0, sy = 0.0;
        for (std::size_t b = 0; b < gx; ++b) {
          sx += part_x[(f * gx + b) * 3 + k];
          sy += part_y[(f * gx + b) * 3 + k];
        }
        // Handles the frame mean and the reference mean in turn, each with its own slot in anchors
        // and offsets.
        for (const auto& [at, mean] : {std::pair{3 * f + k, sx * inv_n}, std::pair{3 * (nf + f) + k, sy * inv_n}}) {
          // Rounds to the nearest whole value: a mean of 12.37 gives anchor 12 and offset 0.37,
          // and -3.6 gives anchor -4 and offset 0.4. A non-finite mean gets anchor 0, and its
          // non-finite offset still reaches the results.
          const double anchor = std::isfinite(mean) ? std::nearbyint(mean) : 0.0;
          anchors[at] = static_cast<float>(anchor);
          offsets[at] = mean - anchor;
        }
      }
    auto d_anchors = VORN_TRY(device_upload<float>(c, anchors));
    // kSums floats per block per frame, laid out as (f * gx + b) * kSums + k: elements 0..8 are
    // the 3x3 products, 9 and 10 the squared norms, all taken about the anchors.
    auto d_part = VORN_TRY(device_alloc<float>(c, kSums * gx * nf));
    VORN_TRY(frame::launch(c, Slot::rmsd_cov, grid, block, static_cast<unsigned>(kSums * kBlock * sizeof(float)),
                           d_coords.device_ptr(), ref.coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           i32(n_atoms), i32(nf), d_anchors.device_ptr(), frame::at(d_anchors, 3 * nf),
                           d_part.device_ptr()));
    part.resize(kSums * gx * nf);
    VORN_TRY(read_into(c, d_part, std::span<float>(part)));
    for (std::size_t f = 0; f < nf; ++f) {
      // The block slots are added in double and in block order, so a frame's sum does not depend
      // on the order in which blocks finish.
      double acc[kSums] = {};
      for (std::size_t b = 0; b < gx; ++b)
        for (std::size_t k = 0; k < kSums; ++k) acc[k] += part[(f * gx + b) * kSums + k];
      // About the centroids: sum (x + o)(y + q)^T = cov + n o q^T, as x and y sum to 0.
      const double* o = &offsets[3 * f];
      const double* q = &offsets[3 * (nf + f)];
      const double n = static_cast<double>(sel.n_sel);
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) r.cov[f0 + f][3 * a + b] = acc[3 * a + b] - n * o[a] * q[b];
      r.sum_x2[f0 + f] = acc[9] - n * (o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
      r.sum_y2[f0 + f] = acc[10] - n * (q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    }
    return {};
  }));
  return r;
}

// Unlike rmsd_covariance, the sums are weighted by the selection's weights, and they come back raw
// in float: the covariance, both weighted position sums and the total weight per frame, with no
// host-side centring.
ZResult<AlignCovariance> GpuContext::align_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuSelection& sel,
                                                      const GpuReference& ref) const {
  if (n_frames == 0) return AlignCovariance{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  // Flat host buffers hold 9, 3, 3 and 1 floats per frame; rows(..., width, f0, nf) picks the
  // slab's rows in each.
  std::vector<float> cov(9 * n_frames, 0.0f), sx(3 * n_frames, 0.0f), sy(3 * n_frames, 0.0f), sw(n_frames, 0.0f);
  const FrameCost cost{std::max<std::size_t>(n_atoms, 9), n_atoms * sizeof(Float4) + 16 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // The sum buffers start at zero for every slab; align_centroid fills them, and align_cov reads
    // them back.
    auto sum_x = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto sum_y = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf));
    auto sum_w = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    auto d_cov = VORN_TRY(device_alloc_zeroed<float>(c, 9 * nf));
    const Dim3 grid{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1};
    const Dim3 block{kBlock, 1, 1};
    VORN_TRY(frame::launch(c, Slot::align_centroid, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr()));
    // Must follow align_centroid, because it reads the sum_x, sum_y and sum_w that the first
    // launch fills.
    VORN_TRY(frame::launch(c, Slot::align_cov, grid, block, 0, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf),
                           sum_x.device_ptr(), sum_y.device_ptr(), sum_w.device_ptr(), d_cov.device_ptr()));
    VORN_TRY(read_into(c, d_cov, rows(cov, 9, f0, nf)));
    VORN_TRY(read_into(c, sum_x, rows(sx, 3, f0, nf)));
    VORN_TRY(read_into(c, sum_y, rows(sy, 3, f0, nf)));
    return read_into(c, sum_w, rows(sw, 1, f0, nf));
  }));
  AlignCovariance r;
  // The flat per-frame rows become one array per frame in the returned struct.
  r.cov = regroup<9>(cov, n_frames);
  r.sum_x = regroup<3>(sx, n_frames);
  r.sum_y = regroup<3>(sy, n_frames);
  r.sum_w = std::move(sw);
  return r;
}

// Each block writes the sum of its squared deviations to its own slot (see
// rmsd_raw_accum); a frame's slots are added here in double, in block
// order, so the result holds at millions of atoms and is the same on every
// run.
ZResult<std::vector<float>> GpuContext::rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel,
                                                 const GpuReference& ref) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_sel_ref(coords.size(), n_atoms, n_frames, sel, ref));
  const GpuContextInner& c = *inner_;
  // gx slots per frame, one for each block of selected atoms.
  const std::size_t gx = blocks_for(sel.n_sel);
  std::vector<float> result(n_frames, 0.0f), part;
  const double inv_n = sel.n_sel == 0 ? 0.0 : 1.0 / static_cast<double>(sel.n_sel);
  const FrameCost cost{std::max<std::size_t>(n_atoms, gx), n_atoms * sizeof(Float4) + gx * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_part = VORN_TRY(device_alloc<float>(c, gx * nf));
    // The dynamic shared memory is kBlock * 4 bytes, room for one float per thread of the block.
    VORN_TRY(frame::launch(c, Slot::rmsd_raw_accum, Dim3{static_cast<unsigned>(gx), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, kBlock * 4, d_coords.device_ptr(), ref.coords.device_ptr(),
                           sel.indices.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), d_part.device_ptr()));
    part.resize(gx * nf);
    VORN_TRY(read_into(c, d_part, std::span<float>(part)));
    for (std::size_t f = 0; f < nf; ++f) {
      double sum = 0.0;
      for (std::size_t b = 0; b < gx; ++b) sum += part[f * gx + b];
      // Takes the root of the mean squared deviation: gx = 2 with slots 3.0 and 5.0 and n_sel = 2
      // gives sqrt(8 / 2) = 2. An empty selection yields 0 through inv_n.
      result[f0 + f] = static_cast<float>(std::sqrt(sum * inv_n));
    }
    return {};
  }));
  return result;
}

// Uses a 3x3 rotation and two centroids per frame supplied by the caller, and returns one float
// per group per frame, as n_frames rows of n_groups.
ZResult<std::vector<float>> GpuContext::rmsd_per_res_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                           std::size_t n_frames, const GpuGroups& groups,
                                                           const GpuReference& ref,
                                                           std::span<const float> rotations,
                                                           std::span<const float> cx,
                                                           std::span<const float> cy) const {
  // No frames, no groups or only empty groups return an empty vector, not a zero-filled one.
  if (n_frames == 0 || groups.n_groups == 0 || groups.max_len == 0) return std::vector<float>{};
  // The buffers must match the frame count exactly: 9 rotation floats and 3 floats per centroid
  // for each frame.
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
  // Groups in slabs of one team size, each writing its own columns.
  const FrameCost cost{std::max(n_atoms, ng), n_atoms * sizeof(Float4) + (15 + ng) * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Only the slab's share of the rotations and centroids is uploaded, so the kernel indexes them
    // from 0 for the slab's first frame.
    auto d_rot = VORN_TRY(device_upload<float>(c, rotations.subspan(9 * f0, 9 * nf)));
    auto d_cx = VORN_TRY(device_upload<float>(c, cx.subspan(3 * f0, 3 * nf)));
    auto d_cy = VORN_TRY(device_upload<float>(c, cy.subspan(3 * f0, 3 * nf)));
    // for_each_team_slab passes the first group g0, the group count n and the team size, so groups
    // of one team size share a launch.
    return frame::for_each_team_slab(c, groups, [&](std::size_t g0, std::size_t n, unsigned team) -> ZStatus {
      auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf * n));
      // A team of threads per group, several teams a block, each adding in
      // a fixed order (no atomics).
      const auto [grid, block] = frame::team_shape(team, n, nf);
      // The kernel sees the offsets starting at group g0, and team is passed so that threads can
      // find their group.
      VORN_TRY(frame::launch(c, Slot::rmsd_per_res_accum, grid, block, block.x * 4, d_coords.device_ptr(),
                             ref.coords.device_ptr(), frame::at(groups.offsets, g0), groups.indices.device_ptr(),
                             i32(n), i32(n_atoms), i32(nf), i32(team), d_rot.device_ptr(), d_cx.device_ptr(),
                             d_cy.device_ptr(), out.device_ptr()));
      // Writes the slab's nf by n block into the result columns of groups g0.. and rows f0...
      return frame::scatter_groups(c, out, nf, n, result, f0, groups, g0);
    });
  }));
  return result;
}

// The frames run in slabs; each slab's sums about its first frame become
// centred moments here, in double, merged slab by slab.
ZResult<RmsfAccum> GpuContext::rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuSelection& sel) const {
  // An empty selection or no frames gives a default RmsfAccum without any checks.
  if (n_frames == 0 || sel.n_sel == 0) return RmsfAccum{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  const std::size_t n = sel.n_sel;
  // Allocated once and reused by every slab: 3 origin floats and 6 sums per selected atom,
  // overwritten by each launch.
  auto d_origin = VORN_TRY(device_alloc<float>(c, 3 * n));
  auto d_sums = VORN_TRY(device_alloc<float>(c, 6 * n));
  std::vector<float> origin(3 * n), sums(6 * n);
  RmsfAccum r, slab;
  slab.mean.resize(3 * n);
  slab.m2.resize(3 * n);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4), n};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // The grid has a single row, and the kernel gets nf, so each thread works through the slab's
    // frames for its atom.
    VORN_TRY(frame::launch(c, Slot::rmsf_accum, Dim3{blocks_for(n), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                           d_coords.device_ptr(), sel.indices.device_ptr(), i32(n), i32(n_atoms), i32(nf),
                           d_origin.device_ptr(), d_sums.device_ptr()));
    VORN_TRY(read_into(c, d_origin, std::span<float>(origin)));
    VORN_TRY(read_into(c, d_sums, std::span<float>(sums)));
    const double inv = 1.0 / static_cast<double>(nf);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t a = 0; a < 3; ++a) {
        // Atom k's sums lie at 6k + a for the first moment and 6k + 3 + a for the second, both
        // about that atom's origin.
        const double s1 = sums[6 * k + a], s2 = sums[6 * k + 3 + a];
        // With origin 10 and deviations 0.2, -0.1, 0.3 and 0.0 over 4 frames, s1 = 0.4 and the
        // mean is 10.1; s2 = 0.14 gives m2 = 0.14 - 0.16 / 4 = 0.10.
        slab.mean[3 * k + a] = origin[3 * k + a] + s1 * inv;
        // Clamped at zero, since float rounding can make s2 - s1^2 / nf slightly negative.
        slab.m2[3 * k + a] = std::max(0.0, s2 - s1 * s1 * inv);
      }
    slab.n_frames = nf;
    // The slab struct is refilled by the next slab, so each slab's moments are merged into r as
    // soon as they are made.
    r.merge(slab);
    return {};
  }));
  return r;
}

ZResult<MeanStructureAccum> GpuContext::mean_structure_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                             std::size_t n_frames, const GpuSelection& sel) const {
  if (n_frames == 0 || sel.n_sel == 0) return MeanStructureAccum{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  // Zeroed once and never reset, so the kernel adds every slab's frames into the same sums.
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
  // The sums are read only after all slabs, and they come back as raw sums per selected atom; no
  // division by the frame count happens here.
  r.sum_x = VORN_TRY(read_all(c, sx));
  r.sum_y = VORN_TRY(read_all(c, sy));
  r.sum_z = VORN_TRY(read_all(c, sz));
  return r;
}

}  // namespace zodi_gpu::cuda
