/*
 * Collects velocity frames and their times as chunks arrive, and computes kinetic temperatures
 * only in finalize. init builds the atom groups from the selection and copies the masses; when the
 * device has a CUDA context it also uploads the groups, in offset/index form, and the masses, so
 * that finalize gets every group's kinetic energy from one device call. finalize checks the stored
 * frames against the system atom count and sums one half m v squared per group and frame. It turns
 * each sum into a temperature by equipartition and averages these per group type and over all
 * groups. init must run first, and it discards any earlier run's state.
 */
#include "zodi-engine/src/plans/analysis/equipartition/equipartition.hpp"

#include <algorithm>

namespace zodi_engine::plans::analysis::equipartition {

using zodi_core::ZodiError;

ZStatus EquipartitionPlan::init(const System& system, const Device& device) {
  // Clearing every buffer lets a second run start from nothing instead of appending to the first
  // run's frames.
  velocities_.clear();
  times_.clear();
  groups_.reset();
  gpu_.reset();
  n_atoms_ = system.n_atoms();

  grouping::GroupSpec spec{selection, group_types, group_by};
  groups_ = VORN_TRY(spec.build(system));
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());

  // Without a CUDA context gpu_ stays empty and finalize takes the host loop.
  if (const auto* ctx = device.cuda_context()) {
    auto [offsets, indices, max_len] = grouping::groups_to_csr(groups_->groups);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    auto m = VORN_TRY(ctx->upload_f32(system.atoms.mass));
    gpu_.emplace(EquipartitionGpuState{*ctx, std::move(g), std::move(m)});
  }
  return {};
}

ZStatus EquipartitionPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // The coordinate slots hold velocities here; frames are appended whole, so frame f starts at f
  // times the chunk's atom count.
  velocities_.insert(velocities_.end(), chunk.coords.begin(), chunk.coords.end());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t = chunk.frame_time(f);
    // A frame without a time gets its position among all stored frames: the third frame stored,
    // lacking a time, gets 2.0.
    times_.push_back(t ? static_cast<double>(*t) : static_cast<double>(times_.size()));
  }
  return {};
}

ZResult<PlanOutput> EquipartitionPlan::finalize() {
  if (!groups_) return vorn_support::Err(ZodiError::Mismatch("groups not initialized"));
  const std::size_t n_frames = times_.size();
  // With no frames the result is an empty series of zero rows and zero columns.
  if (n_frames == 0) return PlanOutput(PlanOutput::TimeSeries{{}, {}, 0, 0});

  const auto& groups = groups_->groups;
  const std::size_t ng = groups.size();
  // Frames of another atom count than the system's cannot be read safely.
  if (n_atoms_ == 0 || velocities_.size() != n_frames * n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("velocity frames do not match the system atom count"));
  // This check guards the unchecked indexing of velocities and masses in both paths below.
  for (const auto& g : groups)
    for (const std::size_t i : g)
      if (i >= n_atoms_ || i >= masses_.size())
        return vorn_support::Err(ZodiError::Mismatch("group atom index out of range"));

  // Both scales multiply every velocity component, so each kinetic energy scales by s squared.
  const double s = velocity_scale * length_scale;
  std::vector<double> ke(n_frames * ng, 0.0);  // joules, frame-major
  if (gpu_) {
    const auto v = zodi_gpu::cuda::convert_coords(velocities_);
    const auto out = VORN_TRY(
        gpu_->ctx.group_ke(v, n_atoms_, n_frames, gpu_->groups, gpu_->masses, static_cast<float>(s)));
    if (out.size() < n_frames * ng)
      return vorn_support::Err(ZodiError::Mismatch("group kinetic energies incomplete"));
    // The device sums are multiplied by kAtomicMassKg here, where the host path applies it to each
    // atom's mass.
    for (std::size_t k = 0; k < n_frames * ng; ++k) ke[k] = static_cast<double>(out[k]) * kAtomicMassKg;
  } else {
    for (std::size_t f = 0; f < n_frames; ++f) {
      const auto* fr = velocities_.data() + f * n_atoms_;
      for (std::size_t g = 0; g < ng; ++g) {
        double sum = 0.0;
        for (const std::size_t i : groups[g]) {
          const double vx = static_cast<double>(fr[i][0]) * s;
          const double vy = static_cast<double>(fr[i][1]) * s;
          const double vz = static_cast<double>(fr[i][2]) * s;
          sum += (masses_[i] * kAtomicMassKg * 0.5) * (vx * vx + vy * vy + vz * vz);
        }
        ke[f * ng + g] = sum;
      }
    }
  }

  const auto type_ids = groups_->type_ids();
  const auto type_counts = groups_->type_counts();
  const std::size_t nt = type_counts.size();
  const std::size_t cols = nt + 1;
  std::vector<double> inv_n(ng, 0.0);
  for (std::size_t g = 0; g < ng; ++g)
    if (!groups[g].empty()) inv_n[g] = 2.0 / (3.0 * static_cast<double>(groups[g].size()) * kBoltzmann);

  PlanOutput::TimeSeries ts;
  ts.rows = n_frames;
  ts.cols = cols;
  ts.time.resize(n_frames);
  ts.data.assign(n_frames * cols, 0.0f);
  std::vector<double> row(cols);
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t g = 0; g < ng; ++g) {
      const double t = ke[f * ng + g] * inv_n[g];
      const std::size_t ty = type_ids[g];
      // A type id at or beyond the type count adds only to the last, all-groups column.
      if (ty < nt) row[ty] += t;
      row[nt] += t;
    }
    for (std::size_t t = 0; t < nt; ++t)
      ts.data[f * cols + t] = static_cast<float>(row[t] / static_cast<double>(std::max<std::size_t>(1, type_counts[t])));
    // The overall mean divides by every group, empty ones included.
    ts.data[f * cols + nt] = static_cast<float>(row[nt] / static_cast<double>(std::max<std::size_t>(1, ng)));
    ts.time[f] = static_cast<float>(times_[f]);
  }
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::equipartition
