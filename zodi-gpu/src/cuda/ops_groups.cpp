// Group centres and kinetic energies, group dipoles, group orientations and
// the geometry of group centres.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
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

namespace {

// Runs the coordinate, group, per-atom and output checks in that order and returns the first
// failure. The per-atom buffer (masses or charges, named by `what` in the error) is checked
// against groups.index_end rather than n_atoms. The output check covers one row of n_groups.
ZStatus check_grouped(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames, const GpuGroups& groups,
                      const DeviceArray<float>& per_atom, const char* what) {
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  VORN_TRY(frame::check_groups(groups, n_atoms));
  VORN_TRY(frame::check_per_atom(per_atom, groups.index_end, what));
  return frame::check_output(groups.n_groups, 1);
}

// K centres per frame: the length must be K × n_frames.
ZStatus check_coms(std::size_t n_coms, std::size_t k, std::size_t n_frames, std::size_t n_boxes) {
  // Boxes are checked before the centre count, so a box error is reported ahead of a length error.
  // For example, a dihedral has k = 4, so 10 frames need exactly 40 centres; 39 or 41 fail with
  // Mismatch.
  VORN_TRY(frame::check_boxes(n_boxes, n_frames));
  if (n_coms != k * n_frames) return zodi_core::Err(ZodiError::Mismatch("com buffer length mismatch"));
  return frame::check_output(k, n_frames);
}

// The grouped kernels: frames on grid y, groups on grid x. Each slab of
// frames and groups gets `n_sums` zeroed per-(frame, group) sums, the
// accumulating launch, then `finish` with the slab's counts and sums. The
// positions are uploaded slab by slab, or read from `resident` (frames
// already on the device, `coords` then unused).
template <class Finish>
ZStatus grouped_slabs(const GpuContextInner& c, std::span<const Float4> coords, std::size_t n_atoms,
                      std::size_t n_frames, const GpuGroups& groups, std::size_t n_sums, std::size_t out_bytes,
                      Slot accum, const DeviceArray<float>& per_atom, float scale, bool scale_in_accum,
                      Finish&& finish, const DeviceArray<Float4>* resident = nullptr) {
  const std::size_t ng = groups.n_groups;
  // Gives the slab splitter the wider of the atom and group counts, then the bytes needed per
  // frame. Positions are only counted when frames must be uploaded. The centre pass (4 sums and a
  // Float4 out) costs 4 × 4 + 16 = 32 bytes per group, plus 16 bytes per atom when uploading.
  const FrameCost cost{std::max(n_atoms, ng),
                       (resident ? 0 : n_atoms * sizeof(Float4)) + ng * (n_sums * sizeof(float) + out_bytes), 0};
  return frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    std::optional<DeviceArray<Float4>> own;
    // The optional holds an uploaded slab only when nothing is resident. It keeps that slab alive
    // until every group chunk of the slab has been launched and finished.
    if (!resident) own.emplace(VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf)));
    // Resident frames are offset by f0 × n_atoms within the resident array, so f0 here counts from
    // that array's first frame, not from the caller's whole trajectory.
    const DevPtr d_coords = resident ? frame::at(*resident, f0 * n_atoms) : own->device_ptr();
    // Splits the groups again into chunks of n groups starting at g0, with `team` threads per
    // group. Everything below runs once per (frame slab, group chunk) pair.
    return frame::for_each_team_slab(c, groups, [&](std::size_t g0, std::size_t n, unsigned team) -> ZStatus {
      std::array<DeviceArray<float>, 4> sums;
      // Only the first n_sums buffers are allocated; the rest of the array stays empty and is
      // never passed to a kernel. Each buffer holds nf × n floats and must start at zero because
      // the accumulating kernels add into it.
      for (std::size_t k = 0; k < n_sums; ++k) sums[k] = VORN_TRY(device_alloc_zeroed<float>(c, nf * n));
      // A team of threads per group, several teams a block, each adding in
      // a fixed order (no atomics).
      const auto [grid, block] = frame::team_shape(team, n, nf);
      // Shared memory is n_sums floats per thread of the block. With 3 sums and a 256-thread block
      // that is 3 × 256 × 4 = 3072 bytes.
      const unsigned shared = static_cast<unsigned>(n_sums) * block.x * 4;
      const DevPtr offsets = frame::at(groups.offsets, g0);
      // Chooses between three kernel signatures. With scale_in_accum, the scale goes into the
      // accumulation and one sum buffer is written. Otherwise four buffers (centre pass) or three
      // (dipole pass) are passed, and the scale is left to `finish`.
      if (scale_in_accum) {
        VORN_TRY(frame::launch(c, accum, grid, block, shared, d_coords, offsets,
                               groups.indices.device_ptr(), per_atom.device_ptr(), i32(n), i32(n_atoms), i32(nf),
                               i32(team), scale, sums[0].device_ptr()));
      } else if (n_sums == 4) {
        VORN_TRY(frame::launch(c, accum, grid, block, shared, d_coords, offsets,
                               groups.indices.device_ptr(), per_atom.device_ptr(), i32(n), i32(n_atoms), i32(nf),
                               i32(team), sums[0].device_ptr(), sums[1].device_ptr(),
                               sums[2].device_ptr(), sums[3].device_ptr()));
      } else {
        VORN_TRY(frame::launch(c, accum, grid, block, shared, d_coords, offsets,
                               groups.indices.device_ptr(), per_atom.device_ptr(), i32(n), i32(n_atoms), i32(nf),
                               i32(team), sums[0].device_ptr(), sums[1].device_ptr(),
                               sums[2].device_ptr()));
      }
      // finish receives the slab's first frame and frame count, the chunk's first group and group
      // count, and the filled sums. It must copy its results out before the sums are released when
      // this lambda returns.
      return finish(f0, nf, g0, n, sums);
    });
  });
}

