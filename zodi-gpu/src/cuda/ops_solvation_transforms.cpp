// Water count grid, solvation-grid placement, histograms and direct
// energies (frame by frame on a chunk uploaded once), coordinate transforms.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/filed_cells.hpp"
#include "zodi-gpu/src/cuda/cell_reach.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/src/cuda/host_cells.hpp"

namespace zodi_gpu::cuda {

using frame::blocks_for;
using frame::FrameAxis;
using frame::FrameCost;
using frame::i32;
using frame::kBlock;
using frame::read_all;
using frame::kI32Limit;

namespace {

// Rejects any count above kI32Limit with a Mismatch error carrying `text`; a value equal to the
// limit passes. Callers run it before the value reaches an `i32(...)` kernel argument.
ZStatus check_i32(std::size_t value, const char* text) {
  if (value > kI32Limit) return zodi_core::Err(ZodiError::Mismatch(text));
  return {};
}

// One frame of a chunk already on the device: the frame must lie inside it.
ZStatus check_frame(const GpuCoords& coords, std::size_t n_atoms, std::size_t frame) {
  // The product is taken in 64 bits so that `(frame + 1) * n_atoms` cannot wrap. For frame 3 of
  // 100 atoms, end is 400, so the uploaded chunk must hold at least 400 coordinates. The end must
  // also fit kI32Limit, because the kernels receive frame and n_atoms as i32.
  const std::uint64_t end = (static_cast<std::uint64_t>(frame) + 1) * n_atoms;
  if (end > coords.coords.len() || end > kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("frame index beyond the uploaded chunk"));
  return {};
}

// Turns one combined bool into a Mismatch status with a single shared message. Callers fold many
// size conditions into one call, so a failure does not say which condition broke.
ZStatus gist_buffer_check(bool ok) {
  if (!ok) return zodi_core::Err(ZodiError::Mismatch("gist input buffer mismatch"));
  return {};
}

}  // namespace

// Checks that the frame lies in the chunk and that the selection's indices lie below n_atoms. It
// then launches the water_count kernel with one thread per selected atom, passing the grid centre,
// box, region, dims and scale. The counts array is passed as it is and is not cleared here.
ZStatus GpuContext::water_count_frame(const GpuCoords& coords, std::size_t n_atoms, std::size_t frame,
                                      const GpuSelection& sel, std::array<float, 3> center, std::array<float, 3> box,
                                      std::array<float, 3> region, std::array<int, 3> dims, float scale,
                                      GpuCountsU32& counts) const {
  VORN_TRY(check_frame(coords, n_atoms, frame));
  VORN_TRY(frame::check_index_bound(sel.index_end, n_atoms, "selection"));
  // A negative dimension is clamped to 0, so it gives 0 cells and passes the size check. For dims
  // {10, 10, 10}, cells is 1000, and counts must hold at least 1000 entries and stay within
  // kI32Limit.
  const std::uint64_t cells = static_cast<std::uint64_t>(std::max(dims[0], 0)) * std::max(dims[1], 0) *
                              std::max(dims[2], 0);
  if (cells > counts.len() || cells > kI32Limit)
    return zodi_core::Err(ZodiError::Mismatch("water grid larger than the counter array"));
  const GpuContextInner& c = *inner_;
  // `max(n_sel, 1)` keeps the grid at one block or more even when the selection is empty.
  return frame::launch(c, Slot::water_count, Dim3{blocks_for(std::max<std::size_t>(sel.n_sel, 1)), 1, 1},
                       Dim3{kBlock, 1, 1}, 0, coords.coords.device_ptr(), sel.indices.device_ptr(), i32(sel.n_sel),
                       i32(n_atoms), i32(frame), center[0], center[1], center[2], box[0], box[1], box[2], region[0],
                       region[1], region[2], dims[0], dims[1], dims[2], scale, counts.device_ptr());
}

// Allocates six zeroed per-cell arrays: sum and sq_sum are 64-bit, while min, max, first and last
// are 32-bit. n_cells is stored so that fold_grid_counts can check every array against it. Any
// failed allocation returns its error, and the arrays already made are dropped with `s`.
ZResult<GpuGridStats> GpuContext::alloc_grid_stats(std::size_t n_cells) const {
  VORN_TRY(check_i32(n_cells, "grid cell count exceeds i32 range"));
  const GpuContextInner& c = *inner_;
  GpuGridStats s;
  s.sum = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_cells));
  s.sq_sum = VORN_TRY(device_alloc_zeroed<std::uint64_t>(c, n_cells));
  s.min = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_cells));
  s.max = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_cells));
  s.first = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_cells));
  s.last = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_cells));
  s.n_cells = n_cells;
  return s;
}

