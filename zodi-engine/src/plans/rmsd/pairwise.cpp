/*
 * Implements a per-frame distance RMSD and an all-frames comparison matrix. Both build on
 * pair_distances_into, which lists the n(n-1)/2 distances within the selection in a fixed pair
 * order, minimum-imaged in an orthorhombic box when asked. DistanceRmsdPlan compares each frame's
 * list with a reference list taken from topology coordinates in init or from the first frame seen.
 * PairwiseRmsdPlan stores every frame's selected coordinates, with boxes kept parallel to them,
 * while chunks arrive, and fills the symmetric matrix in finalize.
 */
#include "zodi-engine/src/plans/rmsd/pairwise.hpp"

#include <algorithm>
#include <cmath>

#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-engine/src/plans/rmsd/rmsd.hpp"

namespace zodi_engine::plans::rmsd {

using geometry::utils::check_indices;
using zodi_core::ZodiError;

namespace {

// Applies the minimum image along one axis, e.g. d = 9 and l = 10 give 9 - round(0.9)·10 = -1; a
// non-positive length leaves d unchanged.
double image(double d, double l) { return l > 0.0 ? d - std::round(d / l) * l : d; }

// Only orthorhombic boxes can be imaged per axis, so any other box is an error.
ZResult<std::optional<std::array<double, 3>>> frame_lengths(const FrameChunk& chunk, std::size_t f) {
  const auto box = chunk.frame_box(f);
  if (!box.is_orthorhombic())
    return vorn_support::Err(ZodiError::Mismatch("orthorhombic box required for PBC"));
  const auto l = box.lengths();
  return std::optional<std::array<double, 3>>(std::array<double, 3>{l[0], l[1], l[2]});
}

// Pair distances into `out` (resized), without allocating when it has room.
void pair_distances_into(const std::array<float, 4>* base, std::span<const uint32_t> idx, bool pbc,
                         const std::optional<std::array<double, 3>>& box, std::vector<double>& out) {
  const std::size_t n = idx.size();
  out.clear();
  // Fewer than two points have no pairs, so out stays empty.
  if (n < 2) return;
  // For example, n = 4 gives 6 distances.
  out.reserve(n * (n - 1) / 2);
  // Imaging needs both the flag and a box; pbc without a box gives plain distances.
  const bool img = pbc && box.has_value();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& a = base[idx[i]];
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto& b = base[idx[j]];
      // Differences are taken in float, then widened to double.
      double d[3] = {static_cast<double>(a[0] - b[0]), static_cast<double>(a[1] - b[1]),
                     static_cast<double>(a[2] - b[2])};
      if (img)
        for (int k = 0; k < 3; ++k) d[k] = image(d[k], (*box)[k]);
      out.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
  }
}

}  // namespace

std::vector<double> pair_distances(std::span<const std::array<float, 4>> coordinates,
                                   std::span<const uint32_t> indices, bool pbc,
                                   const std::optional<std::array<double, 3>>& box) {
  std::vector<double> out;
  // Any index outside the coordinates returns an empty result instead of an error.
  for (const uint32_t i : indices)
    if (i >= coordinates.size()) return out;
  pair_distances_into(coordinates.data(), indices, pbc, box, out);
  return out;
}

ZStatus DistanceRmsdPlan::init(const System& system, const Device& device) {
  (void)device;
  results.clear();
  reference_distances.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  // A frame-0 reference is built from the first frame in process_chunk.
  if (reference_is_frame0) return {};
  // Topology coordinates come with no box here, so PBC is refused.
  if (pbc)
    return vorn_support::Err(ZodiError::Mismatch("distance_rmsd with topology reference does not support PBC"));
  if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
  VORN_TRY(check_indices(selection.span(), system.positions0->size()));
  std::vector<double> ref;
  pair_distances_into(system.positions0->data(), selection.span(), false, std::nullopt, ref);
  reference_distances = std::move(ref);
  return {};
}

ZStatus DistanceRmsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // On the first chunk with frames, its frame 0 becomes the reference, so that frame's own value
  // below is 0.
  if (reference_is_frame0 && !reference_distances) {
    // An empty chunk leaves the reference for the next chunk.
    if (chunk.n_frames == 0) return {};
    std::optional<std::array<double, 3>> box;
    if (pbc) box = VORN_TRY(frame_lengths(chunk, 0));
    std::vector<double> ref;
    pair_distances_into(chunk.coords.data(), idx, pbc, box, ref);
    reference_distances = std::move(ref);
  }
  if (!reference_distances) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  const std::vector<double>& r = *reference_distances;
  const std::size_t m = r.size();
  results.reserve(results.size() + chunk.n_frames);
  // With fewer than two selected atoms there are no distances, and every frame scores 0.
  if (m == 0) {
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::optional<std::array<double, 3>> box;
    if (pbc) box = VORN_TRY(frame_lengths(chunk, f));
    // scratch_ is reused across frames, so it stops reallocating once it has grown to m entries.
    pair_distances_into(chunk.coords.data() + f * chunk.n_atoms, idx, pbc, box, scratch_);
    double acc = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const double d = scratch_[k] - r[k];
      acc += d * d;
    }
    // Takes the square root of the mean squared distance difference; scratch_ uses the same pair
    // order as r.
    results.push_back(static_cast<float>(std::sqrt(acc / static_cast<double>(m))));
  }
  return {};
}

