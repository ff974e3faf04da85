/*
 * Fills the bond-length and bond-angle histograms chunk by chunk, on a CUDA device when init found
 * a device context and on the CPU otherwise. init builds the chains and fails when there is
 * nothing to count. It also resets counts and centres and keeps the index list both as atom
 * indices and as positions in the selection. With a device context it uploads the chain layout and
 * clears reads_selected_atoms, after which preferred_selection gives no selection. finalize moves
 * the centres and counts out.
 */
#include "zodi-engine/src/plans/polymer/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::polymer {

using zodi_core::ZodiError;
using zodi_core::frame::Vec4f;

namespace {

// Single-precision pi, also the radian upper limit of the angle histogram.
constexpr float kPiF = 3.1415927f;
constexpr float kDegPerRad = 57.29578f;

// q truncated to an unsigned bin index: NaN and negatives give 0, values
// beyond the range the largest index.
std::size_t truncate_bin(float q) {
  if (!(q > 0.0f)) return 0;
  if (q >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(q);
}

template <class T>
ZStatus check_extent(const std::vector<T>& list, std::size_t n_atoms) {
  for (const T i : list)
    if (static_cast<std::size_t>(i) >= n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " + std::to_string(n_atoms) +
                                                   " atoms"));
  return {};
}

// Adds one chunk's device histogram to `counts`.
template <class Launch>
ZStatus device_histogram(const zodi_gpu::cuda::GpuContext& ctx, std::size_t bins, std::vector<uint64_t>& counts,
                         Launch&& launch) {
  // The device counts are reset before the kernel runs, so what is read back is this chunk's
  // counts alone. They are added onto the host totals, over the shorter of the two lengths.
  auto dev = VORN_TRY(ctx.alloc_counts(bins));
  VORN_TRY(ctx.reset_counts(dev));
  VORN_TRY(launch(dev));
  const auto host = VORN_TRY(ctx.read_counts(dev));
  for (std::size_t i = 0; i < counts.size() && i < host.size(); ++i) counts[i] += host[i];
  return {};
}

}  // namespace

namespace bond_length {

BondLengthDistributionPlan::BondLengthDistributionPlan(Selection sel, std::size_t n_bins, float rmax)
    : selection(std::move(sel)), bins(std::max<std::size_t>(n_bins, 1)), r_max(rmax) {
  // Counts and centres are built here as well, so a plan finalized without init yields zeroed bins
  // rather than empty vectors.
  counts.assign(bins, 0);
  centers = common::histogram_centers(bins, r_max);
}

std::optional<std::vector<uint32_t>> BondLengthDistributionPlan::preferred_selection() const {
  // While the flag is set, the selection's own atoms are asked for; once init has found a device
  // context, no preference is given.
  if (!reads_selected_atoms) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

ZStatus BondLengthDistributionPlan::init(const System& system, const Device& device) {
  // The flag is set again first, so an init without a device context returns to the CPU path even
  // after an earlier init that had one.
  reads_selected_atoms = true;
  auto built = VORN_TRY(common::PolymerChains::from_selection(system, selection));
  if (built.bond_pairs.empty()) return vorn_support::Err(ZodiError::Mismatch("no bonds in selection"));
  counts.assign(bins, 0);
  centers = common::histogram_centers(bins, r_max);
  const common::PositionMap map(selection.span());
  auto local = VORN_TRY(map.map(built.bond_pairs, "bond_length"));
  std::vector<std::size_t> global(built.bond_pairs.begin(), built.bond_pairs.end());
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    reads_selected_atoms = false;
    gpu = VORN_TRY(ctx->polymer_data(built.chain_offsets, built.chain_indices,
                                     std::span<const uint32_t>(built.bond_pairs), std::nullopt));
  }
  chains = std::move(built);
  local_pairs = std::move(local);
  global_pairs = std::move(global);
  return {};
}

ZStatus BondLengthDistributionPlan::process_chunk(const FrameChunk& chunk, const System& system,
                                                  const Device& device) {
  (void)system;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    return device_histogram(ctx, bins, counts, [&](zodi_gpu::cuda::GpuCounts& dev) {
      return ctx.polymer_bond_hist(coords, chunk.n_atoms, chunk.n_frames, r_max, *gpu, bins, dev);
    });
  }
  // A chunk whose atom count equals the selection size is read as holding the selected atoms in
  // selection order, so positions index it; otherwise atom indices are used.
  const bool local = reads_selected_atoms && chunk.n_atoms == selection.size();
  const auto& list = local ? local_pairs : global_pairs;
  VORN_TRY(check_extent(list, chunk.n_atoms));
  const float w = r_max / static_cast<float>(bins);
  // Rounded down to an even count, so the pair loop never reads past the last full pair.
  const std::size_t n = list.size() / 2 * 2;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < n; k += 2) {
      const Vec4f& a = base[list[k]];
      const Vec4f& b = base[list[k + 1]];
      const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
      const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Distances are plain Euclidean with no periodic image; r at or beyond r_max, and NaN, are
      // skipped.
      if (!(r < r_max)) continue;
      // Example: r_max 5 with 10 bins gives width 0.5, and r 1.26 gives 2.52, so bin 2. The bin <
      // bins check covers a quotient that rounding lifts to bins when r is just below r_max.
      const std::size_t bin = truncate_bin(r / w);
      if (bin < bins) ++counts[bin];
    }
  }
  return {};
}