// Group centres (mass-weighted) of n_frames frames into rows row0 on of
// `result` (one row of n_groups per frame).
ZStatus com_rows(const GpuContextInner& c, std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                 const GpuGroups& groups, const DeviceArray<float>& masses, float scale,
                 const DeviceArray<Float4>* resident, std::vector<Float4>& result, std::size_t row0) {
  // Uses four sums per (frame, group) and a Float4 output. The scale is not applied while
  // accumulating; it is handed to the finalize kernel instead.
  return grouped_slabs(
      c, coords, n_atoms, n_frames, groups, 4, sizeof(Float4), Slot::group_com_accum, masses, scale, false,
      [&](std::size_t f0, std::size_t nf, std::size_t g0, std::size_t n,
          std::array<DeviceArray<float>, 4>& s) -> ZStatus {
        auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, nf * n));
        // Makes a 1-D launch over the nf × n (frame, group) pairs of the chunk. It reads the four
        // sums and writes one Float4 per pair into the zeroed output.
        VORN_TRY(frame::launch(c, Slot::group_com_finalize, Dim3{blocks_for(nf * n), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                               s[0].device_ptr(), s[1].device_ptr(), s[2].device_ptr(), s[3].device_ptr(), i32(n),
                               i32(nf), scale, out.device_ptr()));
        // Rows are offset by row0 + f0, so a caller passing a resident slab can place it inside a
        // larger result; columns start at g0.
        return frame::scatter_groups(c, out, nf, n, result, row0 + f0, groups, g0);
      },
      resident);
}

// Group dipoles (charge-weighted sums) likewise.
ZStatus dipole_rows(const GpuContextInner& c, std::span<const Float4> coords, std::size_t n_atoms,
                    std::size_t n_frames, const GpuGroups& groups, const DeviceArray<float>& charges, float scale,
                    const DeviceArray<Float4>* resident, std::vector<Float4>& result, std::size_t row0) {
  // Follows the same path as the centres but with three sums, matching the three buffers that the
  // dipole finalize kernel reads.
  return grouped_slabs(
      c, coords, n_atoms, n_frames, groups, 3, sizeof(Float4), Slot::group_dipole_accum, charges, scale, false,
      [&](std::size_t f0, std::size_t nf, std::size_t g0, std::size_t n,
          std::array<DeviceArray<float>, 4>& s) -> ZStatus {
        auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, nf * n));
        VORN_TRY(frame::launch(c, Slot::group_dipole_finalize, Dim3{blocks_for(nf * n), 1, 1}, Dim3{kBlock, 1, 1},
                               0, s[0].device_ptr(), s[1].device_ptr(), s[2].device_ptr(), i32(n), i32(nf), scale,
                               out.device_ptr()));
        return frame::scatter_groups(c, out, nf, n, result, row0 + f0, groups, g0);
      },
      resident);
}

}  // namespace

