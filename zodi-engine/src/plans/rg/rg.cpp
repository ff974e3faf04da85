/*
 * Computes a per-frame radius of gyration on the CPU or through a CUDA context, and a per-frame
 * gyration tensor on the CPU only. RgPlan::init checks the selection and copies the selected
 * atoms' masses in selection order. When a CUDA context exists, init also uploads a selection of
 * places 0..n-1, matching the compacted chunks that preferred_selection asks for. process_chunk
 * indexes full frames by atom index, while process_chunk_selected indexes compacted frames by
 * place. Every path appends one value per frame to results, which finalize hands over as a series.
 */
#include "zodi-engine/src/plans/rg/rg.hpp"

#include <cmath>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::rg {

using geometry::utils::check_indices;
using zodi_core::frame::Vec4f;

namespace {

// Single precision, sums in atom order. pos(i) gives atom i's position,
// w(i) its weight (nullptr weights: every weight 1).
template <class Pos>
float radius(std::size_t n, Pos&& pos, const float* w) {
  // The weighted centre comes first, then the weighted mean squared distance from it. Example:
  // unit weights with atoms at x = 0 and x = 2 give centre 1, acc = 2 and radius sqrt(2/2) = 1.
  float wsum = 0.0f, cx = 0.0f, cy = 0.0f, cz = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float wi = w ? w[i] : 1.0f;
    const Vec4f& p = pos(i);
    wsum += wi;
    cx += wi * p[0];
    cy += wi * p[1];
    cz += wi * p[2];
  }
  // Zero total weight (no atoms, or masses that sum to zero) yields 0 rather than a division by
  // zero.
  if (wsum == 0.0f) return 0.0f;
  cx /= wsum;
  cy /= wsum;
  cz /= wsum;
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float wi = w ? w[i] : 1.0f;
    const Vec4f& p = pos(i);
    const float dx = p[0] - cx, dy = p[1] - cy, dz = p[2] - cz;
    acc += wi * (dx * dx + dy * dy + dz * dz);
  }
  return std::sqrt(acc / wsum);
}

}  // namespace

ZStatus RgPlan::init(const System& system, const Device& device) {
  results.clear();
  masses.clear();
  selected_input = true;
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (mass_weighted) {
    masses.reserve(selection.size());
    for (const uint32_t i : selection.span()) masses.push_back(system.atoms.mass[i]);
  }
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    // The GPU selection lists places 0..n-1 rather than atom indices, so the kernel reads frames
    // that hold only the selected atoms, in selection order.
    std::vector<uint32_t> positions(selection.size());
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<uint32_t>(k);
    std::optional<std::span<const float>> weights;
    if (mass_weighted) weights = std::span<const float>(masses);
    gpu = VORN_TRY(ctx->selection(positions, weights));
  }
  return {};
}

std::optional<std::vector<uint32_t>> RgPlan::preferred_selection() const {
  if (!selected_input) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

ZStatus RgPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  // The GPU path needs both an uploaded selection and a CUDA device; without either, the CPU loop
  // below runs.
  if (gpu && device.is_cuda()) {
    std::vector<float> r = VORN_TRY(
        device.cuda_context()->rg_f32x4(chunk.coords, chunk.n_atoms, chunk.n_frames, *gpu, mass_weighted));
    results.insert(results.end(), r.begin(), r.end());
    return {};
  }
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  (void)system;
  // Weighted radii use only as many selected atoms as there are masses.
  const std::size_t n = mass_weighted ? std::min(masses.size(), idx.size()) : idx.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    results.push_back(radius(n, [&](std::size_t i) -> const Vec4f& { return base[idx[i]]; },
                             mass_weighted ? masses.data() : nullptr));
  }
  return {};
}

ZStatus RgPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                       const System& system, const Device& device) {
  (void)sel;
  // On CUDA the work is delegated to process_chunk.
  if (device.is_cuda()) return process_chunk(chunk, system, device);
  // Here the chunk holds only the selected atoms, so atom i of a frame is the i-th selected atom
  // and pairs with masses[i].
  const std::size_t n = chunk.n_atoms;
  // With fewer masses than atoms only the first min(masses, atoms) count.
  const std::size_t m = mass_weighted ? std::min(masses.size(), n) : n;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * n;
    results.push_back(radius(m, [&](std::size_t i) -> const Vec4f& { return base[i]; },
                             mass_weighted ? masses.data() : nullptr));
  }
  return {};
}

ZResult<PlanOutput> RgPlan::finalize() {
  return PlanOutput::take_series(results);
}

ZStatus RadgyrTensorPlan::init(const System& system, const Device& device) {
  (void)device;
  results.clear();
  n_frames = 0;
  return check_indices(selection.span(), system.n_atoms());
}

ZStatus RadgyrTensorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // Each frame adds seven floats: the radius sqrt(xx+yy+zz), then xx, yy, zz, xy, xz, yz.
  results.reserve(results.size() + 7 * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    double W = 0.0, c[3] = {0.0, 0.0, 0.0};
    for (const uint32_t i : idx) {
      // Sums are in double precision, and masses are looked up in the topology by global atom
      // index.
      const double w = mass_weighted ? static_cast<double>(system.atoms.mass[i]) : 1.0;
      W += w;
      for (int k = 0; k < 3; ++k) c[k] += w * static_cast<double>(base[i][k]);
    }
    // The frame is counted before the degenerate case, so the row count given to finalize always
    // matches the rows appended.
    ++n_frames;
    // An empty selection or zero total weight gives a row of seven zeros.
    if (idx.empty() || W == 0.0) {
      results.insert(results.end(), 7, 0.0f);
      continue;
    }
    for (double& v : c) v /= W;
    double t[6] = {0, 0, 0, 0, 0, 0};  // xx yy zz xy xz yz
    for (const uint32_t i : idx) {
      const double w = mass_weighted ? static_cast<double>(system.atoms.mass[i]) : 1.0;
      const double dx = base[i][0] - c[0], dy = base[i][1] - c[1], dz = base[i][2] - c[2];
      t[0] += w * dx * dx;
      t[1] += w * dy * dy;
      t[2] += w * dz * dz;
      t[3] += w * dx * dy;
      t[4] += w * dx * dz;
      t[5] += w * dy * dz;
    }
    for (double& v : t) v /= W;
    results.push_back(static_cast<float>(std::sqrt(t[0] + t[1] + t[2])));
    for (double v : t) results.push_back(static_cast<float>(v));
  }
  return {};
}

ZResult<PlanOutput> RadgyrTensorPlan::finalize() {
  // Returns a row-major n_frames × 7 matrix.
  return PlanOutput::take_matrix(results, n_frames, 7);
}

}  // namespace zodi_engine::plans::rg
