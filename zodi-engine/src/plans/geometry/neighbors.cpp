/*
 * Per-frame measures between atom selections: the minimum distance between two selections, their
 * symmetric Hausdorff distance, the selected atom nearest a fixed point, and the number of probe
 * atoms that have a target atom within a cutoff. Each plan's init clears its results and checks
 * its selections against the system, uploading them when a CUDA context exists. process_chunk
 * writes one value per frame, with a device kernel when that state exists and the device is CUDA,
 * else on the host with the plan's reusable search structure. An empty selection yields a fixed
 * value per frame without reading coordinates.
 */
#include "zodi-engine/src/plans/geometry/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::neighbors {

using distance::device_boxes;
using distance::frame_edges;
using distance::imaged_distance;
using distance::min_image;
using distance::search_cell;
using zodi_core::neighbors::kScalarPairCost;
using zodi_core::neighbors::PairQuery;
using utils::check_indices;
using zodi_gpu::cuda::Float4;

namespace {

using Edges = std::array<double, 3>;
constexpr double kInf = std::numeric_limits<double>::infinity();

double norm3(const double (&d)[3]) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

using zodi_core::neighbors::FrameImage;

// The larger of h and the largest distance from an atom of x to its nearest
// atom of y (searched among y's atoms filed in `near`, which hands none
// that is not finite), each difference in single precision, then in double
// through its nearest image. An atom with an atom of y within h cannot
// raise it, so its search ends there; one that is not finite is absent. The
// least square root is the root of the least square.
double directed_hausdorff(std::span<const std::array<float, 4>> pos, std::span<const uint32_t> x,
                          zodi_core::neighbors::NearestSearch& near, const FrameImage& image, double h) {
  // Both thresholds depend only on the frame's cell, so they are taken once per call rather than
  // once per atom.
  const double safe2 = image.rounded_is_nearest2(), others2 = image.others_at_least2();
  for (const uint32_t i : x) {
    const auto& p = pos[i];
    if (!zodi_core::neighbors::finite_xyz(p)) continue;
    // m2 carries the least squared distance across every block the search hands over for this
    // atom.
    double m2 = kInf;
    near.nearest(p, [&](const zodi_core::neighbors::CandidateBlock& blk) {
      // Each block starts from the least so far, so a block can only lower it.
      double least = m2;
      for (std::size_t j = 0; j < blk.n; ++j) {
        double d[3] = {static_cast<double>(blk.x[j] - p[0]), static_cast<double>(blk.y[j] - p[1]),
                       static_cast<double>(blk.z[j] - p[2])};
        double s[3];
        double d2 = image.rounded2(d, s);
        // Past half the shortest lattice vector of a skewed cell another
        // image may be nearer: sought only where it could beat the least.
        if (d2 > safe2 && least > others2) d2 = image.nearer2(d, s, d2, least);
        if (d2 < least) least = d2;
      }
      m2 = least;
      const double m = std::sqrt(least);
      // Returning -1 once the nearest atom is within h ends this atom's search; otherwise the
      // current least distance is handed back to the search.
      return m <= h ? -1.0 : m;
    });
    const double m = std::sqrt(m2);
    // h only rises, ending at the largest nearest-atom distance seen, or at the h passed in.
    if (m > h) h = m;
  }
  return h;
}

std::vector<Float4> as_float4(const std::vector<utils::Row4>& rows) {
  std::vector<Float4> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Float4{r[0], r[1], r[2], r[3]});
  return out;
}

// Both selections checked against the system and, on a GPU, uploaded.
ZResult<std::optional<PairwiseGpuState>> pair_state(const Selection& a, const Selection& b, const System& system,
                                                    const Device& device) {
  VORN_TRY(check_indices(a.span(), system.n_atoms()));
  VORN_TRY(check_indices(b.span(), system.n_atoms()));
  const auto* ctx = device.cuda_context();
  // Without a CUDA context there is no device state, though both selections have already been
  // checked.
  if (ctx == nullptr) return std::optional<PairwiseGpuState>{};
  // Selections are uploaded without weights.
  auto da = VORN_TRY(ctx->selection(a.span(), std::nullopt));
  auto db = VORN_TRY(ctx->selection(b.span(), std::nullopt));
  return std::optional<PairwiseGpuState>{PairwiseGpuState{std::move(da), std::move(db)}};
}

ZStatus check_chunk(const Selection& a, const Selection& b, const FrameChunk& chunk) {
  // Indices are checked against each chunk's atom count before the host path reads positions.
  VORN_TRY(check_indices(a.span(), chunk.n_atoms));
  return check_indices(b.span(), chunk.n_atoms);
}

}  // namespace

