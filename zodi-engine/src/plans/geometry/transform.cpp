/*
 * Implements the coordinate-moving plans. Each process_chunk either passes the chunk to a CUDA
 * context call and appends the returned floats, or computes on the CPU straight into results. init
 * clears results and, for the centring and imaging plans, builds device state. finalize hands the
 * list over through take_series. grow, append and centre_target are shared by the CPU and GPU
 * routes. Calls must come in the order init, chunks, finalize, since results only ever grows
 * between init calls.
 */
#include "zodi-engine/src/plans/geometry/transform.hpp"

#include <cmath>
#include <span>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::transform {

using utils::check_indices;
using zodi_core::CellBox;
using zodi_core::ZodiError;
using zodi_core::centers::center_of_selection;
using zodi_gpu::cuda::Float4;
using zodi_gpu::cuda::GpuContext;

namespace {

using Vec3d = std::array<double, 3>;

// Room for three floats per atom of the chunk appended to `out`; returns
// the first new slot.
float* grow(std::vector<float>& out, const FrameChunk& chunk) {
  const std::size_t old = out.size();
  // Three floats are added per atom per frame. For example, 10 atoms over 2 frames adds 60 floats.
  // The returned pointer stays valid only until results is next resized.
  out.resize(old + 3 * chunk.n_atoms * chunk.n_frames);
  return out.data() + old;
}

void append(std::vector<float>& out, const std::vector<float>& values) {
  // GPU output is appended as returned, with no length check against the chunk.
  out.insert(out.end(), values.begin(), values.end());
}

// The target of frame f: origin, the point, or half the orthorhombic box.
ZResult<Vec3d> centre_target(const FrameChunk& chunk, std::size_t f, CenterMode mode, const Vec3d& point) {
  // Origin and Point ignore the frame. Only Box reads it.
  switch (mode) {
    case CenterMode::Origin: return Vec3d{0.0, 0.0, 0.0};
    case CenterMode::Point: return point;
    case CenterMode::Box: break;
  }
  // Any error from box_lengths fails the whole chunk. For example, lengths 40, 30, 20 give the
  // target (20, 15, 10).
  const auto l = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(f)));
  return Vec3d{l[0] / 2.0, l[1] / 2.0, l[2] / 2.0};
}

}  // namespace

// ---- TransformPlan / RotatePlan ------------------------------------------------

TransformPlan::TransformPlan(const std::array<double, 9>& rot, const std::array<double, 3>& trans) {
  // Double inputs are narrowed to float, so the CPU and GPU routes see the same single-precision
  // matrix.
  for (std::size_t k = 0; k < 9; ++k) rotation[k] = static_cast<float>(rot[k]);
  for (std::size_t k = 0; k < 3; ++k) translation[k] = static_cast<float>(trans[k]);
}

ZStatus TransformPlan::init(const System&, const Device&) {
  // Clearing here lets a plan be run again from empty.
  results.clear();
  return {};
}

ZStatus TransformPlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  // No per-plan device state is needed, so only the device kind chooses the route.
  if (device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    append(results, VORN_TRY(device.cuda_context()->transform_coords(coords, chunk.n_atoms, chunk.n_frames,
                                                                        rotation, translation)));
    return {};
  }
  const auto& r = rotation;
  const auto& t = translation;
  float* o = grow(results, chunk);
  const std::size_t n = chunk.n_atoms * chunk.n_frames;
  // coords is flat over frames times atoms, so one loop covers the chunk in input order. Row 0 of
  // rotation produces x'.
  for (std::size_t i = 0; i < n; ++i) {
    const float x = chunk.coords[i][0], y = chunk.coords[i][1], z = chunk.coords[i][2];
    o[3 * i] = r[0] * x + r[1] * y + r[2] * z + t[0];
    o[3 * i + 1] = r[3] * x + r[4] * y + r[5] * z + t[1];
    o[3 * i + 2] = r[6] * x + r[7] * y + r[8] * z + t[2];
  }
  return {};
}

