/*
 * Computes, per frame, the mean unit dipole direction and the mean squared unit components, both
 * for each group type and for all groups together. init builds the groups and, whenever a CUDA
 * context exists, uploads the group layout and charges. process_chunk checks each chunk and
 * appends its coordinates and one time per frame. finalize computes every group dipole on GPU or
 * CPU and reduces the dipoles into a table with 6 * (types + 1) columns per frame.
 */
#include "zodi-engine/src/plans/analysis/dipole/dipole.hpp"

#include <cmath>

#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::dipole {

using zodi_core::ZodiError;

// Clears the stored frames and GPU state before checking charges, which must number one per atom.
ZStatus DipoleAlignmentPlan::init(const System& system, const Device& device) {
  coords_.clear();
  times_.clear();
  gpu_.reset();
  n_atoms_ = system.n_atoms();
  if (charges.size() != n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("charges length does not match atom count"));
  groups_.reset();
  grouping::GroupSpec spec{selection, group_types, group_by};
  groups_ = VORN_TRY(spec.build(system));
  if (const auto* ctx = device.cuda_context()) {
    auto [offsets, indices, max_len] = grouping::groups_to_csr(groups_->groups);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    std::vector<float> q(charges.begin(), charges.end());
    auto dq = VORN_TRY(ctx->upload_f32(q));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(dq)});
  }
  return {};
}

ZStatus DipoleAlignmentPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // An empty chunk is accepted and stores nothing.
  if (chunk.n_frames == 0) return {};
  if (chunk.n_atoms != n_atoms_ || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  // Only the first n_frames * n_atoms coordinates are copied, keeping the frame-major layout
  // finalize relies on.
  coords_.insert(coords_.end(), chunk.coords.begin(),
                 chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t = chunk.frame_time(f);
    // A frame without a time gets its running frame index.
    times_.push_back(t ? static_cast<double>(*t) : static_cast<double>(times_.size()));
  }
  return {};
}

ZResult<PlanOutput> DipoleAlignmentPlan::finalize() {
  if (!groups_) return vorn_support::Err(ZodiError::Mismatch("groups not initialized"));
  const std::size_t F = times_.size();
  // No frames gives an empty series with zero rows and columns.
  if (F == 0) return PlanOutput(PlanOutput::TimeSeries{{}, {}, 0, 0});
  const auto& groups = groups_->groups;
  const std::size_t ng = groups.size();
  const auto type_ids = groups_->type_ids();
  const auto type_counts = groups_->type_counts();
  const std::size_t nt = type_counts.size();
  // Slot nt holds all groups. For 2 types, w = 3 and cols = 18: the first 9 columns hold mean unit
  // components and the last 9 hold mean squared components.
  const std::size_t w = nt + 1;
  const std::size_t cols = 6 * w;

  // Dipoles of every frame and group, frame-major.
  std::vector<std::array<double, 3>> mu(F * ng, std::array<double, 3>{0, 0, 0});
  if (gpu_) {
    const auto coords = zodi_gpu::cuda::convert_coords(coords_);
    const auto d = VORN_TRY(gpu_->ctx.group_dipole(coords, n_atoms_, F, static_cast<float>(length_scale),
                                                   gpu_->groups, gpu_->charges));
    if (d.size() < F * ng) return vorn_support::Err(ZodiError::Mismatch("dipole result size mismatch"));
    for (std::size_t i = 0; i < F * ng; ++i)
      mu[i] = {static_cast<double>(d[i].x), static_cast<double>(d[i].y), static_cast<double>(d[i].z)};
  } else {
    for (std::size_t f = 0; f < F; ++f) {
      const auto* p = coords_.data() + f * n_atoms_;
      for (std::size_t g = 0; g < ng; ++g) {
        double s[3] = {0, 0, 0};
        for (const std::size_t a : groups[g])
          for (int k = 0; k < 3; ++k) s[k] += charges[a] * static_cast<double>(p[a][k]);
        // Plain scaled dipole, the sum of charge times raw coordinate, with no periodic imaging.
        for (int k = 0; k < 3; ++k) mu[f * ng + g][k] = length_scale * s[k];
      }
    }
  }

  PlanOutput::TimeSeries ts;
  ts.rows = F;
  ts.cols = cols;
  ts.time.resize(F);
  ts.data.resize(F * cols);
  // Each mean is over the groups of its type whose dipole is finite in the
  // frame (one with an atom not finite is absent from it); a type without
  // such a group has nothing to average, and its columns stay 0.
  std::vector<double> dir(3 * w), sq(3 * w), inv(w);
  std::vector<std::size_t> present(w);
  for (std::size_t f = 0; f < F; ++f) {
    std::fill(dir.begin(), dir.end(), 0.0);
    std::fill(sq.begin(), sq.end(), 0.0);
    std::fill(present.begin(), present.end(), 0);
    for (std::size_t g = 0; g < ng; ++g) {
      const auto& m = mu[f * ng + g];
      // A group with a non-finite dipole is left out of this frame's counts and sums.
      if (!(std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]))) continue;
      const double n2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
      std::array<double, 3> u{0, 0, 0};
      // A zero dipole has no direction; it adds a zero vector but still counts toward its slot's
      // mean.
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        u = {m[0] / n, m[1] / n, m[2] / n};
      }
      const std::size_t t = type_ids[g];
      // Each group adds to its own type slot and to the all-groups slot; a type id beyond nt skips
      // its own slot.
      for (const std::size_t e : {t, nt}) {
        if (e > nt) continue;
        ++present[e];
        for (int k = 0; k < 3; ++k) {
          dir[3 * e + k] += u[k];
          sq[3 * e + k] += u[k] * u[k];
        }
      }
    }
    // A slot with no present group gets factor 0, so its columns stay 0.
    for (std::size_t e = 0; e < w; ++e) inv[e] = present[e] > 0 ? 1.0 / static_cast<double>(present[e]) : 0.0;
    float* row = ts.data.data() + f * cols;
    for (std::size_t e = 0; e < w; ++e)
      for (int k = 0; k < 3; ++k) {
        // Column 3e+k holds the mean unit component, and column 3w+3e+k holds the mean of its
        // square.
        row[3 * e + k] = static_cast<float>(dir[3 * e + k] * inv[e]);
        row[3 * w + 3 * e + k] = static_cast<float>(sq[3 * e + k] * inv[e]);
      }
    ts.time[f] = static_cast<float>(times_[f]);
  }
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::dipole
