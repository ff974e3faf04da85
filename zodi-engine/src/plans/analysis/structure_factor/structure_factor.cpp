#include "zodi-engine/src/plans/analysis/structure_factor/structure_factor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::structure_factor {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

namespace {

constexpr const char* kBoxError = "structure factor requires orthorhombic box for PBC";
// Histograms longer than this are refused rather than allocated.
constexpr std::size_t kMaxBins = std::size_t{1} << 26;
constexpr double kFourPi = 12.566370614359172;

ZResult<std::array<double, 3>> scaled_lengths(const FrameChunk& chunk, std::size_t f, double s) {
  const auto cell = chunk.frame_box(f);
  if (!cell.is_orthorhombic()) return zodi_core::Err(ZodiError::Mismatch(kBoxError));
  return std::array<double, 3>{static_cast<double>(cell.v[0]) * s, static_cast<double>(cell.v[1]) * s,
                               static_cast<double>(cell.v[2]) * s};
}

}  // namespace

ZStatus StructureFactorPlan::init(const System& system, const Device& device) {
  if (bins == 0 || q_bins == 0)
    return zodi_core::Err(ZodiError::InvalidSelection("structure factor requires bins and q_bins > 0"));
  if (bins > kMaxBins || q_bins > kMaxBins)
    return zodi_core::Err(ZodiError::Parse("structure factor of " + std::to_string(std::max(bins, q_bins)) +
                                           " bins is too large"));
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  pair_hist.assign(bins, 0);
  n_frames = 0;
  volume_sum = 0.0;
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    auto sel = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
    auto counts = VORN_TRY(ctx->alloc_counts(bins));
    VORN_TRY(ctx->reset_counts(counts));
    gpu = StructureFactorGpuState{*ctx, std::move(sel), std::move(counts)};
  }
  return {};
}

ZStatus StructureFactorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const double s = length_scale;
  const auto sel = selection.span();
  if (gpu) {
    std::vector<float> box_l;
    if (pbc) {
      for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto l = VORN_TRY(scaled_lengths(chunk, f, s));
        for (const double x : l) box_l.push_back(static_cast<float>(x));
        volume_sum += l[2] * (l[0] * l[1]);
      }
    }
    n_frames += chunk.n_frames;
    if (chunk.n_frames == 0) return {};
    std::vector<std::array<float, 4>> scaled(chunk.coords.size());
    const float sf = static_cast<float>(s);
    for (std::size_t k = 0; k < scaled.size(); ++k)
      scaled[k] = {chunk.coords[k][0] * sf, chunk.coords[k][1] * sf, chunk.coords[k][2] * sf, chunk.coords[k][3]};
    const auto coords = zodi_gpu::cuda::convert_coords(scaled);
    std::optional<std::span<const float>> lengths;
    if (pbc) lengths = std::span<const float>(box_l);
    return gpu->context.rdf_accum(coords, chunk.n_atoms, chunk.n_frames, static_cast<float>(r_max), gpu->selection,
                                  gpu->selection, bins, pbc, lengths, true, gpu->counts);
  }
  const double dr = r_max / static_cast<double>(bins);
  scaled_.resize(sel.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::array<double, 3> l{0.0, 0.0, 0.0};
    if (pbc) {
      l = VORN_TRY(scaled_lengths(chunk, f, s));
      volume_sum += l[2] * (l[0] * l[1]);
    }
    const auto pos = chunk.frame_coords(f);
    // Each unordered pair once, counted twice: the differences of (a, b) and
    // (b, a) are negatives of each other, so their distances are equal.
    for (std::size_t a = 0; a < sel.size(); ++a) {
      const auto& pa = pos[sel[a]];
      for (std::size_t b = a + 1; b < sel.size(); ++b) {
        const auto& pb = pos[sel[b]];
        double d[3];
        for (int k = 0; k < 3; ++k) {
          const float diff = pb[k] - pa[k];
          d[k] = static_cast<double>(diff) * s;
          if (pbc) d[k] -= std::round(d[k] / l[k]) * l[k];
        }
        const double r = std::sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]));
        if (!(r < r_max)) continue;
        const std::size_t j = num::saturating_cast<std::size_t>(std::floor(r / dr));
        if (j < bins) pair_hist[j] += 2;
      }
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> StructureFactorPlan::finalize() {
  if (gpu) pair_hist = VORN_TRY(gpu->context.read_counts(gpu->counts));
  pair_hist.resize(bins, 0);
  const double frames = static_cast<double>(std::max<uint64_t>(n_frames, 1));
  const double n = static_cast<double>(selection.size());
  double volume = 1.0;
  if (pbc) {
    if (volume_sum == 0.0) return zodi_core::Err(ZodiError::Mismatch("structure factor requires box volume"));
    volume = volume_sum / frames;
  }
  const double rho = volume > 0.0 ? n / volume : 0.0;
  const double dr = r_max / static_cast<double>(bins);
  executor::StructureFactorOutput out;
  out.r.resize(bins);
  out.g_r.resize(bins);
  std::vector<double> rj(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    const double lo = static_cast<double>(j) * dr, hi = static_cast<double>(j + 1) * dr;
    rj[j] = (static_cast<double>(j) + 0.5) * dr;
    const double shell = kFourPi / 3.0 * (hi * hi * hi - lo * lo * lo);
    const double norm = shell > 0.0 ? rho * shell * n : 1.0;
    out.r[j] = static_cast<float>(rj[j]);
    out.g_r[j] = static_cast<float>(static_cast<double>(pair_hist[j]) / (norm * frames));
  }
  const double dq = q_bins >= 2 ? q_max / static_cast<double>(q_bins - 1) : 0.0;
  out.q.resize(q_bins);
  out.s_q.resize(q_bins);
  for (std::size_t k = 0; k < q_bins; ++k) {
    const double q = static_cast<double>(k) * dq;
    double sum = 0.0;
    for (std::size_t j = 0; j < bins; ++j) {
      const double g1 = static_cast<double>(out.g_r[j]) - 1.0;
      const double w = q != 0.0 ? std::sin(q * rj[j]) / (q * rj[j]) : 1.0;
      sum += w * g1 * rj[j] * rj[j] * dr;
    }
    out.q[k] = static_cast<float>(q);
    out.s_q[k] = static_cast<float>(1.0 + (kFourPi * rho) * sum);
  }
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::structure_factor