// Passes counts and the six statistics arrays to the water_count_fold kernel, with one thread per
// cell. `first_frame` goes to the kernel as 1 or 0.
ZStatus GpuContext::fold_grid_counts(GpuCountsU32& counts, GpuGridStats& stats, bool first_frame) const {
  // With no cells there is nothing to fold, and no launch is made.
  if (stats.n_cells == 0) return {};
  // All seven arrays must cover n_cells. Otherwise the kernel, launched over n_cells threads,
  // would index past a shorter one.
  if (counts.len() < stats.n_cells || stats.sum.len() < stats.n_cells || stats.sq_sum.len() < stats.n_cells ||
      stats.min.len() < stats.n_cells || stats.max.len() < stats.n_cells || stats.first.len() < stats.n_cells ||
      stats.last.len() < stats.n_cells)
    return zodi_core::Err(ZodiError::Mismatch("grid statistics smaller than the grid"));
  const GpuContextInner& c = *inner_;
  return frame::launch(c, Slot::water_count_fold, Dim3{blocks_for(stats.n_cells), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                       counts.device_ptr(), i32(stats.n_cells), first_frame ? 1 : 0, stats.sum.device_ptr(),
                       stats.sq_sum.device_ptr(), stats.min.device_ptr(), stats.max.device_ptr(),
                       stats.first.device_ptr(), stats.last.device_ptr());
}

// Copies each statistics array to the host in full, one after another. The first read that fails
// returns its error, and the copies already made are discarded.
ZResult<GridStatsHost> GpuContext::read_grid_stats(const GpuGridStats& stats) const {
  const GpuContextInner& c = *inner_;
  GridStatsHost h;
  h.sum = VORN_TRY(read_all(c, stats.sum));
  h.sq_sum = VORN_TRY(read_all(c, stats.sq_sum));
  h.min = VORN_TRY(read_all(c, stats.min));
  h.max = VORN_TRY(read_all(c, stats.max));
  h.first = VORN_TRY(read_all(c, stats.first));
  h.last = VORN_TRY(read_all(c, stats.last));
  return h;
}

// Passes per-water cell and bin indices to the gist_accumulate_hist kernel, together with the
// counters for cells and for cell-by-orientation bins. Cell indices are read starting at
// `cell_first`, so one long cell array can serve several calls.
ZStatus GpuContext::gist_accumulate_hist(const DeviceArray<std::uint32_t>& cell_idx,
                                         const DeviceArray<std::uint32_t>& bin_idx, std::size_t n_waters,
                                         std::size_t orientation_bins, DeviceArray<std::uint32_t>& counts,
                                         DeviceArray<std::uint32_t>& orient_counts, std::size_t cell_first) const {
  // With no waters there is no launch, and the buffer checks are skipped.
  if (n_waters == 0) return {};
  VORN_TRY(check_i32(n_waters, "n_waters exceeds i32 range"));
  VORN_TRY(check_i32(orientation_bins, "orientation_bins exceeds i32 range"));
  VORN_TRY(check_i32(counts.len(), "gist cell count exceeds i32 range"));
  // The check `cell_first <= len` comes before the subtraction, so the unsigned difference cannot
  // wrap. orient_counts must hold counts.len() × orientation_bins, computed in 64 bits: 500 cells
  // with 8 bins need 4000 counters.
  VORN_TRY(gist_buffer_check(cell_first <= cell_idx.len() && cell_idx.len() - cell_first >= n_waters &&
                             bin_idx.len() >= n_waters &&
                             static_cast<std::uint64_t>(counts.len()) * orientation_bins <= orient_counts.len()));
  const GpuContextInner& c = *inner_;
  // The kernel counts only cells below counts.len(): a cell index from
  // elsewhere than the placement kernel cannot write past the counters.
  return frame::launch(c, Slot::gist_accumulate_hist, Dim3{blocks_for(n_waters), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                       frame::at(cell_idx, cell_first), bin_idx.device_ptr(), i32(n_waters), i32(counts.len()),
                       i32(orientation_bins), counts.device_ptr(), orient_counts.device_ptr());
}

// Computes two float results per water for one frame. They are written as two runs of n_waters
// each, starting at `out[first]` and at `out[first + n_waters]`. Water and solute atoms are filed
// on the host into cells sized by the cutoff, and the filed lists are uploaded. The kernel is then
// launched over the listed waters in pieces.
ZStatus GpuContext::gist_direct_energy_frame(
    const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceArray<std::uint32_t>& water_offsets,
    const DeviceArray<std::uint32_t>& water_atoms, std::size_t n_waters, const DeviceArray<std::uint32_t>& solute_atoms,
    std::size_t n_solute, const GistHostFrame& host, const DeviceArray<float>& charges,
    const DeviceArray<float>& sigmas, const DeviceArray<float>& epsilons, const DeviceArray<std::uint32_t>& ex_i,
    const DeviceArray<std::uint32_t>& ex_j, const DeviceArray<float>& ex_qprod, const DeviceArray<float>& ex_sigma,
    const DeviceArray<float>& ex_epsilon, std::size_t n_exceptions, int pbc_mode, std::array<float, 3> box_lengths,
    std::array<float, 9> cell, std::array<float, 9> cell_inverse, float cutoff, float length_scale,
    DeviceArray<float>& out, std::size_t first) const {
  // With no waters, the call returns before any check, zeroing or upload.
  if (n_waters == 0) return {};
  // The two runs need 2 × n_waters floats after `first`. For len 10 and first 2, at most 4 waters
  // fit.
  VORN_TRY(gist_buffer_check(first <= out.len() && (out.len() - first) / 2 >= n_waters));
  VORN_TRY(check_i32(n_atoms, "n_atoms exceeds i32 range"));
  VORN_TRY(check_i32(frame, "frame index exceeds i32 range"));
  VORN_TRY(check_i32(n_waters, "n_waters exceeds i32 range"));
  VORN_TRY(check_i32(n_solute, "n_solute exceeds i32 range"));
  VORN_TRY(check_i32(n_exceptions, "n_exceptions exceeds i32 range"));
  VORN_TRY(check_frame(coords, n_atoms, frame));
  // Every array the kernel reads must cover what it indexes.
  const std::size_t atoms_end = std::max(water_atoms.index_end(), solute_atoms.index_end());
  VORN_TRY(gist_buffer_check(water_offsets.len() >= n_waters + 1 &&
                             water_offsets.index_end() <= water_atoms.len() + 1 && solute_atoms.len() >= n_solute &&
                             atoms_end <= n_atoms && charges.len() >= atoms_end && sigmas.len() >= atoms_end &&
                             epsilons.len() >= atoms_end && ex_i.len() >= n_exceptions &&
                             ex_j.len() >= n_exceptions && ex_qprod.len() >= n_exceptions &&
                             ex_sigma.len() >= n_exceptions && ex_epsilon.len() >= n_exceptions));
  // The host copies must be those lists, for this frame.
  VORN_TRY(gist_buffer_check(host.positions.size() == n_atoms && host.water_offsets.size() == n_waters + 1 &&
                             host.water_atoms.size() == water_atoms.len() && host.solute_atoms.size() >= n_solute));
  // The last offset is the total number of water atoms; water w owns the atoms at positions
  // offsets[w] up to offsets[w+1].
  const std::size_t n_water_atoms = host.water_offsets[n_waters];
  VORN_TRY(gist_buffer_check(n_water_atoms <= host.water_atoms.size()));
  // Offsets must never decrease, or a water's range would run backwards. Loops such as the owner
  // fill below rely on this.
  for (std::size_t w = 0; w < n_waters; ++w)
    VORN_TRY(gist_buffer_check(host.water_offsets[w] <= host.water_offsets[w + 1]));
  // Each atom index must be below n_atoms before it indexes host.positions in the filing loop.
  for (const std::uint32_t a : host.water_atoms.first(n_water_atoms)) VORN_TRY(gist_buffer_check(a < n_atoms));
  for (const std::uint32_t a : host.solute_atoms.first(n_solute)) VORN_TRY(gist_buffer_check(a < n_atoms));
  const GpuContextInner& c = *inner_;

  // If the caller supplies a filing, its buffers are reused across calls. Otherwise the local
  // `made` holds them for this call only.
  GistFiling made;
  GistFiling& s = host.filing != nullptr ? *host.filing : made;
  // The waters to compute: those listed (the others get 0), else all.
  if (!host.waters) {
    s.every.resize(n_waters);
    std::iota(s.every.begin(), s.every.end(), std::uint32_t{0});
  }
  const std::span<const std::uint32_t> listed = host.waters ? *host.waters : std::span<const std::uint32_t>(s.every);
  // Starts at 1 and becomes the largest atom count among the listed waters; it scales the
  // per-water work estimate.
  std::size_t most_atoms = 1;
  for (const std::uint32_t w : listed) {
    // Each listed water must be below n_waters, because `w + 1` then indexes water_offsets.
    VORN_TRY(gist_buffer_check(w < n_waters));
    most_atoms = std::max<std::size_t>(most_atoms, host.water_offsets[w + 1] - host.water_offsets[w]);
  }
  // Only when a list is given is the whole two-run output zeroed, so that waters left off the list
  // read 0.
  if (host.waters) VORN_TRY(detail::zero_bytes(c, frame::at(out, first), 2 * n_waters * sizeof(float)));
  // An empty list leaves only the zeroed output; no grid is built and no launch is made.
  if (listed.empty()) return {};

  // Water atoms, then solute atoms, filed by cells of the cutoff (scaled
  // lengths, as the kernel measures them).
  const std::size_t n_entries = n_water_atoms + n_solute;
  // Entry k for k below n_water_atoms is a water atom, and the entries after it are solute atoms.
  s.scaled.resize(n_entries);
  // Solute entries keep the owner 0xFFFFFFFF; water entries receive their water index in the loop
  // below.
  s.owner.assign(n_entries, 0xFFFFFFFFu);
  s.atom.resize(n_entries);
  s.entries.resize(n_entries);
  for (std::size_t w = 0; w < n_waters; ++w)
    for (std::uint32_t k = host.water_offsets[w]; k < host.water_offsets[w + 1]; ++k)
      s.owner[k] = static_cast<std::uint32_t>(w);
  for (std::size_t k = 0; k < n_entries; ++k) {
    s.atom[k] = k < n_water_atoms ? host.water_atoms[k] : host.solute_atoms[k - n_water_atoms];
    const Float4 p = host.positions[s.atom[k]];
    // Positions are scaled by length_scale so that they share units with the cutoff the kernel
    // uses.
    s.scaled[k] = Float4{p.x * length_scale, p.y * length_scale, p.z * length_scale, 0.0f};
    s.entries[k] = static_cast<std::uint32_t>(k);
  }
  HostCells& grid = s.grid;
  // Caps the cell count at twice the entry count plus 64. For 300 entries that is 664 cells.
  const std::size_t max_cells = 2 * n_entries + 64;
  // Mode 1 uses the orthogonal box lengths and mode 2 the inverse cell matrix. Any other mode
  // builds an open grid from the scaled positions.
  if (pbc_mode == 1) grid.periodic(box_lengths, cutoff, max_cells);
  else if (pbc_mode == 2) grid.triclinic(cell_inverse, cutoff, max_cells);
  else grid.open(s.scaled, s.entries, cutoff, max_cells);
  // The lists uploaded hold one entry at least (not read when there is none).
  s.starts.resize(grid.cells() + 1);
  s.ids.resize(n_entries);
  s.sorted.resize(n_entries);
  s.w_cell.resize(std::max<std::size_t>(n_water_atoms, 1));
  s.f_atom.resize(std::max<std::size_t>(n_entries, 1));
  s.f_owner.resize(std::max<std::size_t>(n_entries, 1));
  // Sorts the entries into cells: `starts` gets the cell boundaries, and `ids[e]` is the entry
  // placed at filed position e. The return value is the largest number of entries in one cell.
  const std::uint64_t longest = grid.file(s.scaled, s.entries, s.starts.data(), s.sorted.data(), s.ids.data());
  // Reorders atom and owner into filed order, so that the members of each cell sit together for
  // the kernel.
  for (std::size_t e = 0; e < n_entries; ++e) {
    s.f_atom[e] = s.atom[s.ids[e]];
    s.f_owner[e] = s.owner[s.ids[e]];
  }
  // Records the cell of each water atom, so the kernel can visit the cells about it.
  for (std::size_t k = 0; k < n_water_atoms; ++k) s.w_cell[k] = grid.cell_of(s.scaled[k]);
  auto d_f_atom = VORN_TRY(device_upload<std::uint32_t>(c, s.f_atom));
  auto d_f_owner = VORN_TRY(device_upload<std::uint32_t>(c, s.f_owner));
  auto d_starts = VORN_TRY(device_upload<std::uint32_t>(c, s.starts));
  auto d_w_cell = VORN_TRY(device_upload<std::uint32_t>(c, s.w_cell));
  // The listed water ids are uploaded so that each launch can start at its own offset t0.
  auto d_listed = VORN_TRY(device_upload<std::uint32_t>(c, listed));
  const auto& dims = grid.dims();

  // A water meets, for each of its atoms, the entries of the cells about
  // that atom's cell: the launches take bounded work each.
  std::uint64_t visited = 1;
  // Counts 3 cells for each dimension with more than one cell, and 1 otherwise. Dims {5, 5, 1}
  // give 9 cells visited.
  for (const std::uint32_t n : dims) visited *= n > 1 ? 3 : 1;
  // The work per water is the atoms of the largest listed water times the entries met, capped at
  // n_entries. For 3 atoms, 9 cells and a longest cell of 4, that is 3 × 36 = 108 steps.
  const std::uint64_t steps = most_atoms * std::min<std::uint64_t>(n_entries, visited * std::max<std::uint64_t>(longest, 1));
  // The most threads one launch can take: the device's grid_x limit times the block size.
  const std::uint64_t grid_threads = std::uint64_t{c.limits().grid_x} * kBlock;
  const auto& m = cell;
  const auto& r = cell_inverse;
  // The cell's reach rows (read by the kernel in a triclinic cell).
  const ReachRows reach = cell_reach(Float4{m[0], m[1], m[2], 0.0f}, Float4{m[3], m[4], m[5], 0.0f},
                                     Float4{m[6], m[7], m[8], 0.0f});
  auto d_reach = VORN_TRY(device_upload<Float4>(c, std::span<const Float4>(reach)));
  // Splits the listed waters into launches of nt waters starting at t0, using the step estimate
  // and thread limit. Every launch writes into the same two output runs.
  return for_each_launch(c, 1, listed.size(), steps, grid_threads,
                         [&](std::size_t, std::size_t, std::size_t t0, std::size_t nt) -> ZStatus {
    return frame::launch(c, Slot::gist_direct_energy, Dim3{blocks_for(nt), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         coords.coords.device_ptr(), i32(n_atoms), i32(frame), water_offsets.device_ptr(),
                         water_atoms.device_ptr(), frame::at(d_listed, t0), i32(nt), charges.device_ptr(),
                         sigmas.device_ptr(), epsilons.device_ptr(), ex_i.device_ptr(), ex_j.device_ptr(),
                         ex_qprod.device_ptr(), ex_sigma.device_ptr(), ex_epsilon.device_ptr(), i32(n_exceptions),
                         pbc_mode, box_lengths[0], box_lengths[1], box_lengths[2], m[0], m[1], m[2], m[3], m[4], m[5],
                         m[6], m[7], m[8], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], d_reach.device_ptr(),
                         cutoff, length_scale,
                         d_f_atom.device_ptr(), d_f_owner.device_ptr(), d_starts.device_ptr(), d_w_cell.device_ptr(),
                         i32(dims[0]), i32(dims[1]), i32(dims[2]), frame::at(out, first),
                         frame::at(out, first + n_waters));
  });
}

// Launches the gist_counts_orient kernel for one frame, with one thread per water, returning a
// cell array and an orientation-bin array. If `cells_into` is given, cells are written there from
// `into_first`, and the returned cell array is empty. The bin array is always a new zeroed array
// of n_waters.
ZResult<std::pair<DeviceArray<std::uint32_t>, DeviceArray<std::uint32_t>>> GpuContext::gist_counts_orient_frame_device(
    const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceArray<std::uint32_t>& oxy_idx,
    float spacing, float length_scale, const DeviceArray<std::uint32_t>& h1_idx,
    const DeviceArray<std::uint32_t>& h2_idx, const DeviceArray<std::uint32_t>& orient_valid, std::size_t n_waters,
    std::array<float, 3> center, std::array<float, 3> origin, std::array<std::size_t, 3> dims,
    std::size_t orientation_bins, DeviceArray<std::uint32_t>* cells_into, std::size_t into_first) const {
  using Pair = std::pair<DeviceArray<std::uint32_t>, DeviceArray<std::uint32_t>>;
  const GpuContextInner& c = *inner_;
  // With no waters, two empty arrays on the context stream are returned, and no checks or launch
  // are made.
  if (n_waters == 0)
    return Pair{DeviceArray<std::uint32_t>(detail::context_stream(c), 0, 0),
                DeviceArray<std::uint32_t>(detail::context_stream(c), 0, 0)};
  VORN_TRY(check_i32(n_atoms, "n_atoms exceeds i32 range"));
  VORN_TRY(check_i32(frame, "frame index exceeds i32 range"));
  VORN_TRY(check_i32(n_waters, "n_waters exceeds i32 range"));
  VORN_TRY(check_i32(dims[0], "gist dim_x exceeds i32 range"));
  VORN_TRY(check_i32(dims[1], "gist dim_y exceeds i32 range"));
  VORN_TRY(check_i32(dims[2], "gist dim_z exceeds i32 range"));
  VORN_TRY(check_i32(orientation_bins, "orientation_bins exceeds i32 range"));
  VORN_TRY(check_frame(coords, n_atoms, frame));
  // The grid's cell count must fit in 32 bits, since cells are stored as uint32.
  VORN_TRY(gist_buffer_check(oxy_idx.len() >= n_waters && h1_idx.len() >= n_waters && h2_idx.len() >= n_waters &&
                             orient_valid.len() >= n_waters &&
                             static_cast<std::uint64_t>(dims[0]) * dims[1] * dims[2] <= 0xffffffffull));
  // A caller's cell array must hold n_waters entries after into_first. The order of the checks
  // keeps the subtraction from wrapping.
  VORN_TRY(gist_buffer_check(cells_into == nullptr ||
                             (into_first <= cells_into->len() && cells_into->len() - into_first >= n_waters)));
  // When writing into the caller's array, a zero-length array is allocated and returned in its
  // place.
  auto cells = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, cells_into != nullptr ? 0 : n_waters));
  auto bins = VORN_TRY(device_alloc_zeroed<std::uint32_t>(c, n_waters));
  const DevPtr cells_ptr = cells_into != nullptr ? frame::at(*cells_into, into_first) : cells.device_ptr();
  VORN_TRY(frame::launch(c, Slot::gist_counts_orient, Dim3{blocks_for(n_waters), 1, 1}, Dim3{kBlock, 1, 1}, 0,
                         coords.coords.device_ptr(), i32(n_atoms), i32(frame), oxy_idx.device_ptr(),
                         h1_idx.device_ptr(), h2_idx.device_ptr(), orient_valid.device_ptr(), i32(n_waters),
                         center[0], center[1], center[2], origin[0], origin[1], origin[2], spacing, i32(dims[0]),
                         i32(dims[1]), i32(dims[2]), i32(orientation_bins), length_scale, cells_ptr,
                         bins.device_ptr()));
  return Pair{std::move(cells), std::move(bins)};
}