ZResult<std::vector<Float4>> GpuContext::group_com(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, const GpuGroups& groups,
                                                   const DeviceArray<float>& masses, float scale) const {
  // The empty case returns before any check, so zero frames or zero groups give an empty vector
  // even when the other inputs disagree.
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<Float4>{};
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, masses, "masses"));
  // Holds one Float4 per (frame, group), laid out as n_frames rows of n_groups.
  std::vector<Float4> result(n_frames * groups.n_groups);
  // With no resident frames, grouped_slabs uploads each slab itself, and rows start at 0.
  VORN_TRY(com_rows(*inner_, coords, n_atoms, n_frames, groups, masses, scale, nullptr, result, 0));
  return result;
}

ZResult<std::vector<float>> GpuContext::group_ke(std::span<const Float4> velocities, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuGroups& groups,
                                                 const DeviceArray<float>& masses, float vel_scale) const {
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<float>{};
  VORN_TRY(check_grouped(velocities.size(), n_atoms, n_frames, groups, masses, "masses"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames * groups.n_groups, 0.0f);
  // Uses a single sum per (frame, group) with out_bytes 0. The velocity scale is applied inside
  // the accumulation kernel, so the raw sum is already the result. It is scattered straight into
  // `result` with no finalize launch, and rows start at the slab's f0.
  VORN_TRY(grouped_slabs(c, velocities, n_atoms, n_frames, groups, 1, 0, Slot::group_ke_accum, masses, vel_scale,
                         true,
                         [&](std::size_t f0, std::size_t nf, std::size_t g0, std::size_t n,
                             std::array<DeviceArray<float>, 4>& s) -> ZStatus {
                           return frame::scatter_groups(c, s[0], nf, n, result, f0, groups, g0);
                         }));
  return result;
}

ZResult<std::vector<Float4>> GpuContext::group_dipole(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, float scale, const GpuGroups& groups,
                                                      const DeviceArray<float>& charges) const {
  // Zero frames or groups return empty before validation, as in group_com. Here scale comes before
  // groups in the argument list.
  if (n_frames == 0 || groups.n_groups == 0) return std::vector<Float4>{};
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, charges, "charges"));
  std::vector<Float4> result(n_frames * groups.n_groups);
  // Uploads each slab itself (no resident frames) and fills rows from 0.
  VORN_TRY(dipole_rows(*inner_, coords, n_atoms, n_frames, groups, charges, scale, nullptr, result, 0));
  return result;
}

ZResult<std::pair<std::vector<Float4>, std::vector<Float4>>> GpuContext::group_com_and_dipole(
    std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float scale, const GpuGroups& groups,
    const DeviceArray<float>& masses, const DeviceArray<float>& charges) const {
  using Pair = std::pair<std::vector<Float4>, std::vector<Float4>>;
  if (n_frames == 0 || groups.n_groups == 0) return Pair{};
  // Both per-atom buffers are validated before any upload, so a bad charges buffer fails before
  // any centre work is done.
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, masses, "masses"));
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, charges, "charges"));
  const GpuContextInner& c = *inner_;
  const std::size_t ng = groups.n_groups;
  Pair r{std::vector<Float4>(n_frames * ng), std::vector<Float4>(n_frames * ng)};
  // Each slab of frames is uploaded once and serves both passes.
  const FrameCost cost{std::max(n_atoms, ng), n_atoms * sizeof(Float4) + ng * (7 * sizeof(float) + 2 * sizeof(Float4)),
                       0};
  // Per-group bytes cover the seven sums (four for centres, three for dipoles) and both Float4
  // outputs. Positions are counted once per frame because one upload serves both passes.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    const auto d_coords = VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf));
    // Coordinates are passed as an empty span because the resident slab replaces them. Passing nf
    // and row0 = f0 makes the inner helper treat the slab as a whole trajectory whose rows land
    // from f0 onward.
    VORN_TRY(com_rows(c, {}, n_atoms, nf, groups, masses, scale, &d_coords, r.first, f0));
    // Runs after the centre pass on the same uploaded slab, so the positions are not uploaded a
    // second time.
    return dipole_rows(c, {}, n_atoms, nf, groups, charges, scale, &d_coords, r.second, f0);
  }));
  return r;
}