ZResult<PlanOutput> DistanceRmsdPlan::finalize() {
  return PlanOutput::take_series(results);
}

ZStatus PairwiseRmsdPlan::init(const System& system, const Device& device) {
  // Compacted chunks are requested only on CPU devices; on other devices whole frames arrive
  // through process_chunk.
  selected_input = device.is_cpu();
  frames.clear();
  boxes.clear();
  return check_indices(selection.span(), system.n_atoms());
}

std::optional<std::vector<uint32_t>> PairwiseRmsdPlan::preferred_selection() const {
  if (!selected_input) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

// Adds one entry per stored frame, so boxes[a] pairs with frames[a]; only the DME measure with PBC
// keeps a real box.
ZStatus PairwiseRmsdPlan::keep_box(const FrameChunk& chunk, std::size_t f) {
  if (metric == PairwiseMetric::Dme && pbc) {
    boxes.push_back(VORN_TRY(frame_lengths(chunk, f)));
  } else {
    boxes.emplace_back(std::nullopt);
  }
  return {};
}

ZStatus PairwiseRmsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto* base = chunk.coords.data() + f * chunk.n_atoms;
    // Each frame's selected atoms are copied, so memory grows with frames × selection size.
    std::vector<std::array<float, 4>> kept;
    kept.reserve(idx.size());
    for (const uint32_t i : idx) kept.push_back(base[i]);
    VORN_TRY(keep_box(chunk, f));
    frames.push_back(std::move(kept));
  }
  return {};
}

ZStatus PairwiseRmsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                                 const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (!selected_input)
    return vorn_support::Err(
        ZodiError::Mismatch("pairwise_rmsd selected chunk received while selected IO is disabled"));
  const auto own = selection.span();
  // The compacted chunk must be exactly this selection, in the same order.
  if (sel.size() != own.size() || !std::equal(sel.begin(), sel.end(), own.begin()))
    return vorn_support::Err(
        ZodiError::Mismatch("pairwise_rmsd selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto* base = chunk.coords.data() + f * chunk.n_atoms;
    VORN_TRY(keep_box(chunk, f));
    // The chunk holds only the selected atoms, so the whole frame is kept.
    frames.emplace_back(base, base + chunk.n_atoms);
  }
  return {};
}

ZResult<PlanOutput> PairwiseRmsdPlan::finalize() {
  const std::size_t n = frames.size();
  PlanOutput::Matrix m;
  m.rows = n;
  m.cols = n;
  // With no frames the result is an empty 0 × 0 matrix.
  if (n == 0) return PlanOutput(std::move(m));
  // The n × n size is checked for overflow; the diagonal stays 0.
  const std::size_t total = VORN_TRY(geometry::utils::checked_mul(n, n));
  m.data.assign(total, 0.0f);
  // With fewer than two atoms the matrix stays all zeros.
  if (selection.size() < 2) return PlanOutput(std::move(m));

  std::vector<std::vector<double>> dists;
  // DME distances are computed once per frame rather than once per pair of frames.
  if (metric == PairwiseMetric::Dme) {
    dists.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
      // Stored frames are already compacted, so places 0..k-1 address them.
      std::vector<uint32_t> places(frames[a].size());
      for (std::size_t k = 0; k < places.size(); ++k) places[k] = static_cast<uint32_t>(k);
      pair_distances_into(frames[a].data(), places, pbc, boxes[a], dists[a]);
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      const std::size_t natoms = std::min(frames[a].size(), frames[b].size());
      float v = 0.0f;
      if (metric == PairwiseMetric::Dme) {
        // The mean divides by the first frame's distance count, while the sum runs over the
        // shortest of the three lists.
        const std::size_t mm = dists[0].size();
        double acc = 0.0;
        const std::size_t lim = std::min({mm, dists[a].size(), dists[b].size()});
        for (std::size_t k = 0; k < lim; ++k) {
          const double d = dists[a][k] - dists[b][k];
          acc += d * d;
        }
        v = mm == 0 ? 0.0f : static_cast<float>(std::sqrt(acc / static_cast<double>(mm)));
      } else if (natoms > 0) {
        // Rms superposes before measuring; NoFit compares the coordinates as stored.
        v = rmsd_points(frames[a], frames[b], metric == PairwiseMetric::Rms);
      }
      // Both mirror cells get the same value, so the matrix is symmetric.
      m.data[a * n + b] = v;
      m.data[b * n + a] = v;
    }
  }
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::rmsd