namespace {

// The common frame of the four transforms: slabs of frames, each uploaded,
// given a zeroed packed output, launched and read back into place.
// `per_frame` uploads the operation's per-frame inputs of a slab and returns
// them (with the extra kernel parameters) to `launch`.
template <class Launch>
ZResult<std::vector<float>> transform(const GpuContextInner& c, std::span<const Float4> coords, std::size_t n_atoms,
                                      std::size_t n_frames, std::size_t per_frame_bytes, Launch&& launch) {
  // Packs x, y, z per atom per frame: 100 atoms over 10 frames give 3000 floats, with frame f
  // starting at 300 × f.
  std::vector<float> result(3 * n_atoms * n_frames, 0.0f);
  // Per-frame cost: 3 × n_atoms output floats, and per atom one Float4 input plus three output
  // floats, plus the operation's own per-frame bytes.
  const FrameCost cost{3 * n_atoms, n_atoms * (sizeof(Float4) + 3 * sizeof(float)) + per_frame_bytes, 0};
  // Frames are processed in slabs of nf starting at f0. The grid's y dimension is nf, and x covers
  // the atoms.
  VORN_TRY(frame::for_each_slab(c, n_frames, FrameAxis::y, cost, [&](std::size_t f0, std::size_t nf) -> ZStatus {
    auto d_coords = VORN_TRY(frame::upload_frames(c, coords, n_atoms, f0, nf));
    auto out = VORN_TRY(device_alloc_zeroed<float>(c, 3 * nf * n_atoms));
    VORN_TRY(launch(Dim3{blocks_for(n_atoms), static_cast<unsigned>(nf), 1}, d_coords.device_ptr(), f0, nf,
                    out.device_ptr()));
    // The slab's packed output is copied into the place of frames f0 up to f0+nf in the result.
    return frame::read_into(c, out, std::span<float>(result).subspan(3 * n_atoms * f0, 3 * n_atoms * nf));
  }));
  return result;
}

// Checks the coordinate count against n_atoms and n_frames, and checks that 3 × n_atoms output per
// frame is allowed.
ZStatus check_transform(std::size_t n_coords, std::size_t n_atoms, std::size_t n_frames) {
  VORN_TRY(frame::check_coords(n_coords, n_atoms, n_frames));
  return frame::check_output(3 * n_atoms, 1);
}

}  // namespace