ZResult<std::pair<std::vector<Float4>, std::vector<std::array<float, 6>>>> GpuContext::com_and_inertia(
    std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, const GpuGroups& groups,
    const DeviceArray<float>& masses, const GpuSelection& sel) const {
  using Pair = std::pair<std::vector<Float4>, std::vector<std::array<float, 6>>>;
  if (n_frames == 0 || groups.n_groups == 0) return Pair{};
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, masses, "masses"));
  // Selection indices are bounded by n_atoms, separately from the group indices checked above.
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  const std::size_t ng = groups.n_groups;
  // Centres are one Float4 per (frame, group), while tensors are six floats per frame, not per
  // group.
  Pair r{std::vector<Float4>(n_frames * ng), std::vector<std::array<float, 6>>(n_frames)};
  std::vector<Float4> centres;
  std::vector<float> tensors;
  // Each slab of frames is uploaded once and serves both passes.
  const FrameCost cost{std::max(n_atoms, ng),
                       n_atoms * sizeof(Float4) + ng * (4 * sizeof(float) + sizeof(Float4)) + sizeof(Float4) +
                           6 * sizeof(float),
                       0};
  // Bytes per frame: positions, 4 sums and one Float4 per group, one reference centre, and six
  // tensor floats.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    const auto d_coords = VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf));
    // Centres use scale 1.0f because this method takes no scale; rows land at f0 of r.first.
    VORN_TRY(com_rows(c, {}, n_atoms, nf, groups, masses, 1.0f, &d_coords, r.first, f0));
    centres.resize(nf);
    // Only group 0's centre of each frame, at column 0 of its row, is taken as the reference for
    // the inertia kernel. The other groups' centres are returned but not used here.
    for (std::size_t f = 0; f < nf; ++f) centres[f] = r.first[(f0 + f) * ng];
    auto d_centres = VORN_TRY(device_upload<Float4>(c, centres));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, 6 * nf));
    // Grid x spans the selection and grid y the nf frames. The kernel gets one reference centre
    // per frame and a zeroed buffer of six floats per frame.
    VORN_TRY(frame::launch(c, Slot::inertia_tensor, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(),
                           sel.weights.device_ptr(), i32(sel.n_sel), i32(n_atoms), i32(nf), d_centres.device_ptr(),
                           out.device_ptr()));
    tensors.resize(6 * nf);
    VORN_TRY(frame::read_into(c, out, std::span<float>(tensors)));
    // Unpacks the flat six-floats-per-frame readback into the arrays for frames f0 + f.
    for (std::size_t f = 0; f < nf; ++f) std::copy_n(tensors.begin() + 6 * f, 6, r.second[f0 + f].begin());
    return {};
  }));
  return r;
}

