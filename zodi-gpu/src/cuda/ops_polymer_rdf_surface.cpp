// Polymer chain measures and histograms, radial distribution counts,
// surface estimates, cell volumes and the largest distance from a centre.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "zodi-gpu/src/cuda/filed_cells.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::FrameAxis;
using frame::FrameCost;
using frame::i32;
using frame::kBlock;
using frame::read_into;
using frame::upload_frames;

namespace {

// Shared bytes of a per-block histogram of `bins` counters, or 0 when they
// do not fit a block's shared memory (the kernels then count globally).
unsigned hist_bytes(const GpuContextInner& c, std::size_t bins) {
  // Computes polymer chain measures, bond and angle histograms, radial distribution counts, a
  // sphere-point surface estimate, bounding-box areas, cell volumes and a selection's largest
  // distance from a per-frame point on the GPU. Most methods validate, split frames into slabs
  // with frame::for_each_slab, upload the slab's coordinates, launch a kernel with frames along
  // grid y, and read the slab's results back. Histograms go into a caller-owned GpuCounts that
  // this code never clears. The pair-based methods file one selection into cells per slab with
  // FiledSlab and split launches with for_each_launch.
  const std::uint64_t bytes = std::uint64_t{bins} * sizeof(std::uint32_t);
  // For example, 1000 bins need 4000 bytes and get shared memory only if the block limit is at
  // least that; callers also pass this test to the kernel as a 0/1 flag.
  return bytes <= c.limits().shared_per_block ? static_cast<unsigned>(bytes) : 0u;
}

ZResult<std::vector<float>> chain_measure(const GpuContextInner& c, Slot slot, std::span<const Float4> coords,
                                          std::size_t n_atoms, std::size_t n_frames, const GpuPolymer& p) {
  // chain_measure serves polymer_chain_rg, polymer_end_to_end and polymer_contour_length, which
  // differ only in slot; no chains gives an empty vector.
  if (n_frames == 0 || p.n_chains == 0) return std::vector<float>{};
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(p.index_end, n_atoms, "polymer"));
  VORN_TRY(frame::check_output(p.n_chains, 1));
  // Frame-major layout with n_chains floats per frame: with 3 chains, frame 2 occupies offsets 6
  // to 8.
  std::vector<float> result(p.n_chains * n_frames, 0.0f);
  const FrameCost cost{std::max(n_atoms, p.n_chains), n_atoms * sizeof(Float4) + p.n_chains * sizeof(float),
                       2 * p.chain_indices.len()};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, p.n_chains * nf));
    // One thread per chain along x and per slab frame along y; the chain offsets and indices are
    // device arrays already held by the polymer.
    VORN_TRY(frame::launch(c, slot, Dim3{blocks_for(p.n_chains), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1},
                           0, d_coords.device_ptr(), p.chain_offsets.device_ptr(), p.chain_indices.device_ptr(),
                           i32(p.n_chains), i32(n_atoms), i32(nf), out.device_ptr()));
    // Slab rows are addressed directly: frames [f0, f0 + nf) start at f0 * n_chains.
    return read_into(c, out, std::span<float>(result).subspan(f0 * p.n_chains, nf * p.n_chains));
  }));
  return result;
}

}  // namespace

ZResult<std::vector<float>> GpuContext::polymer_chain_rg(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, const GpuPolymer& polymer) const {
  return chain_measure(*inner_, Slot::polymer_chain_rg, coords, n_atoms, n_frames, polymer);
}

ZResult<std::vector<float>> GpuContext::polymer_end_to_end(std::span<const Float4> coords, std::size_t n_atoms,
                                                           std::size_t n_frames, const GpuPolymer& polymer) const {
  return chain_measure(*inner_, Slot::polymer_end_to_end, coords, n_atoms, n_frames, polymer);
}

ZResult<std::vector<float>> GpuContext::polymer_contour_length(std::span<const Float4> coords, std::size_t n_atoms,
                                                               std::size_t n_frames,
                                                               const GpuPolymer& polymer) const {
  return chain_measure(*inner_, Slot::polymer_contour_length, coords, n_atoms, n_frames, polymer);
}