// ---- MindistPlan ---------------------------------------------------------------

ZStatus MindistPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  // pair_state checks again and, on a GPU, uploads again, so a repeated init replaces the device
  // state.
  gpu = VORN_TRY(pair_state(sel_a, sel_b, system, device));
  return {};
}

ZStatus MindistPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  // With an empty selection there is no pair, so 0 is written for each frame.
  if (sel_a.empty() || sel_b.empty()) {
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto v = VORN_TRY(
        device.cuda_context()->mindist_pairs(coords, chunk.n_atoms, chunk.n_frames, gpu->sel_a, gpu->sel_b, boxes));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  VORN_TRY(check_chunk(sel_a, sel_b, chunk));
  const bool periodic = pbc == Pbc::Orthorhombic;
  const auto a = sel_a.span(), b = sel_b.span();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Edges edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    // An upper bound from a few atoms of sel_a against all of sel_b: the
    // pairs within it hold the minimum, so one search within it finds it.
    double bound = kInf;
    // The sample is about 16 evenly spaced atoms of sel_a: with 100 atoms the step is 6, so k = 0,
    // 6, ..., 96 gives 17 atoms against every atom of sel_b; below 32 atoms the step is 1 and
    // every atom is sampled.
    const std::size_t step = std::max<std::size_t>(1, a.size() / 16);
    for (std::size_t k = 0; k < a.size(); k += step)
      for (const uint32_t j : b) {
        const double d = imaged_distance(pos[a[k]], pos[j], edges, periodic);
        if (d < bound) bound = d;
      }
    double best = bound;
    // The bound is itself a real distance, so best never exceeds it, and a bound of 0 cannot be
    // beaten, so the search is skipped.
    if (bound > 0.0) {
      // sel_a is the query and sel_b the candidates, so k indexes a and each e in near indexes b.
      search.prepare(pos, a, b, search_cell(chunk, f, pbc), PairQuery{bound, false, kScalarPairCost, true});
      search.for_each_near([&](std::size_t k, std::span<const uint32_t> near) {
        const auto& p = pos[a[k]];
        for (const uint32_t e : near) {
          const double d = imaged_distance(p, pos[b[e]], edges, periodic);
          if (d < best) best = d;
        }
      });
    }
    // A minimum that is not finite is written as 0.
    results.push_back(std::isfinite(best) ? static_cast<float>(best) : 0.0f);
  }
  return {};
}

ZResult<PlanOutput> MindistPlan::finalize() { return PlanOutput::take_series(results); }

// ---- HausdorffPlan -------------------------------------------------------------

ZStatus HausdorffPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  gpu = VORN_TRY(pair_state(sel_a, sel_b, system, device));
  return {};
}

ZStatus HausdorffPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (sel_a.empty() || sel_b.empty()) {
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return {};
  }
  const bool periodic = pbc == Pbc::Orthorhombic;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    std::vector<float> v;
    // With imaging on, the device takes the two per-frame matrix sets from utils::chunk_cell_mats;
    // with it off, the box rows are built without imaging.
    if (periodic) {
      const auto mats = VORN_TRY(utils::chunk_cell_mats(chunk));
      v = VORN_TRY(ctx.hausdorff_pairs_triclinic(coords, chunk.n_atoms, chunk.n_frames, gpu->sel_a, gpu->sel_b,
                                                 as_float4(mats.first), as_float4(mats.second)));
    } else {
      const auto boxes = VORN_TRY(device_boxes(chunk, Pbc::None));
      v = VORN_TRY(ctx.hausdorff_pairs(coords, chunk.n_atoms, chunk.n_frames, gpu->sel_a, gpu->sel_b, boxes));
    }
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  VORN_TRY(check_chunk(sel_a, sel_b, chunk));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // A default FrameImage serves the non-periodic case; with imaging on it is rebuilt from each
    // frame's box.
    FrameImage cell;
    if (periodic) {
      // The result is discarded; the call is made for its error, which ends the chunk before
      // FrameImage is built.
      VORN_TRY(zodi_core::pbc_utils::cell_and_inv_from_box(chunk.frame_box(f)));
      cell = VORN_TRY(FrameImage::of(chunk.frame_box(f)));
    }
    const auto pos = chunk.frame_coords(f);
    const auto box = periodic ? chunk.frame_box(f) : zodi_core::CellBox::None();
    // Atoms that are not finite are absent: the distance between the finite
    // atoms of both, 0 where either has none (as for an empty selection).
    nearest.prepare(pos, sel_b.span(), box);
    // nearest is reused: first filled with sel_b and searched from sel_a, then refilled with sel_a
    // for the reverse direction, so each prepare must stay paired with its directed_hausdorff
    // call.
    if (nearest.empty()) {
      results.push_back(0.0f);
      continue;
    }
    // h starts at 0, so this first direction returns the plain directed distance.
    const double ab = directed_hausdorff(pos, sel_a.span(), nearest, cell, 0.0);
    nearest.prepare(pos, sel_a.span(), box);
    if (nearest.empty()) {
      results.push_back(0.0f);
      continue;
    }
    // max(h(A, B), h(B, A)): the second direction starts from the first.
    results.push_back(static_cast<float>(directed_hausdorff(pos, sel_b.span(), nearest, cell, ab)));
  }
  return {};
}

