/*
 * Sums the coordinates of each selected atom over every frame given, then divides by the frame
 * count in finalize. init must run first: it sizes the sums, checks the indices and, when a CUDA
 * context exists, uploads the selection. Each chunk then takes one of three routes: GPU
 * accumulation, a CPU loop over system indices, or process_chunk_selected for frames already cut
 * down to the selection. The CPU routes add three doubles per selected atom per frame, in
 * selection order.
 */
#include "zodi-engine/src/plans/geometry/trajectory.hpp"

#include <algorithm>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::trajectory {

using utils::check_indices;

ZStatus StructureAverage::init(const System& system, const Device& device) {
  sums.assign(3 * selection.size(), 0.0);
  frames = 0;
  // Only CPU runs ask for pre-selected frames through preferred_selection.
  selected_input = device.is_cpu();
  gpu.reset();
  // A bad index fails init before any upload, and gpu stays reset.
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
  return {};
}

std::optional<std::vector<uint32_t>> StructureAverage::preferred_selection() const {
  if (!selected_input) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

ZStatus StructureAverage::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const auto idx = selection.span();
  if (device.is_cuda() && gpu) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    auto acc = VORN_TRY(device.cuda_context()->mean_structure_accum(coords, chunk.n_atoms, chunk.n_frames, *gpu));
    // The shortest length bounds the loop, so a GPU array shorter than the selection leaves the
    // trailing sums unchanged instead of overrunning them.
    const std::size_t m = std::min({idx.size(), acc.sum_x.size(), acc.sum_y.size(), acc.sum_z.size()});
    for (std::size_t k = 0; k < m; ++k) {
      sums[3 * k] += acc.sum_x[k];
      sums[3 * k + 1] += acc.sum_y[k];
      sums[3 * k + 2] += acc.sum_z[k];
    }
    frames += chunk.n_frames;
    return {};
  }
  // The chunk's atom count is checked here, and it may differ from the system's.
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Coordinates are frame-major, so frame f starts n_atoms entries into the chunk per earlier
    // frame.
    const auto* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const auto& p = base[idx[k]];
      sums[3 * k] += p[0];
      sums[3 * k + 1] += p[1];
      sums[3 * k + 2] += p[2];
    }
  }
  frames += chunk.n_frames;
  return {};
}

ZStatus StructureAverage::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                                 const System& system, const Device& device) {
  (void)sel;
  // On CUDA the reduced frame is read as a full frame through the system indices, and sel is never
  // consulted.
  if (device.is_cuda()) return process_chunk(chunk, system, device);
  // Position j of the reduced frame is taken as selection entry j. With a selection of 5 and a
  // chunk of 3 atoms, only the first three sums grow, yet every frame still counts.
  const std::size_t n = std::min(chunk.n_atoms, selection.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t j = 0; j < n; ++j) {
      sums[3 * j] += base[j][0];
      sums[3 * j + 1] += base[j][1];
      sums[3 * j + 2] += base[j][2];
    }
  }
  frames += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> StructureAverage::finalize() {
  PlanOutput::Series s;
  // With no frames the result is an empty series rather than zeros.
  if (frames == 0) return PlanOutput(std::move(s));
  const double inv = 1.0 / static_cast<double>(frames);
  s.values.reserve(sums.size());
  // The mean is taken in double, then narrowed. For example, a sum of 6.0 over 4 frames gives 1.5.
  for (const double v : sums) s.values.push_back(static_cast<float>(v * inv));
  return PlanOutput(std::move(s));
}

}  // namespace zodi_engine::plans::geometry::trajectory