ZStatus GpuContext::polymer_bond_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                      float r_max, const GpuPolymer& polymer, std::size_t bins,
                                      GpuCounts& counts) const {
  // Nothing to add returns success, and the zero-bond case returns before bond_pairs is checked.
  if (n_frames == 0 || bins == 0 || polymer.n_bonds == 0) return {};
  if (!polymer.bond_pairs) return zodi_core::Err(ZodiError::Mismatch("missing bond pairs on GPU"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(polymer.index_end, n_atoms, "polymer"));
  // counts may be longer than bins; the kernel is told bins.
  if (counts.len() < bins) return zodi_core::Err(ZodiError::Mismatch("counts buffer shorter than bins"));
  const GpuContextInner& c = *inner_;
  // For example, r_max = 2 with 40 bins gives bins 0.05 wide.
  const float bin_width = r_max / static_cast<float>(bins);
  // Only coordinates are sized per frame: the histogram stays in counts on the device for the
  // whole call, so nothing is read back.
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4), 0};
  return frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // hist_bytes serves both as the launch's shared memory size and, turned into a 0/1 flag, as
    // the kernel's choice between shared and global counting.
    return frame::launch(c, Slot::polymer_bond_hist, Dim3{blocks_for(polymer.n_bonds), static_cast<unsigned>(nf), 1},
                         Dim3{kBlock, 1, 1}, hist_bytes(c, bins), d_coords.device_ptr(),
                         polymer.bond_pairs->device_ptr(), i32(polymer.n_bonds), i32(n_atoms), i32(nf), r_max,
                         bin_width, i32(bins), hist_bytes(c, bins) != 0 ? 1 : 0, counts.device_ptr());
  });
}

ZStatus GpuContext::polymer_angle_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                       float max_angle, const GpuPolymer& polymer, std::size_t bins, bool degrees,
                                       GpuCounts& counts) const {
  if (n_frames == 0 || bins == 0 || polymer.n_angles == 0) return {};
  // The zero-angle case returns before angle_triplets is checked, so a polymer without triplets
  // passes when it has no angles.
  if (!polymer.angle_triplets) return zodi_core::Err(ZodiError::Mismatch("missing angle triplets on GPU"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(polymer.index_end, n_atoms, "polymer"));
  if (counts.len() < bins) return zodi_core::Err(ZodiError::Mismatch("counts buffer shorter than bins"));
  const GpuContextInner& c = *inner_;
  // For example, max_angle = 180 with 90 bins gives bins 2 wide; degrees goes to the kernel as a
  // 0/1 flag.
  const float bin_width = max_angle / static_cast<float>(bins);
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4), 0};
  return frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    return frame::launch(c, Slot::polymer_angle_hist,
                         Dim3{blocks_for(polymer.n_angles), static_cast<unsigned>(nf), 1}, Dim3{kBlock, 1, 1},
                         hist_bytes(c, bins), d_coords.device_ptr(), polymer.angle_triplets->device_ptr(),
                         i32(polymer.n_angles), i32(n_atoms), i32(nf), max_angle, bin_width, i32(bins),
                         degrees ? 1 : 0, hist_bytes(c, bins) != 0 ? 1 : 0, counts.device_ptr());
  });
}

