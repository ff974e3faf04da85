#include "zodi-engine/src/plans/geometry/closest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::closest {

using distance::frame_edges;
using distance::imaged_distance;
using distance::search_cell;
using zodi_core::neighbors::kScalarPairCost;
using zodi_core::neighbors::PairQuery;
using utils::check_indices;

ZStatus ClosestPlan::init(const System& system, const Device& device) {
  values.clear();
  n_frames = 0;
  reach_ = 0.0;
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
    const auto cell = search_cell(chunk, f, pbc);
    // Each probe atom's nearest target among the candidates within a radius.
    // Atoms found within it have their true nearest distance and every
    // other atom lies beyond it, so once `keep` atoms are found the ranking
    // is that of all pairs. The radius starts near the last frame's and
    // doubles until enough are found (or the search measures every pair).
    double reach = reach_ > 0.0 ? reach_ : 4.0;
    for (;;) {
      search.prepare(pos, p, t, cell, PairQuery{reach, false, kScalarPairCost, true});
      std::size_t found = 0;
      search.for_each_near([&](std::size_t k, std::span<const uint32_t> near) {
        const auto& q = pos[p[k]];
        double best = std::numeric_limits<double>::infinity();
        for (const uint32_t e : near) {
          const double r = imaged_distance(pos[t[e]], q, edges, periodic);
          if (r < best) best = r;  // NaN never replaces
        }
        ranked_[k] = {best, p[k]};
        if (best <= reach) ++found;
      });
      if (found >= keep || !search.uses_grid()) break;
      reach *= 2.0;
    }
    // (distance, index) is a total order here: distances are never NaN and
    // indices are distinct, so a partial sort ranks as a stable full sort.
    std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(keep), ranked_.end());
    for (std::size_t i = 0; i < keep; ++i) values.push_back(static_cast<float>(ranked_[i].second));
    values.insert(values.end(), n_solvents - keep, -1.0f);
    // Next frame: a little beyond this frame's last ranked distance.
    reach_ = keep > 0 && std::isfinite(ranked_[keep - 1].first) ? ranked_[keep - 1].first * 1.05 + 0.01 : 0.0;
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> ClosestPlan::finalize() {
  return PlanOutput::take_matrix(values, static_cast<std::size_t>(n_frames), n_solvents);
}

}  // namespace zodi_engine::plans::geometry::closest
