/*
 * Per-frame structure checks and extractions, each appending to a flat results buffer that
 * finalize hands over. AtomMapPlan maps each sel_a atom to its nearest sel_b atom.
 * CheckChiralityPlan computes a signed volume from four selection centres per group.
 * CheckStructurePlan flags frames whose selected coordinates are all finite, and StripPlan copies
 * the selected coordinates. AtomMapPlan, CheckChiralityPlan and StripPlan upload their data at
 * init when a CUDA context exists, and take the device path whenever that state exists and the
 * device is CUDA.
 */
#include "zodi-engine/src/plans/geometry/structure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::structure {

using distance::imaged_distance;
using utils::check_indices;
using utils::checked_mul;
using zodi_core::ZodiError;
using zodi_core::centers::center_of_selection;
using zodi_gpu::cuda::Float4;

namespace {

using Vec3d = std::array<double, 3>;

std::vector<Float4> to_float4(const std::vector<utils::Row4>& rows) {
  std::vector<Float4> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Float4{r[0], r[1], r[2], r[3]});
  return out;
}

}  // namespace

// ---- AtomMapPlan ------------------------------------------------------------------

ZStatus AtomMapPlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  gpu.reset();
  VORN_TRY(check_indices(sel_a.span(), system.n_atoms()));
  VORN_TRY(check_indices(sel_b.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    auto a = VORN_TRY(ctx->selection(sel_a.span(), std::nullopt));
    auto b = VORN_TRY(ctx->selection(sel_b.span(), std::nullopt));
    gpu = AtomMapGpuState{std::move(a), std::move(b)};
  }
  return {};
}

ZStatus AtomMapPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const auto a = sel_a.span(), b = sel_b.span();
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    // Per-frame boxes are built with the pbc flag, so the device sees the same imaging choice as
    // the CPU path.
    const auto boxes = to_float4(VORN_TRY(utils::chunk_boxes(chunk, pbc)));
    const auto v = VORN_TRY(ctx.atom_map_pairs(coords, chunk.n_atoms, chunk.n_frames, gpu->sel_a, gpu->sel_b, boxes));
    results.insert(results.end(), v.begin(), v.end());
    n_frames += chunk.n_frames;
    return {};
  }
  // An empty sel_a gives zero columns, so the checks and the reservation are skipped.
  if (!a.empty()) {
    VORN_TRY(check_indices(a, chunk.n_atoms));
    VORN_TRY(check_indices(b, chunk.n_atoms));
    results.reserve(results.size() + VORN_TRY(checked_mul(a.size(), chunk.n_frames)));
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Frames are counted even when sel_a is empty, so the row count always matches the frames
    // seen.
    ++n_frames;
    if (a.empty()) continue;
    if (b.empty()) {
      // An empty sel_b maps every sel_a atom to -1.
      results.insert(results.end(), a.size(), -1.0f);
      continue;
    }
    std::array<double, 3> edges{0.0, 0.0, 0.0};
    // Without pbc the edges stay zero and imaged_distance is told not to image.
    if (pbc) edges = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(f)));
    const auto pos = chunk.frame_coords(f);
    // Builds the search over the sel_b atoms of this frame; without pbc the box is None.
    nearest.prepare(pos, b, pbc ? chunk.frame_box(f) : zodi_core::CellBox::None());
    for (const uint32_t i : a) {
      const auto& p = pos[i];
      // The least distance, and among equally near atoms the first in sel_b.
      // An atom that is not finite is absent: one in sel_a maps to none, and
      // so does every atom when no atom of sel_b is finite.
      double best = std::numeric_limits<double>::infinity();
      uint32_t best_entry = 0;
      bool met = false;
      nearest.nearest(p, [&](const zodi_core::neighbors::CandidateBlock& blk) {
        met = true;
        for (std::size_t j = 0; j < blk.n; ++j) {
          const double dist = imaged_distance(p, std::array<float, 3>{blk.x[j], blk.y[j], blk.z[j]}, edges, pbc);
          if (dist < best || (dist == best && blk.entry[j] < best_entry)) {
            best = dist;
            best_entry = blk.entry[j];
          }
        }
        // The current best distance is handed back to the search after each block.
        return best;
      });
      results.push_back(met ? static_cast<float>(b[best_entry]) : -1.0f);
    }
  }
  return {};
}

ZResult<PlanOutput> AtomMapPlan::finalize() {
  const std::size_t rows = n_frames;
  // Rows are frames and columns are sel_a atoms.
  return PlanOutput::take_matrix(results, rows, sel_a.size());
}

// ---- CheckChiralityPlan -----------------------------------------------------------

