#include "zodi-engine/src/plans/geometry/closest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::closest {

using distance::frame_edges;
using distance::min_image;
using utils::check_indices;

ZStatus ClosestPlan::init(const System& system, const Device& device) {
  values.clear();
  n_frames = 0;
  gpu.reset();
  VORN_TRY(check_indices(target.span(), system.n_atoms()));
  VORN_TRY(check_indices(probe.span(), system.n_atoms()));
  // Each frame's row holds n_solvents values, however many probe atoms fill it.
  VORN_TRY(utils::check_option_size("closest n_solvents", n_solvents));
  if (const auto* ctx = device.cuda_context()) {
    auto t = VORN_TRY(ctx->selection(target.span(), std::nullopt));
    auto p = VORN_TRY(ctx->selection(probe.span(), std::nullopt));
    gpu = PairwiseGpuState{std::move(t), std::move(p)};
  }
  return {};
}

ZStatus ClosestPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (n_solvents == 0) {
    n_frames += chunk.n_frames;
    return {};
  }
  if (target.empty() || probe.empty()) {
    const std::size_t n = VORN_TRY(utils::checked_mul(chunk.n_frames, n_solvents));
    values.insert(values.end(), n, -1.0f);
    n_frames += chunk.n_frames;
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(distance::device_boxes(chunk, pbc));
    const auto v = VORN_TRY(device.cuda_context()->closest_topk(coords, chunk.n_atoms, chunk.n_frames, gpu->target,
                                                                gpu->probe, boxes, n_solvents));
    values.insert(values.end(), v.begin(), v.end());
    n_frames += chunk.n_frames;
    return {};
  }
  const auto t = target.span(), p = probe.span();
  VORN_TRY(check_indices(t, chunk.n_atoms));
  VORN_TRY(check_indices(p, chunk.n_atoms));
  const bool periodic = pbc == Pbc::Orthorhombic;
  const std::size_t keep = std::min(n_solvents, p.size());
  ranked_.resize(p.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    for (std::size_t k = 0; k < p.size(); ++k) {
      const auto& q = pos[p[k]];
      double best = std::numeric_limits<double>::infinity();
      for (const uint32_t i : t) {
        const auto& s = pos[i];
        double d[3] = {static_cast<double>(q[0] - s[0]), static_cast<double>(q[1] - s[1]),
                       static_cast<double>(q[2] - s[2])};
        if (periodic)
          for (int c = 0; c < 3; ++c) d[c] = min_image(d[c], edges[c]);
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (r < best) best = r;  // NaN never replaces
      }
      ranked_[k] = {best, p[k]};
    }
    // (distance, index) is a total order here: distances are never NaN and
    // indices are distinct, so a partial sort ranks as a stable full sort.
    std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(keep), ranked_.end());
    for (std::size_t i = 0; i < keep; ++i) values.push_back(static_cast<float>(ranked_[i].second));
    values.insert(values.end(), n_solvents - keep, -1.0f);
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> ClosestPlan::finalize() {
  return PlanOutput::take_matrix(values, static_cast<std::size_t>(n_frames), n_solvents);
}

}  // namespace zodi_engine::plans::geometry::closest
