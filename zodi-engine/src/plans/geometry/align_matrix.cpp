/*
 * Turns fits into one rigid transform per frame. RotationMatrixPlan runs an AlignPlan and keeps
 * the first nine floats of each 12-float row it reports. AlignPrincipalAxisPlan diagonalises each
 * frame's inertia tensor and writes the axes as rotation rows plus the translation that sends the
 * centre to the origin. Its tensors come from the GPU when a CUDA device and uploaded state both
 * exist, and from the host otherwise.
 */
#include "zodi-engine/src/plans/geometry/align_matrix.hpp"

#include "zodi-core/src/inertia.hpp"

namespace zodi_engine::plans::geometry::align_matrix {

using utils::check_indices;

// If the fit returns anything other than a Matrix, the result is a 9-column matrix with no data.
ZResult<PlanOutput> RotationMatrixPlan::finalize() {
  PlanOutput out = VORN_TRY(align.finalize());
  auto* m = out.get_if<PlanOutput::Matrix>();
  PlanOutput::Matrix r;
  r.cols = 9;
  if (m == nullptr) return PlanOutput(std::move(r));
  r.rows = m->rows;
  r.data.reserve(9 * m->rows);
  // Copies floats 0 to 8 of each 12-float row, which are the rotation. For example, frame 2 copies
  // data[24..33). The loop stops at the last complete row.
  for (std::size_t f = 0; f < m->rows && 12 * f + 12 <= m->data.size(); ++f)
    r.data.insert(r.data.end(), m->data.begin() + static_cast<std::ptrdiff_t>(12 * f),
                  m->data.begin() + static_cast<std::ptrdiff_t>(12 * f + 9));
  return PlanOutput(std::move(r));
}

// Resets all accumulated state so the plan can be rerun. The uploaded weights follow `mass`.
ZStatus AlignPrincipalAxisPlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context())
    gpu = VORN_TRY(align::build_principal_axes_gpu(*ctx, selection, system, mass));
  return {};
}

ZStatus AlignPrincipalAxisPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  const auto idx = selection.span();
  // Checked again against this chunk's atom count, which may differ from the system's.
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // With R the principal axes as rows, t = -R c, so R c + t = 0. For example, identity axes and a
  // centre at (1,2,3) give t = (-1,-2,-3).
  auto row = [&](const align::InertiaFrame& fr) {
    const auto& t = fr.tensor;
    const auto pa = zodi_core::inertia::principal_axes_from_inertia(t[0], t[1], t[2], t[3], t[4], t[5]);
    results.reserve(results.size() + 12);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) results.push_back(static_cast<float>(pa.axes[r][c]));
    for (int r = 0; r < 3; ++r) {
      const double tr = -(pa.axes[r][0] * fr.center[0] + pa.axes[r][1] * fr.center[1] + pa.axes[r][2] * fr.center[2]);
      results.push_back(static_cast<float>(tr));
    }
    ++n_frames;
  };
  if (device.is_cuda() && gpu) {
    const auto frames = VORN_TRY(align::principal_axes_gpu_chunk(*device.cuda_context(), *gpu, chunk));
    for (const auto& fr : frames) row(fr);
    return {};
  }
  // Frame f's coordinates start at f * n_atoms in the chunk's flat array.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    row(align::inertia_of_frame(chunk.coords.data() + f * chunk.n_atoms, idx, system, mass));
  return {};
}

ZResult<PlanOutput> AlignPrincipalAxisPlan::finalize() {
  return PlanOutput::take_matrix(results, n_frames, 12);
}

}  // namespace zodi_engine::plans::geometry::align_matrix
