/*
 * Validates the water index lists and the grid, then accumulates two histograms per voxel over a
 * run: a water count in `counts` and an orientation histogram in `orient_counts`. `init` prepares
 * a run: it zeroes the histograms, or for an auto grid empties them so the grid is derived again.
 * When the device has a CUDA context, `init` also uploads the index lists. `process_chunk` places
 * each kept frame's waters either through `device_state` on the GPU or on the host. `finalize`
 * first copies any device histograms back, then builds the voxel matrix. For an auto grid, an
 * empty `counts` means no grid has been derived yet for this run.
 */
#include "zodi-engine/src/plans/analysis/gist/grid.hpp"

#include <utility>

#include "zodi-engine/src/plans/analysis/gist/scaling.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZodiError;

namespace {

// Water w is read from position w of all four vectors, so each vector must match the oxygen count
// n.
ZStatus same_lengths(std::size_t n, std::size_t a, std::size_t b, std::size_t c) {
  if (a != n || b != n || c != n)
    return zodi_core::Err(ZodiError::Mismatch("gist water index vectors must have identical length"));
  return {};
}

}  // namespace

ZResult<GistGridPlan> GistGridPlan::make(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1,
                                         std::vector<uint32_t> h2, std::vector<bool> valid, Selection solute,
                                         double spacing, Vec3d origin, Dims dims, std::size_t orientation_bins) {
  // Written as a negated comparison so that a NaN spacing is refused too; `spacing <= 0.0` would
  // let NaN through.
  if (!(spacing > 0.0)) return zodi_core::Err(ZodiError::Parse("gist spacing must be > 0"));
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return zodi_core::Err(ZodiError::Parse("gist dims must be positive"));
  VORN_TRY(same_lengths(oxygen.size(), h1.size(), h2.size(), valid.size()));
  GistGridPlan p;
  // A bin count of 0 is raised to 1, so every voxel keeps at least one orientation column.
  p.orientation_bins = std::max<std::size_t>(orientation_bins, 1);
  const std::size_t n = VORN_TRY(check_gist_grid(dims, p.orientation_bins));
  p.oxygen_indices = std::move(oxygen);
  p.hydrogen1_indices = std::move(h1);
  p.hydrogen2_indices = std::move(h2);
  p.orientation_valid = std::move(valid);
  p.solute_selection = std::move(solute);
  p.grid = GistGrid{origin, dims, spacing};
  p.counts.assign(n, 0);
  // Voxel v's bins sit at v * bins .. v * bins + bins - 1; with 1000 voxels and 4 bins this is
  // 4000 entries.
  p.orient_counts.assign(n * p.orientation_bins, 0);
  return p;
}

// Dims stay zero and both histograms empty here; the grid is derived from the first kept frame of
// each run in `process_chunk`.
ZResult<GistGridPlan> GistGridPlan::make_auto(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1,
                                              std::vector<uint32_t> h2, std::vector<bool> valid, Selection solute,
                                              double spacing, double padding, std::size_t orientation_bins) {
  if (!(spacing > 0.0)) return zodi_core::Err(ZodiError::Parse("gist spacing must be > 0"));
  VORN_TRY(same_lengths(oxygen.size(), h1.size(), h2.size(), valid.size()));
  // The negated test also refuses a NaN padding. Index lengths are checked before padding, so a
  // length mismatch is the error reported when both are wrong.
  if (!(padding >= 0.0)) return zodi_core::Err(ZodiError::Parse("gist padding must be non-negative"));
  GistGridPlan p;
  p.oxygen_indices = std::move(oxygen);
  p.hydrogen1_indices = std::move(h1);
  p.hydrogen2_indices = std::move(h2);
  p.orientation_valid = std::move(valid);
  p.solute_selection = std::move(solute);
  p.grid.spacing = spacing;
  p.padding = padding;
  p.orientation_bins = std::max<std::size_t>(orientation_bins, 1);
  p.auto_grid = true;
  return p;
}