ZStatus GpuContext::rdf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                              float r_max, const GpuSelection& sel_a, const GpuSelection& sel_b, std::size_t bins,
                              bool pbc, std::optional<std::span<const float>> box_l, bool same_sel,
                              GpuCounts& counts) const {
  // Zero frames or bins returns success before any validation.
  if (n_frames == 0 || bins == 0) return {};
  const GpuContextInner& c = *inner_;
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel_a.index_end, n_atoms, "selection"));
  VORN_TRY(frame::check_index_bound(sel_b.index_end, n_atoms, "selection"));
  if (counts.len() < bins) return zodi_core::Err(ZodiError::Mismatch("counts buffer shorter than bins"));
  // With pbc, box_l must hold at least three lengths per frame (10 frames need 30 floats); longer
  // buffers are accepted.
  if (pbc && !box_l) return zodi_core::Err(ZodiError::Mismatch("missing box lengths"));
  if (pbc && box_l->size() < 3 * n_frames)
    return zodi_core::Err(ZodiError::Mismatch("box length buffer mismatch"));
  const std::size_t n_a = sel_a.n_sel, n_b = sel_b.n_sel;
  // An empty selection has no pairs: nothing to count.
  if (n_a == 0 || n_b == 0) return {};
  VORN_TRY(frame::check_output(n_a, 1));
  VORN_TRY(frame::check_output(n_b, 2));
  std::vector<std::uint32_t> held_a, held_b;
  const auto idx_a = VORN_TRY(host_indices(c, sel_a, held_a));
  const auto idx_b = VORN_TRY(host_indices(c, sel_b, held_b));
  // For example, r_max = 1.5 with 150 bins gives bins 0.01 wide.
  const float bin_width = r_max / static_cast<float>(bins);
  // The second selection is filed by cells at least r_max wide, frame by
  // frame; a thread takes one atom of the first and visits the cells about it.
  const std::size_t max_cells = 2 * n_b + 64;
  // Computed once and passed to every launch as the 0/1 shared-counting flag.
  const bool shared_hist = hist_bytes(c, bins) != 0;
  const FrameCost cost{std::max({n_atoms, n_a, n_b, max_cells + 1}),
                       n_atoms * sizeof(Float4) + filed_bytes(n_a, n_b, max_cells) + 3 * sizeof(float), 0};
  FiledSlab filed;
  return frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // Box lengths reach the filing only under pbc; otherwise an empty span is passed, and no cell
    // or inverse matrices in either case.
    filed.file(coords, n_atoms, f0, nf, idx_a, idx_b, r_max, max_cells,
               FrameCells{pbc ? *box_l : std::span<const float>(), {}, {}});
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    const DeviceSlab d = VORN_TRY(upload_slab(c, filed));
    // Without pbc, a single zeroed float is allocated so the kernel still gets a pointer, and it
    // is passed without a frame offset because it has no per-frame rows.
    DeviceArray<float> d_box;
    if (pbc) d_box = VORN_TRY(device_upload<float>(c, box_l->subspan(3 * f0, 3 * nf)));
    else d_box = VORN_TRY(device_alloc_zeroed<float>(c, 1));
    const std::uint64_t grid_threads = std::uint64_t{c.limits().grid_x} * kBlock;
    // Splits the slab into launches within grid_threads; g0 is relative to the slab, and [a0, a0 +
    // na) are entries of the first selection.
    return for_each_launch(c, nf, n_a, filed.reach_entries(), grid_threads,
                           [&](std::size_t g0, std::size_t gn, std::size_t a0, std::size_t na) -> ZStatus {
      // The filed arrays are offset by g0 * n_a for first-selection cells and g0 * n_b for
      // second-selection positions and ids; same_sel reaches the kernel as a 0/1 flag.
      return frame::launch(c, Slot::rdf_hist, Dim3{blocks_for(na), static_cast<unsigned>(gn), 1}, Dim3{kBlock, 1, 1},
                           hist_bytes(c, bins),
                           frame::at(d_coords, g0 * n_atoms), sel_a.indices.device_ptr(),
                           frame::at(d.a_cell, g0 * n_a), i32(n_a), i32(a0), i32(na), i32(n_atoms), i32(gn),
                           frame::at(d.b_pos, g0 * n_b), frame::at(d.b_ids, g0 * n_b), i32(n_b),
                           d.starts.device_ptr(), frame::at(d.base, g0), frame::at(d.dims, 3 * g0),
                           pbc ? frame::at(d_box, 3 * g0) : d_box.device_ptr(), r_max, bin_width, i32(bins),
                           pbc ? 1 : 0, same_sel ? 1 : 0, shared_hist ? 1 : 0, counts.device_ptr());
    });
  });
}