ZResult<PlanOutput> HausdorffPlan::finalize() { return PlanOutput::take_series(results); }

// ---- ClosestAtomPlan -----------------------------------------------------------

ZStatus ClosestAtomPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  // The single selection is uploaded without weights.
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
  return {};
}

ZStatus ClosestAtomPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (selection.empty()) {
    // -1 marks that there is no atom for each frame, since no atom number is negative.
    results.insert(results.end(), chunk.n_frames, -1.0f);
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    // The point is narrowed to float for the device, while the host path keeps it in double.
    const std::array<float, 3> p{static_cast<float>(point[0]), static_cast<float>(point[1]),
                                 static_cast<float>(point[2])};
    const auto v =
        VORN_TRY(device.cuda_context()->closest_atom(coords, chunk.n_atoms, chunk.n_frames, *gpu, p, boxes));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  const auto sel = selection.span();
  VORN_TRY(check_indices(sel, chunk.n_atoms));
  const bool periodic = pbc == Pbc::Orthorhombic;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Edges edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    double best = kInf;
    // Starting from the first atom means a frame whose distances are all NaN still reports an
    // atom, and the strict < keeps the earliest atom on ties.
    uint32_t best_atom = sel.front();
    for (const uint32_t i : sel) {
      const auto& q = pos[i];
      // The float coordinates are widened before the point is subtracted, so the difference is
      // taken in double.
      double d[3] = {static_cast<double>(q[0]) - point[0], static_cast<double>(q[1]) - point[1],
                     static_cast<double>(q[2]) - point[2]};
      if (periodic)
        for (int k = 0; k < 3; ++k) d[k] = min_image(d[k], edges[k]);
      const double r = norm3(d);
      if (r < best) {
        best = r;
        best_atom = i;
      }
    }
    // The atom's number, not its distance, is written, stored as a float.
    results.push_back(static_cast<float>(best_atom));
  }
  return {};
}

ZResult<PlanOutput> ClosestAtomPlan::finalize() { return PlanOutput::take_series(results); }

// ---- SearchNeighborsPlan -------------------------------------------------------

ZStatus SearchNeighborsPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  gpu = VORN_TRY(pair_state(target, probe, system, device));
  return {};
}

ZStatus SearchNeighborsPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (target.empty() || probe.empty()) {
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto counts = VORN_TRY(device.cuda_context()->search_neighbors(
        coords, chunk.n_atoms, chunk.n_frames, static_cast<float>(cutoff), gpu->sel_a, gpu->sel_b, boxes));
    for (const uint32_t c : counts) results.push_back(static_cast<float>(c));
    return {};
  }
  VORN_TRY(check_chunk(target, probe, chunk));
  const bool periodic = pbc == Pbc::Orthorhombic;
  const auto t = target.span(), p = probe.span();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Edges edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    std::size_t count = 0;
    // Probes are the query and targets the candidates, so k indexes probe and e indexes target;
    // each probe counts at most once however many targets are near.
    search.prepare(pos, p, t, search_cell(chunk, f, pbc), PairQuery{cutoff, false, kScalarPairCost, true});
    search.for_each_near([&](std::size_t k, std::span<const uint32_t> near) {
      // The nearest target among the candidates, or any one within the
      // cutoff: either decides whether the probe atom counts.
      double best = kInf;
      for (const uint32_t e : near) {
        const double d = imaged_distance(pos[t[e]], pos[p[k]], edges, periodic);
        if (d < best) best = d;
        // Only whether some target lies within the cutoff matters, so the scan stops at the first
        // one.
        if (best <= cutoff) break;
      }
      if (best <= cutoff) ++count;
    });
    results.push_back(static_cast<float>(count));
  }
  return {};
}

ZResult<PlanOutput> SearchNeighborsPlan::finalize() { return PlanOutput::take_series(results); }

}  // namespace zodi_engine::plans::geometry::neighbors