ZStatus GistGridPlan::init(const System& system, const Device& device) {
  (void)system;
  // An auto grid is discarded so that each run derives its own from its first kept frame. An
  // explicit grid keeps its shape and only has its counts zeroed.
  if (auto_grid) {
    counts.clear();
    orient_counts.clear();
    grid.origin = {0.0, 0.0, 0.0};
    grid.dims = {0, 0, 0};
  } else {
    std::fill(counts.begin(), counts.end(), 0u);
    std::fill(orient_counts.begin(), orient_counts.end(), 0u);
  }
  // Frame selection restarts and any device state from a previous run is dropped before a new
  // upload.
  frames.restart();
  device_state.reset();
  // Without a CUDA context `device_state` stays empty, and `process_chunk` takes the host path.
  if (const auto* ctx = device.cuda_context())
    device_state = VORN_TRY(
        GistWaterDevice::upload(*ctx, oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid));
  return {};
}

ZStatus GistGridPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const std::size_t bins = orientation_bins;
  // The placement code indexes both buffers by voxel, and the orientation buffer also by bin, so a
  // shape that disagrees with the grid is refused before anything is written.
  if (counts.size() != grid.voxels() || orient_counts.size() != grid.voxels() * bins)
    return zodi_core::Err(ZodiError::Mismatch("gist grid buffer shape mismatch"));
  std::optional<zodi_gpu::cuda::GpuCoords> coords;
  // The chunk's coordinates are converted and uploaded once, then every frame of the chunk reads
  // from that copy.
  if (device_state)
    coords = VORN_TRY(device_state->ctx.upload_coords(zodi_gpu::cuda::convert_coords(chunk.coords)));
  const auto solute = solute_selection.span();
  // The same `length_scale` goes to grid derivation, the solute centre and water placement, so all
  // three work in one unit.
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // `frames_seen + f` is the frame's index across the whole run. A frame the selection rejects
    // is skipped and not counted as processed.
    if (!frames.keep(frames.frames_seen + f)) continue;
    // Only the first kept frame of a run finds `counts` empty, so every later frame reuses that
    // grid.
    if (auto_grid && counts.empty()) {
      grid = VORN_TRY(derive_auto_grid(chunk, f, solute, s, grid.spacing, padding));
      const std::size_t n = VORN_TRY(check_gist_grid(grid.dims, bins));
      counts.assign(n, 0);
      orient_counts.assign(n * bins, 0);
    }
    const Vec3d centre = VORN_TRY(solute_center(chunk, f, solute, s));
    // Because `VORN_TRY` returns on a failed upload, `coords` is set whenever `device_state` is.
    // On this path the host `counts` stay untouched until `finalize`.
    if (device_state && coords) {
      VORN_TRY(device_state->place_frame(*coords, chunk.n_atoms, f, oxygen_indices.size(), grid.spacing, s, centre,
                                         grid.origin, grid.dims, bins));
    } else {
      const auto pos = chunk.frame_coords(f);
      for (std::size_t w = 0; w < oxygen_indices.size(); ++w)
        VORN_TRY(place_water(pos, oxygen_indices[w], hydrogen1_indices[w], hydrogen2_indices[w], orientation_valid[w],
                             centre, s, grid, bins, counts, orient_counts));
    }
    ++frames.frames_processed;
  }
  // `frames_seen` advances by the whole chunk, kept frames or not, so the next chunk's indices
  // continue from here.
  frames.frames_seen += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> GistGridPlan::finalize() {
  // On the GPU path the histograms are filled only by this read-back. For an auto grid with no
  // kept frame, `counts` stays empty and the result has zero rows.
  if (device_state) VORN_TRY(device_state->read_back(grid.voxels(), orientation_bins, counts, orient_counts));
  return finalize_counts_orientation(counts, orient_counts, grid.dims, orientation_bins);
}

}  // namespace zodi_engine::plans::analysis::gist