ZResult<PlanOutput> TransformPlan::finalize() { return PlanOutput::take_series(results); }

// ---- TranslatePlan -----------------------------------------------------------

ZStatus TranslatePlan::init(const System&, const Device&) {
  results.clear();
  return {};
}

ZStatus TranslatePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  if (device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    append(results, VORN_TRY(device.cuda_context()->translate_coords(coords, chunk.n_atoms, chunk.n_frames, delta)));
    return {};
  }
  float* o = grow(results, chunk);
  const std::size_t n = chunk.n_atoms * chunk.n_frames;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) o[3 * i + k] = chunk.coords[i][k] + delta[k];
  return {};
}

ZResult<PlanOutput> TranslatePlan::finalize() { return PlanOutput::take_series(results); }

// ---- ScalePlan ---------------------------------------------------------------

ZStatus ScalePlan::init(const System&, const Device&) {
  results.clear();
  return {};
}

ZStatus ScalePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  if (device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    append(results, VORN_TRY(device.cuda_context()->scale_coords(coords, chunk.n_atoms, chunk.n_frames, scale)));
    return {};
  }
  float* o = grow(results, chunk);
  const std::size_t n = chunk.n_atoms * chunk.n_frames;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) o[3 * i + k] = scale * chunk.coords[i][k];
  return {};
}

ZResult<PlanOutput> ScalePlan::finalize() { return PlanOutput::take_series(results); }

// ---- CenterTrajectoryPlan ------------------------------------------------------

ZStatus CenterTrajectoryPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  // Indices are checked against the system before the selection is uploaded as a single group with
  // per-atom weights.
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    auto up = VORN_TRY(distance::upload_groups(*ctx, {selection.span()}, system, mass_weighted));
    gpu = CenterTrajectoryGpuState{std::move(up.first), std::move(up.second)};
  }
  return {};
}

ZStatus CenterTrajectoryPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    std::vector<Vec3d> targets;
    targets.reserve(chunk.n_frames);
    // Targets are worked out on the CPU, one per frame, because Box mode reads each frame's box.
    // One bad box fails the chunk before any GPU work.
    for (std::size_t f = 0; f < chunk.n_frames; ++f) targets.push_back(VORN_TRY(centre_target(chunk, f, mode, point)));
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    append(results,
           VORN_TRY(ctx.center_coords(coords, chunk.n_atoms, chunk.n_frames, gpu->groups, gpu->weights, targets)));
    return {};
  }
  const auto idx = selection.span();
  // The CPU route checks indices against this chunk's atom count, and checks mass indices against
  // the system's mass array only when weighting is on.
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // This stays an empty span when unweighted.
  std::span<const float> masses;
  if (mass_weighted) {
    masses = std::span<const float>(system.atoms.mass);
    VORN_TRY(check_indices(idx, masses.size()));
  }
  results.reserve(results.size() + 3 * chunk.n_atoms * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d t = VORN_TRY(centre_target(chunk, f, mode, point));
    // The shift s = target - centre is applied to every atom, not only the selection. A centre of
    // (1, 2, 3) with Origin mode shifts each atom by (-1, -2, -3).
    const Vec3d c = center_of_selection(chunk, f, idx, masses, mass_weighted);
    const Vec3d s{t[0] - c[0], t[1] - c[1], t[2] - c[2]};
    // The addition is done in double and then narrowed to float.
    for (const auto& p : chunk.frame_coords(f))
      results.insert(results.end(), {static_cast<float>(static_cast<double>(p[0]) + s[0]),
                                     static_cast<float>(static_cast<double>(p[1]) + s[1]),
                                     static_cast<float>(static_cast<double>(p[2]) + s[2])});
  }
  return {};
}

ZResult<PlanOutput> CenterTrajectoryPlan::finalize() { return PlanOutput::take_series(results); }

// ---- ImagePlan -----------------------------------------------------------------

