#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"

#include <cmath>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::hbond {

using geometry::utils::check_indices;
using zodi_core::ZodiError;

HbondPlan HbondPlan::with_hydrogens(Selection h, double angle_cutoff_deg) && {
  hydrogens = std::move(h);
  angle_cutoff = angle_cutoff_deg;
  return std::move(*this);
}

ZStatus HbondPlan::init(const System& system, const Device& device) {
  coords.clear();
  times.clear();
  n_atoms = system.n_atoms();
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  if (angle_mode && hydrogens->size() != donors.size())
    return vorn_support::Err(ZodiError::Mismatch("hydrogen selection must match donor selection length"));
  VORN_TRY(check_indices(donors.span(), n_atoms));
  VORN_TRY(check_indices(acceptors.span(), n_atoms));
  if (angle_mode) VORN_TRY(check_indices(hydrogens->span(), n_atoms));
  gpu.reset();
  if (const auto* ctx = device.cuda_context(); ctx != nullptr && device.is_cuda()) {
    auto d = VORN_TRY(ctx->selection(donors.span(), std::nullopt));
    auto a = VORN_TRY(ctx->selection(acceptors.span(), std::nullopt));
    std::optional<zodi_gpu::cuda::GpuSelection> h;
    if (angle_mode) h = VORN_TRY(ctx->selection(hydrogens->span(), std::nullopt));
    gpu = HbondGpuState{*ctx, std::move(d), std::move(a), std::move(h)};
  }
  return {};
}

ZStatus HbondPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const std::size_t n = chunk.n_frames * chunk.n_atoms;
  if (chunk.n_atoms != n_atoms || chunk.coords.size() < n)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  coords.insert(coords.end(), chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t = chunk.frame_time(f);
    times.push_back(t ? static_cast<double>(*t) : static_cast<double>(times.size()));
  }
  return {};
}

std::vector<uint32_t> HbondPlan::count_cpu() const {
  const std::size_t n_frames = times.size();
  std::vector<uint32_t> counts(n_frames, 0);
  const double d2 = dist_cutoff * dist_cutoff;
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  const double cos_limit = angle_mode ? std::cos(*angle_cutoff * 0.017453292519943295) : 0.0;
  const auto don = donors.span();
  const auto acc = acceptors.span();
  for (std::size_t f = 0; f < n_frames; ++f) {
    const auto* x = coords.data() + f * n_atoms;
    uint32_t count = 0;
    for (std::size_t l = 0; l < don.size(); ++l) {
      const uint32_t d = don[l];
      const double dx = x[d][0], dy = x[d][1], dz = x[d][2];
      double hx = 0, hy = 0, hz = 0, hd_len = 0;
      if (angle_mode) {
        const uint32_t h = hydrogens->span()[l];
        hx = x[h][0];
        hy = x[h][1];
        hz = x[h][2];
        const double ex = dx - hx, ey = dy - hy, ez = dz - hz;
        const double hd2 = ex * ex + ey * ey + ez * ez;
        if (hd2 == 0.0) continue;
        hd_len = std::sqrt(hd2);
      }
      for (const uint32_t a : acc) {
        if (a == d) continue;
        const double ax = x[a][0], ay = x[a][1], az = x[a][2];
        const double rx = ax - dx, ry = ay - dy, rz = az - dz;
        if (rx * rx + ry * ry + rz * rz > d2) continue;
        if (angle_mode) {
          const double px = ax - hx, py = ay - hy, pz = az - hz;
          const double ha2 = px * px + py * py + pz * pz;
          if (ha2 == 0.0) continue;
          const double c = (px * (dx - hx) + py * (dy - hy) + pz * (dz - hz)) / (std::sqrt(ha2) * hd_len);
          if (!(c >= cos_limit)) continue;
        }
        ++count;
      }
    }
    counts[f] = count;
  }
  return counts;
}

ZResult<PlanOutput> HbondPlan::finalize() {
  const std::size_t n_frames = times.size();
  PlanOutput::TimeSeries out;
  if (n_frames == 0) return PlanOutput(std::move(out));
  out.time.reserve(n_frames);
  for (const double t : times) out.time.push_back(static_cast<float>(t));
  out.data.assign(n_frames, 0.0f);
  out.rows = n_frames;
  out.cols = 1;
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  if (gpu) {
    const auto dev = zodi_gpu::cuda::convert_coords(coords);
    const float d2 = static_cast<float>(dist_cutoff * dist_cutoff);
    std::vector<uint32_t> counts;
    if (angle_mode) {
      if (!gpu->hydrogens)
        return vorn_support::Err(ZodiError::Mismatch("hydrogen selection missing on GPU"));
      const float c = static_cast<float>(std::cos(*angle_cutoff * 0.017453292519943295));
      counts = VORN_TRY(
          gpu->context.hbond_counts_angle(dev, n_atoms, n_frames, d2, c, gpu->donors, *gpu->hydrogens, gpu->acceptors));
    } else {
      counts = VORN_TRY(gpu->context.hbond_counts(dev, n_atoms, n_frames, d2, gpu->donors, gpu->acceptors));
    }
    for (std::size_t f = 0; f < n_frames && f < counts.size(); ++f) out.data[f] = static_cast<float>(counts[f]);
    return PlanOutput(std::move(out));
  }
  const auto counts = count_cpu();
  for (std::size_t f = 0; f < n_frames; ++f) out.data[f] = static_cast<float>(counts[f]);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::hbond