// Multiplies every coordinate by `scale`. Zero atoms or frames return an empty vector before any
// check. The launch ignores f0 because the kernel needs no per-frame input.
ZResult<std::vector<float>> GpuContext::scale_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, float scale) const {
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_transform(coords.size(), n_atoms, n_frames));
  const GpuContextInner& c = *inner_;
  return transform(c, coords, n_atoms, n_frames, 0,
                   [&](Dim3 grid, DevPtr in, std::size_t, std::size_t nf, DevPtr out) -> ZStatus {
                     return frame::launch(c, Slot::scale_coords, grid, Dim3{kBlock, 1, 1}, 0, in, i32(n_atoms),
                                          i32(nf), scale, out);
                   });
}

ZResult<std::vector<float>> GpuContext::translate_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, std::array<float, 3> delta) const {
  // An empty input returns an empty vector; otherwise `delta` is passed per launch as three
  // floats.
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_transform(coords.size(), n_atoms, n_frames));
  const GpuContextInner& c = *inner_;
  return transform(c, coords, n_atoms, n_frames, 0,
                   [&](Dim3 grid, DevPtr in, std::size_t, std::size_t nf, DevPtr out) -> ZStatus {
                     return frame::launch(c, Slot::translate_coords, grid, Dim3{kBlock, 1, 1}, 0, in, i32(n_atoms),
                                          i32(nf), delta[0], delta[1], delta[2], out);
                   });
}