ZStatus ImagePlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  const std::size_t n = system.n_atoms();
  // The mask spans the system's atoms. Out-of-range selection indices are skipped silently here,
  // while CenterTrajectoryPlan fails on them.
  mask.assign(n, 0);
  for (const uint32_t i : selection.span())
    if (i < n) mask[i] = 1;
  if (const auto* ctx = device.cuda_context()) {
    // The bytes are widened to 32-bit words for upload, one word per system atom.
    const std::vector<uint32_t> words(mask.begin(), mask.end());
    gpu = VORN_TRY(ctx->upload_u32(words));
  }
  return {};
}

ZStatus ImagePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    // Each frame contributes three cell rows and three inverse rows, repacked as Float4 for the
    // kernel.
    const auto mats = VORN_TRY(utils::chunk_cell_mats(chunk));
    std::vector<Float4> cell, inv;
    cell.reserve(mats.first.size());
    inv.reserve(mats.second.size());
    for (const auto& r : mats.first) cell.push_back(Float4{r[0], r[1], r[2], r[3]});
    for (const auto& r : mats.second) inv.push_back(Float4{r[0], r[1], r[2], r[3]});
    append(results, VORN_TRY(device.cuda_context()->image_coords(coords, chunk.n_atoms, chunk.n_frames, cell, inv,
                                                                    *gpu)));
    return {};
  }
  const std::size_t na = chunk.n_atoms;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const CellBox box = chunk.frame_box(f);
    // A frame with no box fails the chunk, and output for the chunk's earlier frames stays in
    // results.
    if (box.is_none()) return vorn_support::Err(ZodiError::Mismatch("image requires box vectors"));
    const auto pos = chunk.frame_coords(f);
    const std::size_t old = results.size();
    results.resize(old + 3 * na);
    float* o = results.data() + old;
    if (box.is_orthorhombic()) {
      const auto l = VORN_TRY(zodi_core::pbc_utils::box_lengths(box));
      for (std::size_t a = 0; a < na; ++a) {
        // Atoms beyond the mask, when a chunk has more atoms than the system, are copied
        // unchanged.
        const bool wrap = a < mask.size() && mask[a] != 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const double x = pos[a][k];
          // x - floor(x/l)*l lands in [0, l). For example, x = -2 with l = 10 gives floor(-0.2) =
          // -1, so the result is 8. A non-positive length leaves the coordinate as it is.
          o[3 * a + k] = wrap && l[k] > 0.0 ? static_cast<float>(x - std::floor(x / l[k]) * l[k]) : pos[a][k];
        }
      }
      // This skips the general-cell route below.
      continue;
    }
    // For a non-orthorhombic cell, each coordinate goes to fractional space through the inverse,
    // is wrapped into [0, 1) and goes back through the cell matrix.
    const auto mats = VORN_TRY(zodi_core::pbc_utils::cell_and_inv_from_box(box));
    const auto& h = mats.first;
    const auto& hi = mats.second;
    for (std::size_t a = 0; a < na; ++a) {
      if (!(a < mask.size() && mask[a] != 0)) {
        for (std::size_t k = 0; k < 3; ++k) o[3 * a + k] = pos[a][k];
        continue;
      }
      const Vec3d p{pos[a][0], pos[a][1], pos[a][2]};
      Vec3d s{};
      for (std::size_t j = 0; j < 3; ++j) {
        // Fractional component j is p times column j of the inverse, a row-vector product. For
        // example, 1.25 wraps to 0.25.
        const double v = p[0] * hi[j] + p[1] * hi[3 + j] + p[2] * hi[6 + j];
        s[j] = v - std::floor(v);
      }
      for (std::size_t j = 0; j < 3; ++j)
        o[3 * a + j] = static_cast<float>(s[0] * h[j] + s[1] * h[3 + j] + s[2] * h[6 + j]);
    }
  }
  return {};
}

ZResult<PlanOutput> ImagePlan::finalize() { return PlanOutput::take_series(results); }

}  // namespace zodi_engine::plans::geometry::transform
