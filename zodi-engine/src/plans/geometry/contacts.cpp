/*
 * Measures, per frame, the fraction of a reference structure's contacts between two selections
 * that are still within the cutoff. build_reference finds the reference pairs once, either from
 * the topology positions in init or from frame 0 of the first non-empty chunk. upload_pairs then
 * copies them to the CUDA device when there is one. process_chunk counts the surviving pairs on
 * the device or on the host and divides by the pair count, and finalize hands over the series.
 * has_reference keeps the frame-0 reference from being rebuilt on later chunks.
 */
#include "zodi-engine/src/plans/geometry/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::contacts {

using distance::frame_edges;
using distance::imaged_distance;
using utils::check_indices;
using zodi_core::ZodiError;

namespace {
using Edges = std::array<double, 3>;
}  // namespace

// ---- NativeContactsPlan --------------------------------------------------------

void NativeContactsPlan::build_reference(std::span<const Pos4> ref, std::optional<std::array<double, 3>> edges) {
  pairs.clear();
  // The reference counts as built even when a selection is empty, so later chunks never retry;
  // with no pairs, every frame then scores 0.
  has_reference = true;
  if (sel_a.empty() || sel_b.empty()) return;
  // Zero edges never reach an imaged distance: init refuses imaging with a topology reference, and
  // the frame-0 path always passes edges when imaging is on.
  const Edges e = edges.value_or(Edges{0.0, 0.0, 0.0});
  const bool periodic = pbc == Pbc::Orthorhombic;
  auto native = [&](uint32_t i, uint32_t j) { return imaged_distance(ref[i], ref[j], e, periodic) <= cutoff; };
  const auto a = sel_a.span(), b = sel_b.span();
  // The search offers every pair within the cutoff; the native ones are
  // then listed in the order of testing every candidate pair in turn.
  const zodi_core::CellBox cell =
      periodic && edges ? zodi_core::CellBox::Orthorhombic(static_cast<float>(e[0]), static_cast<float>(e[1]),
                                                            static_cast<float>(e[2]))
                        : zodi_core::CellBox::None();
  std::vector<std::pair<uint32_t, uint32_t>> found;  // positions in a, then in b (or a)
  search.prepare(ref, a, b, cell, zodi_core::neighbors::PairQuery{cutoff, same_selection, zodi_core::neighbors::kScalarPairCost, true});
  search.for_each_near([&](std::size_t k, std::span<const uint32_t> near) {
    const uint32_t pk = static_cast<uint32_t>(k);
    for (const uint32_t l : near) {
      // When both selections share one index list, positions in b are positions in a; ordering
      // each pair as (lower, higher) gives an unordered pair a single key.
      if (same_selection) {
        const uint32_t lo = std::min(pk, l), hi = std::max(pk, l);
        if (native(a[lo], a[hi])) found.emplace_back(lo, hi);
      } else if (b[l] != a[k] && native(a[k], b[l])) {
        found.emplace_back(pk, l);
      }
    }
  });
  // Sorting by (position in a, position in b) makes the pair order independent of the order in
  // which the search visits candidates.
  std::sort(found.begin(), found.end());
  pairs.reserve(found.size());
  for (const auto& [k, l] : found) pairs.emplace_back(a[k], same_selection ? a[l] : b[l]);
}

ZStatus NativeContactsPlan::upload_pairs(const Device& device) {
  const auto* ctx = device.cuda_context();
  // Without a CUDA context, only the host path runs and the device copy is not touched.
  if (ctx == nullptr) return {};
  gpu.reset();
  if (pairs.empty()) return {};
  std::vector<uint32_t> flat;
  flat.reserve(2 * pairs.size());
  // Flattened as i0, j0, i1, j1, and so on, for the device pair list.
  for (const auto& [i, j] : pairs) flat.insert(flat.end(), {i, j});
  gpu = VORN_TRY(ctx->pairs(flat));
  return {};
}

ZStatus NativeContactsPlan::init(const System& system, const Device& device) {
  results.clear();
  pairs.clear();
  has_reference = false;
  same_selection = sel_a.shares_indices_with(sel_b);
  gpu.reset();
  if (!reference_is_frame0) {
    if (pbc == Pbc::Orthorhombic)
      return vorn_support::Err(ZodiError::Mismatch("native_contacts with topology reference does not support PBC"));
    if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
  }
  VORN_TRY(check_indices(sel_a.span(), system.n_atoms()));
  VORN_TRY(check_indices(sel_b.span(), system.n_atoms()));
  // In frame-0 mode, the reference waits for the first chunk's coordinates.
  if (reference_is_frame0) return {};
  const auto& p0 = *system.positions0;
  // positions0 may hold a different atom count than the system, so the indices are checked against
  // it as well.
  VORN_TRY(check_indices(sel_a.span(), p0.size()));
  VORN_TRY(check_indices(sel_b.span(), p0.size()));
  build_reference(p0, std::nullopt);
  return upload_pairs(device);
}

ZStatus NativeContactsPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  VORN_TRY(check_indices(sel_a.span(), chunk.n_atoms));
  VORN_TRY(check_indices(sel_b.span(), chunk.n_atoms));
  if (!has_reference && reference_is_frame0) {
    // An empty chunk leaves the reference unbuilt, so frame 0 of the next chunk becomes the
    // reference.
    if (chunk.n_frames == 0) return {};
    std::optional<Edges> edges;
    if (pbc == Pbc::Orthorhombic) edges = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(0)));
    build_reference(chunk.frame_coords(0), edges);
    VORN_TRY(upload_pairs(device));
  }
  if (pairs.empty()) {
    // No native pairs gives 0 per frame instead of a division by zero.
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(distance::device_boxes(chunk, pbc));
    const auto counts =
        VORN_TRY(ctx.native_contacts_counts(coords, chunk.n_atoms, chunk.n_frames, static_cast<float>(cutoff), *gpu, boxes));
    const float n = static_cast<float>(pairs.size());
    // One count per frame; for example, 30 of 40 native pairs still within the cutoff gives 0.75.
    for (const uint32_t c : counts) results.push_back(static_cast<float>(c) / n);
    return {};
  }
  const bool periodic = pbc == Pbc::Orthorhombic;
  const double n = static_cast<double>(pairs.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Edges edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    std::size_t count = 0;
    for (const auto& [i, j] : pairs)
      if (imaged_distance(pos[i], pos[j], edges, periodic) <= cutoff) ++count;
    results.push_back(static_cast<float>(static_cast<double>(count) / n));
  }
  return {};
}

ZResult<PlanOutput> NativeContactsPlan::finalize() {
  PlanOutput::Series s{std::move(results)};
  // The moved-from vector is reset so that it is known to be empty.
  results = {};
  return PlanOutput(std::move(s));
}

}  // namespace zodi_engine::plans::geometry::contacts