ZResult<std::vector<float>> GpuContext::sasa_approx(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& sel,
                                                    std::span<const float> radii,
                                                    std::span<const Float4> sphere_points) const {
  if (n_frames == 0) return std::vector<float>{};
  // An empty selection gives one zero per frame, and radii must hold exactly one radius per
  // selected atom.
  if (sel.n_sel == 0) return std::vector<float>(n_frames, 0.0f);
  if (radii.size() != sel.n_sel) return zodi_core::Err(ZodiError::Mismatch("radii length buffer mismatch"));
  if (sphere_points.empty()) return zodi_core::Err(ZodiError::Mismatch("sphere_points must be non-empty"));
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  // The point count is passed as a 32-bit int, so it is bounded here.
  if (sphere_points.size() > frame::kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("sphere_points exceeds i32 range"));
  VORN_TRY(frame::check_output(sel.n_sel, 2));
  const GpuContextInner& c = *inner_;
  const std::size_t n = sel.n_sel, n_points = sphere_points.size();
  std::vector<std::uint32_t> held;
  const auto idx = VORN_TRY(host_indices(c, sel, held));
  // A point of atom i can only lie inside atom j when their centres are
  // closer than r_i + r_j: atoms are filed by cells twice the largest radius wide.
  float largest = 0.0f;
  // The largest radius sets the filing width: radii of 0 or less never raise it, and if every
  // radius is at most 0 it stays 0.
  for (const float r : radii)
    if (r > largest) largest = r;
  auto d_radii = VORN_TRY(device_upload<float>(c, radii));
  auto d_points = VORN_TRY(device_upload<Float4>(c, sphere_points));
  std::vector<float> result(n_frames, 0.0f);
  std::vector<std::uint32_t> accessible;
  const std::size_t max_cells = 2 * n + 64;
  const FrameCost cost{std::max({n_atoms, 2 * n, max_cells + 1}),
                       n_atoms * sizeof(Float4) + filed_bytes(n, n, max_cells) + n * 4, 0};
  FiledSlab filed;
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    // The selection is filed against itself with no box lengths or cell matrices.
    filed.file(coords, n_atoms, f0, nf, idx, idx, 2.0 * static_cast<double>(largest), max_cells, FrameCells{});
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    const DeviceSlab d = VORN_TRY(upload_slab(c, filed));
    auto d_accessible = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, nf * n));
    // Items are (atom, point) pairs numbered in 32 bits within a launch.
    const std::uint64_t grid_threads = std::min<std::uint64_t>(frame::kI32Limit, std::uint64_t{c.limits().grid_x} * kBlock);
    VORN_TRY(for_each_launch(c, nf, n, filed.reach_entries() * n_points, grid_threads / n_points,
                             [&](std::size_t g0, std::size_t gn, std::size_t i0, std::size_t ni) -> ZStatus {
      // Grid x covers ni atom entries times every sphere point, and the counters are offset by g0
      // * n so each frame has n of them.
      return frame::launch(c, Slot::sasa_approx, Dim3{blocks_for(ni * n_points), static_cast<unsigned>(gn), 1},
                           Dim3{kBlock, 1, 1}, 0, frame::at(d_coords, g0 * n_atoms), sel.indices.device_ptr(),
                           d_radii.device_ptr(), d_points.device_ptr(), frame::at(d.a_cell, g0 * n),
                           frame::at(d.b_pos, g0 * n), frame::at(d.b_ids, g0 * n), d.starts.device_ptr(),
                           frame::at(d.base, g0), frame::at(d.dims, 3 * g0), i32(n), i32(i0), i32(ni),
                           i32(n_points), i32(n_atoms), i32(gn), frame::at(d_accessible, g0 * n));
    }));
    // Accessible points counted per atom, added up here in double.
    accessible.resize(nf * n);
    // accessible is resized for each slab and reused; frame f of the slab writes result[f0 + f].
    VORN_TRY(read_into(c, d_accessible, std::span<std::uint32_t>(accessible)));
    for (std::size_t f = 0; f < nf; ++f) {
      double area = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Area per atom is accessible / n_points * 4πr². For example, 60 of 100 points at r = 1.5
        // give 0.6 * 4π * 2.25 ≈ 16.96.
        const double r = radii[i];
        if (r > 0.0) area += static_cast<double>(accessible[f * n + i]) / static_cast<double>(n_points) * (4.0 * std::numbers::pi) * r * r;
      }
      result[f0 + f] = static_cast<float>(area);
    }
    return {};
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::bbox_area(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, const GpuSelection& sel) const {
  if (n_frames == 0) return std::vector<float>{};
  if (sel.n_sel == 0) return std::vector<float>(n_frames, 0.0f);
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames, 0.0f);
  // Seven floats per frame: six extents and the area.
  const FrameCost cost{n_atoms, n_atoms * sizeof(Float4) + 7 * sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    // Minima start at +inf and maxima at -inf, so any selected coordinate replaces them.
    const std::vector<float> pos_inf(nf, std::numeric_limits<float>::infinity());
    const std::vector<float> neg_inf(nf, -std::numeric_limits<float>::infinity());
    auto min_x = VORN_TRY(device_upload<float>(c, pos_inf));
    auto min_y = VORN_TRY(device_upload<float>(c, pos_inf));
    auto min_z = VORN_TRY(device_upload<float>(c, pos_inf));
    auto max_x = VORN_TRY(device_upload<float>(c, neg_inf));
    auto max_y = VORN_TRY(device_upload<float>(c, neg_inf));
    auto max_z = VORN_TRY(device_upload<float>(c, neg_inf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    // First launch: one thread per selected atom per frame feeds coordinates into the six
    // per-frame extents.
    VORN_TRY(frame::launch(c, Slot::bbox_minmax, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           i32(n_atoms), i32(nf), min_x.device_ptr(), min_y.device_ptr(), min_z.device_ptr(),
                           max_x.device_ptr(), max_y.device_ptr(), max_z.device_ptr()));
    // The second launch reads what the first wrote, so their order matters; it has no frame axis,
    // and x covers the nf frames.
    VORN_TRY(frame::launch(c, Slot::bbox_area, Dim3{blocks_for(nf), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                           min_x.device_ptr(), min_y.device_ptr(), min_z.device_ptr(), max_x.device_ptr(),
                           max_y.device_ptr(), max_z.device_ptr(), i32(nf), out.device_ptr()));
    return read_into(c, out, std::span<float>(result).subspan(f0, nf));
  }));
  return result;
}