// Adds one Float4 shift per frame. Each slab uploads only its own shifts, from f0 up to f0+nf.
ZResult<std::vector<float>> GpuContext::shift_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, std::span<const Float4> shifts) const {
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  // The shift count is checked before the coordinate checks, so a wrong length fails even when the
  // coordinates are also wrong.
  if (shifts.size() != n_frames) return zodi_core::Err(ZodiError::Mismatch("shift buffer length mismatch"));
  VORN_TRY(check_transform(coords.size(), n_atoms, n_frames));
  const GpuContextInner& c = *inner_;
  return transform(c, coords, n_atoms, n_frames, sizeof(Float4),
                   [&](Dim3 grid, DevPtr in, std::size_t f0, std::size_t nf, DevPtr out) -> ZStatus {
                     auto d_shifts = VORN_TRY(device_upload<Float4>(c, shifts.subspan(f0, nf)));
                     return frame::launch(c, Slot::shift_coords, grid, Dim3{kBlock, 1, 1}, 0, in, i32(n_atoms),
                                          i32(nf), d_shifts.device_ptr(), out);
                   });
}

// Applies `rot` and `trans` to each frame.
ZResult<std::vector<float>> GpuContext::transform_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, std::array<float, 9> rot,
                                                         std::array<float, 3> trans) const {
  if (n_atoms == 0 || n_frames == 0) return std::vector<float>{};
  VORN_TRY(check_transform(coords.size(), n_atoms, n_frames));
  const GpuContextInner& c = *inner_;
  // Both are uploaded once before the slabs, and every launch reads the same device copies.
  auto d_rot = VORN_TRY(device_upload<float>(c, std::span<const float>(rot)));
  auto d_trans = VORN_TRY(device_upload<float>(c, std::span<const float>(trans)));
  return transform(c, coords, n_atoms, n_frames, 0,
                   [&](Dim3 grid, DevPtr in, std::size_t, std::size_t nf, DevPtr out) -> ZStatus {
                     return frame::launch(c, Slot::transform_coords, grid, Dim3{kBlock, 1, 1}, 0, in, i32(n_atoms),
                                          i32(nf), d_rot.device_ptr(), d_trans.device_ptr(), out);
                   });
}

}  // namespace zodi_gpu::cuda