ZResult<std::vector<float>> GpuContext::center_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuGroups& groups,
                                                      const DeviceArray<float>& masses,
                                                      std::span<const std::array<double, 3>> targets) const {
  // Zero atoms or frames return empty before the target and group checks. Zero groups, by
  // contrast, is an error here because group 0's centre is required.
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  if (targets.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("target buffer length mismatch"));
  if (groups.n_groups == 0) return zodi_core::Err(ZodiError::Mismatch("group offsets must include at least one group"));
  VORN_TRY(check_grouped(coords.size(), n_atoms, n_frames, groups, masses, "masses"));
  // The output check is sized to three floats per atom for one frame.
  VORN_TRY(frame::check_output(3 * n_atoms, 1));
  const GpuContextInner& c = *inner_;
  const std::size_t ng = groups.n_groups;
  // Holds three floats per atom per frame, with frames laid end to end.
  std::vector<float> result(3 * n_atoms * n_frames, 0.0f);
  std::vector<Float4> centres, shifts;
  // Each slab of frames is uploaded once and serves both passes.
  const FrameCost cost{std::max(3 * n_atoms, ng),
                       n_atoms * (sizeof(Float4) + 3 * sizeof(float)) + ng * (4 * sizeof(float) + sizeof(Float4)) +
                           sizeof(Float4),
                       0};
  // Cost uses the wider of 3 × n_atoms and the group count. Bytes per frame are positions plus
  // three output floats per atom, 4 sums and one Float4 per group, and one shift.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    const auto d_coords = VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf));
    // The centre buffer is local to the slab, so it is reset and filled from row 0 rather than
    // from f0.
    centres.assign(nf * ng, Float4{});
    VORN_TRY(com_rows(c, {}, n_atoms, nf, groups, masses, 1.0f, &d_coords, centres, 0));
    shifts.resize(nf);
    for (std::size_t f = 0; f < nf; ++f) {
      const Float4& m = centres[f * ng];
      const auto& t = targets[f0 + f];
      // Shift = target − group-0 centre, subtracted in double before narrowing to float. For
      // example, target (10, 0, 0) and centre (2.5, 1, 0) give (7.5, −1, 0), with w left at 0.
      shifts[f] = Float4{static_cast<float>(t[0] - static_cast<double>(m.x)),
                         static_cast<float>(t[1] - static_cast<double>(m.y)),
                         static_cast<float>(t[2] - static_cast<double>(m.z)), 0.0f};
    }
    auto d_shifts = VORN_TRY(device_upload<Float4>(c, shifts));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf * n_atoms));
    // Grid x spans atoms and grid y frames; one uploaded shift per frame goes with the slab's
    // positions.
    VORN_TRY(frame::launch(c, Slot::shift_coords, Dim3{blocks_for(n_atoms), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), i32(n_atoms), i32(nf),
                           d_shifts.device_ptr(), out.device_ptr()));
    // The slab's 3 × n_atoms × nf floats land at offset 3 × n_atoms × f0 of the result.
    return frame::read_into(c, out, std::span<float>(result).subspan(3 * n_atoms * f0, 3 * n_atoms * nf));
  }));
  return result;
}

namespace {

// Shared by the three orientation methods: `slot` picks the kernel, and a null `boxes` selects the
// launch without box data. Checks run in order: boxes (only when given), coordinates, anchor
// indices against n_atoms, then output size.
ZResult<std::vector<Float4>> orientation(const GpuContextInner& c, Slot slot, std::span<const Float4> coords,
                                         std::size_t n_atoms, std::size_t n_frames, float scale,
                                         const GpuAnchors& anchors, const std::span<const Float4>* boxes) {
  // Zero frames or zero anchor groups return empty before any check runs.
  if (n_frames == 0 || anchors.n_groups == 0) return std::vector<Float4>{};
  if (boxes != nullptr) VORN_TRY(frame::check_boxes(boxes->size(), n_frames));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(anchors.index_end, n_atoms, "anchor"));
  const std::size_t ng = anchors.n_groups;
  VORN_TRY(frame::check_output(ng, 1));
  std::vector<Float4> result(n_frames * ng);
  // Bytes per frame: positions, one box and one Float4 output per group. The box is counted even
  // when no boxes are given.
  const FrameCost cost{std::max(n_atoms, ng), (n_atoms + 1 + ng) * sizeof(Float4), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf));
    DeviceArray<Float4> d_boxes;
    // d_boxes stays empty when there are no boxes and is then never passed to a kernel.
    if (boxes != nullptr) d_boxes = VORN_TRY(device_upload<Float4>(c, boxes->subspan(f0, nf)));
    auto out = VORN_TRY(device_alloc_zeroed<Float4>(c, nf * ng));
    // Grid x spans the groups and grid y the slab's frames.
    const Dim3 grid{blocks_for(ng), static_cast<unsigned>(nf), 1};
    if (boxes != nullptr) {
      VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(),
                             anchors.anchors.device_ptr(), i32(ng), i32(n_atoms), i32(nf), d_boxes.device_ptr(), scale,
                             out.device_ptr()));
    } else {
      VORN_TRY(frame::launch(c, slot, grid, Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(),
                             anchors.anchors.device_ptr(), i32(ng), i32(n_atoms), i32(nf), scale, out.device_ptr()));
    }
    // Each slab's nf × ng results are read back at offset f0 × ng.
    return frame::read_into(c, out, std::span<Float4>(result).subspan(f0 * ng, nf * ng));
  }));
  return result;
}