ZResult<std::vector<float>> GpuContext::volume_orthorhombic(std::span<const Float4> boxes,
                                                            std::size_t n_frames) const {
  if (n_frames == 0) return std::vector<float>{};
  VORN_TRY(frame::check_boxes(boxes.size(), n_frames));
  const GpuContextInner& c = *inner_;
  // No slabs here: every box is uploaded at once, one Float4 per frame, and one thread per frame
  // writes its volume.
  auto d_boxes = VORN_TRY(device_upload<Float4>(c, boxes));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  VORN_TRY(frame::launch(c, Slot::volume_orthorhombic, Dim3{blocks_for(n_frames), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         d_boxes.device_ptr(), i32(n_frames), out.device_ptr()));
  return frame::read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::volume_cell(std::span<const Float4> cell, std::size_t n_frames) const {
  if (n_frames == 0) return std::vector<float>{};
  // Exactly three Float4 rows per frame, all handled in a single launch.
  if (cell.size() != 3 * n_frames) return zodi_core::Err(ZodiError::Mismatch("cell matrix buffer mismatch"));
  const GpuContextInner& c = *inner_;
  auto d_cell = VORN_TRY(device_upload<Float4>(c, cell));
  auto out = VORN_TRY(device_alloc_zeroed<float>(c, n_frames));
  VORN_TRY(frame::launch(c, Slot::volume_cell, Dim3{blocks_for(n_frames), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         d_cell.device_ptr(), i32(n_frames), out.device_ptr()));
  return frame::read_all(c, out);
}

ZResult<std::vector<float>> GpuContext::max_dist_points(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, const GpuSelection& sel,
                                                        std::span<const Float4> points) const {
  if (n_frames == 0) return std::vector<float>{};
  // One point per frame. This is checked before the empty-selection shortcut, so a mismatch fails
  // even then.
  if (points.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("points length buffer mismatch"));
  if (sel.n_sel == 0) return std::vector<float>(n_frames, 0.0f);
  VORN_TRY(frame::check_coords(coords.size(), n_atoms, n_frames));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  const GpuContextInner& c = *inner_;
  std::vector<float> result(n_frames, 0.0f);
  // Per frame: the coordinates, one point and one output float.
  const FrameCost cost{n_atoms, (n_atoms + 1) * sizeof(Float4) + sizeof(float), 0};
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(upload_frames(c, coords, n_atoms, f0, nf));
    auto d_points = VORN_TRY(device_upload<Float4>(c, points.subspan(f0, nf)));
    // One output per slab frame, zeroed before the launch.
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, nf));
    VORN_TRY(frame::launch(c, Slot::max_dist_points, Dim3{blocks_for(sel.n_sel), static_cast<unsigned>(nf), 1},
                           Dim3{kBlock, 1, 1}, 0, d_coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                           d_points.device_ptr(), i32(n_atoms), i32(nf), out.device_ptr()));
    return read_into(c, out, std::span<float>(result).subspan(f0, nf));
  }));
  return result;
}

}  // namespace zodi_gpu::cuda