ZResult<PlanOutput> BondLengthDistributionPlan::finalize() {
  // Both vectors are moved out and left empty, so a second finalize returns an empty histogram.
  return PlanOutput(PlanOutput::Histogram{std::exchange(centers, {}), std::exchange(counts, {})});
}

}  // namespace bond_length

namespace bond_angle {

BondAngleDistributionPlan::BondAngleDistributionPlan(Selection sel, std::size_t n_bins, bool deg)
    : selection(std::move(sel)), bins(std::max<std::size_t>(n_bins, 1)), range_max(deg ? 180.0f : kPiF),
      degrees(deg) {
  counts.assign(bins, 0);
  centers = common::histogram_centers(bins, range_max);
}

std::optional<std::vector<uint32_t>> BondAngleDistributionPlan::preferred_selection() const {
  if (!reads_selected_atoms) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

ZStatus BondAngleDistributionPlan::init(const System& system, const Device& device) {
  reads_selected_atoms = true;
  auto built = VORN_TRY(common::PolymerChains::from_selection(system, selection));
  if (built.angle_triplets.empty()) return vorn_support::Err(ZodiError::Mismatch("no angles in selection"));
  counts.assign(bins, 0);
  centers = common::histogram_centers(bins, range_max);
  const common::PositionMap map(selection.span());
  const auto mapped = VORN_TRY(map.map(built.angle_triplets, "bond_angle"));
  std::vector<uint32_t> local(mapped.begin(), mapped.end());
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    reads_selected_atoms = false;
    gpu = VORN_TRY(ctx->polymer_data(built.chain_offsets, built.chain_indices, std::nullopt,
                                     std::span<const uint32_t>(built.angle_triplets)));
  }
  chains = std::move(built);
  local_triplets = std::move(local);
  return {};
}

ZStatus BondAngleDistributionPlan::process_chunk(const FrameChunk& chunk, const System& system,
                                                 const Device& device) {
  (void)system;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    return device_histogram(ctx, bins, counts, [&](zodi_gpu::cuda::GpuCounts& dev) {
      return ctx.polymer_angle_hist(coords, chunk.n_atoms, chunk.n_frames, range_max, *gpu, bins, degrees, dev);
    });
  }
  // Before init has built the chains, a chunk is passed over without counting.
  if (!chains) return {};
  const bool local = reads_selected_atoms && chunk.n_atoms == selection.size();
  const auto& list = local ? local_triplets : chains->angle_triplets;
  VORN_TRY(check_extent(list, chunk.n_atoms));
  const float w = range_max / static_cast<float>(bins);
  const std::size_t n = list.size() / 3 * 3;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < n; k += 3) {
      const Vec4f& a = base[list[k]];
      const Vec4f& v = base[list[k + 1]];
      const Vec4f& c = base[list[k + 2]];
      const float px = a[0] - v[0], py = a[1] - v[1], pz = a[2] - v[2];
      const float qx = c[0] - v[0], qy = c[1] - v[1], qz = c[2] - v[2];
      const float pp = px * px + py * py + pz * pz;
      const float qq = qx * qx + qy * qy + qz * qz;
      // A zero-length arm has no direction, so that angle is left out.
      if (pp == 0.0f || qq == 0.0f) continue;
      // Rounding can push the quotient slightly past -1 or 1, where acos would return NaN; the
      // clamp keeps straight and folded angles defined.
      const float cs = std::clamp((px * qx + py * qy + pz * qz) / (std::sqrt(pp) * std::sqrt(qq)), -1.0f, 1.0f);
      float theta = std::acos(cs);
      if (degrees) theta *= kDegPerRad;
      // The upper limit and NaN are excluded.
      if (!(theta < range_max)) continue;
      // Example: degrees with 18 bins gives width 10, and 109.5 degrees falls in bin 10.
      const std::size_t bin = truncate_bin(theta / w);
      if (bin < bins) ++counts[bin];
    }
  }
  return {};
}

ZResult<PlanOutput> BondAngleDistributionPlan::finalize() {
  return PlanOutput(PlanOutput::Histogram{std::exchange(centers, {}), std::exchange(counts, {})});
}

}  // namespace bond_angle

}  // namespace zodi_engine::plans::polymer