// Uploads the whole input at once, not in slabs, and gets back one float per frame. k is the
// number of centres per frame the slot needs. degrees and range360 arrive as 0/1 ints, and only
// the kernels that take them receive them.
ZResult<std::vector<float>> com_geometry(const GpuContextInner& c, Slot slot, std::span<const Float4> coms,
                                         std::size_t k, std::size_t n_frames, std::span<const Float4> boxes,
                                         int degrees, int range360) {
  if (n_frames == 0) return std::vector<float>{};
  // Zero frames return empty before this, so empty centre or box spans are only checked when there
  // is work.
  VORN_TRY(check_coms(coms.size(), k, n_frames, boxes.size()));
  auto d_coms = VORN_TRY(device_upload<Float4>(c, coms));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  const Dim3 grid{blocks_for(n_frames), 1, 1};
  // Handles three kernel signatures: the angle takes the degrees flag, the dihedral also takes
  // range360, and any other slot takes neither.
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
  // Reads back the n_frames floats of the zeroed output.
  return read_all(c, out);
}

}  // namespace

ZResult<std::vector<Float4>> GpuContext::orientation_plane(std::span<const Float4> coords, std::size_t n_atoms,
                                                           std::size_t n_frames, float scale,
                                                           const GpuAnchors& anchors) const {
  // No boxes, so the launch without box data is used.
  return orientation(*inner_, Slot::orientation_plane, coords, n_atoms, n_frames, scale, anchors, nullptr);
}

ZResult<std::vector<Float4>> GpuContext::orientation_vector(std::span<const Float4> coords, std::size_t n_atoms,
                                                            std::size_t n_frames, float scale,
                                                            const GpuAnchors& anchors) const {
  // Same path as the plane, differing only in the kernel slot.
  return orientation(*inner_, Slot::orientation_vector, coords, n_atoms, n_frames, scale, anchors, nullptr);
}

ZResult<std::vector<Float4>> GpuContext::orientation_vector_pbc(std::span<const Float4> coords, std::size_t n_atoms,
                                                                std::size_t n_frames, float scale,
                                                                const GpuAnchors& anchors,
                                                                std::span<const Float4> boxes) const {
  // The address of the boxes parameter stays valid for the whole call, because orientation
  // finishes before this returns.
  return orientation(*inner_, Slot::orientation_vector_pbc, coords, n_atoms, n_frames, scale, anchors, &boxes);
}

ZResult<std::vector<float>> GpuContext::angle_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                        std::span<const Float4> boxes, bool degrees) const {
  // Uses three centres per frame; degrees becomes 1 or 0, and range360 is unused.
  return com_geometry(*inner_, Slot::angle_from_com, coms, 3, n_frames, boxes, degrees ? 1 : 0, 0);
}

ZResult<std::vector<float>> GpuContext::dihedral_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                           std::span<const Float4> boxes, bool degrees,
                                                           bool range360) const {
  // Uses four centres per frame, and both flags are passed as 1 or 0.
  return com_geometry(*inner_, Slot::dihedral_from_com, coms, 4, n_frames, boxes, degrees ? 1 : 0,
                      range360 ? 1 : 0);
}

ZResult<std::vector<float>> GpuContext::distance_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                           std::span<const Float4> boxes) const {
  // Uses two centres per frame; both flags are passed as 0 and are not given to this kernel.
  return com_geometry(*inner_, Slot::distance_from_com, coms, 2, n_frames, boxes, 0, 0);
}

ZResult<float> GpuContext::distance_from_coms_min(std::span<const Float4> coms, std::size_t n_frames,
                                                  std::span<const Float4> boxes) const {
  const float inf = std::numeric_limits<float>::infinity();
  // Zero frames give +infinity, the identity of a minimum, before any check runs.
  if (n_frames == 0) return inf;
  VORN_TRY(check_coms(coms.size(), 2, n_frames, boxes.size()));
  const GpuContextInner& c = *inner_;
  auto d_coms = VORN_TRY(device_upload<Float4>(c, coms));
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  // The single output value is seeded with infinity rather than zeroed. It is the only value read
  // back after the launch, whatever the frame count.
  const float start[1] = {inf};
  auto out = VORN_TRY(device_upload<float>(c, std::span<const float>(start)));
  VORN_TRY(frame::launch(c, Slot::distance_from_com_min, Dim3{blocks_for(n_frames), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         d_coms.device_ptr(), i32(n_frames), d_boxes.device_ptr(), out.device_ptr()));
  float result = inf;
  VORN_TRY(device_read<float>(c, out, std::span<float>(&result, 1)));
  return result;
}

}  // namespace zodi_gpu::cuda