ZStatus CheckChiralityPlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  gpu.reset();
  // Each group is read later as four selections, g[0] to g[3].
  for (const auto& g : groups)
    for (const auto& s : g) VORN_TRY(check_indices(s.span(), system.n_atoms()));
  const auto* ctx = device.cuda_context();
  if (ctx == nullptr || groups.empty()) return {};
  // Every selection of every group is flattened in order; offsets are 32-bit, hence the size
  // check.
  std::vector<uint32_t> offsets{0u};
  std::vector<uint32_t> indices;
  std::size_t longest = 0;
  for (const auto& g : groups)
    for (const auto& s : g) {
      const auto idx = s.span();
      if (indices.size() + idx.size() > UINT32_MAX)
        return vorn_support::Err(ZodiError::Invalid("atom groups too large for the device"));
      indices.insert(indices.end(), idx.begin(), idx.end());
      offsets.push_back(static_cast<uint32_t>(indices.size()));
      longest = std::max(longest, idx.size());
    }
  auto dev_groups = VORN_TRY(ctx->groups(offsets, indices, longest));
  auto masses = VORN_TRY(ctx->upload_f32(distance::atom_weights(system, mass_weighted)));
  gpu = ChiralityGpuState{std::move(dev_groups), std::move(masses), groups.size()};
  return {};
}

ZStatus CheckChiralityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  // With no groups, frames are still counted, so the result has rows but no columns.
  if (groups.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto coms = VORN_TRY(ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, gpu->groups, gpu->masses, 1.0f));
    const auto v = VORN_TRY(ctx.chirality_volume(coms, chunk.n_frames, gpu->n_groups));
    results.insert(results.end(), v.begin(), v.end());
    n_frames += chunk.n_frames;
    return {};
  }
  for (const auto& g : groups)
    for (const auto& s : g) {
      VORN_TRY(check_indices(s.span(), chunk.n_atoms));
      // Mass weighting also needs a mass for each selected atom.
      if (mass_weighted) VORN_TRY(check_indices(s.span(), system.atoms.mass.size()));
    }
  const std::span<const float> masses =
      mass_weighted ? std::span<const float>(system.atoms.mass) : std::span<const float>();
  results.reserve(results.size() + VORN_TRY(checked_mul(groups.size(), chunk.n_frames)));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    for (const auto& g : groups) {
      std::array<Vec3d, 4> q;
      for (int k = 0; k < 4; ++k) q[k] = center_of_selection(chunk, f, g[k].span(), masses, mass_weighted);
      Vec3d u{}, v{}, w{};
      // u, v and w are the edges from the first centre to the other three.
      for (int k = 0; k < 3; ++k) {
        u[k] = q[1][k] - q[0][k];
        v[k] = q[2][k] - q[0][k];
        w[k] = q[3][k] - q[0][k];
      }
      // The triple product (u x v) . w, whose sign flips with handedness. Example: u = (1,0,0), v
      // = (0,1,0) and w = (0,0,1) give 1, and swapping u and v gives -1.
      const double vol = (u[1] * v[2] - u[2] * v[1]) * w[0] + (u[2] * v[0] - u[0] * v[2]) * w[1] +
                         (u[0] * v[1] - u[1] * v[0]) * w[2];
      results.push_back(static_cast<float>(vol));
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> CheckChiralityPlan::finalize() {
  const std::size_t rows = n_frames;
  // Rows are frames and columns are groups.
  return PlanOutput::take_matrix(results, rows, groups.size());
}

// ---- CheckStructurePlan -----------------------------------------------------------

ZStatus CheckStructurePlan::init(const System& system, const Device& device) {
  (void)device;
  results.clear();
  return check_indices(selection.span(), system.n_atoms());
}

ZStatus CheckStructurePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  // An empty selection skips the check, and then every frame reports 1.
  if (!idx.empty()) VORN_TRY(check_indices(idx, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    bool ok = true;
    for (const uint32_t i : idx) {
      const auto& p = pos[i];
      // A single non-finite coordinate among the selected atoms makes the frame report 0.
      ok = ok && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    }
    results.push_back(ok ? 1.0f : 0.0f);
  }
  return {};
}

ZResult<PlanOutput> CheckStructurePlan::finalize() { return PlanOutput::take_series(results); }

// ---- StripPlan ----------------------------------------------------------------------

ZStatus StripPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
  return {};
}

ZStatus StripPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  // The device gathers the selection for the whole chunk at once.
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto v = VORN_TRY(ctx.gather_selection(coords, chunk.n_atoms, chunk.n_frames, *gpu));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  const auto idx = selection.span();
  // On the CPU path, an empty selection adds nothing for any number of frames.
  if (idx.empty()) return {};
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // Three floats per selected atom per frame, in selection order.
  const std::size_t per_frame = VORN_TRY(checked_mul(idx.size(), 3));
  results.reserve(results.size() + VORN_TRY(checked_mul(per_frame, chunk.n_frames)));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    for (const uint32_t i : idx) {
      results.push_back(pos[i][0]);
      results.push_back(pos[i][1]);
      results.push_back(pos[i][2]);
    }
  }
  return {};
}

ZResult<PlanOutput> StripPlan::finalize() { return PlanOutput::take_series(results); }

}  // namespace zodi_engine::plans::geometry::structure
