/*
 * Sets up the ion-pair plan for a run. It clears the previous run's state, splits the built groups
 * into cation, anion and other lists, checks atom indices, and sizes the per-frame buffers. It
 * then opens the correlator that the resolved lag mode needs and, with a CUDA context, uploads the
 * groups and masses. FFT mode needs the device and refuses a cluster table too large for it before
 * any frame is read.
 */
#include <limits>

#include "zodi-engine/src/plans/analysis/ion_pair/ion_pair.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::ion_pair {

using zodi_core::ZodiError;

ZStatus IonPairCorrelationPlan::init(const System& system, const Device& device) {
  // Every container is reset, so init can run again on the same plan.
  groups_.clear();
  cations_.clear();
  anions_.clear();
  others_.clear();
  gpu_.reset();
  multi_tau_.reset();
  ring_.reset();
  lags_.clear();
  counters_.clear();
  centre_series_.clear();
  box_series_.clear();
  cell_series_.clear();
  skewed_series_ = false;
  clock_.reset();
  processed_ = 0;

  const grouping::GroupSpec spec{selection, group_types, group_by};
  grouping::GroupMap map = VORN_TRY(spec.build(system));
  const std::vector<std::size_t> types = map.type_ids();
  groups_ = std::move(map.groups);
  n_groups_ = groups_.size();
  for (std::size_t g = 0; g < n_groups_; ++g) {
    if (types[g] == cation_type) cations_.push_back(g);
    if (types[g] == anion_type) anions_.push_back(g);
    // A group whose type matches neither ion type goes to others, where only its absence is
    // tallied.
    if (types[g] != cation_type && types[g] != anion_type) others_.push_back(g);
  }
  // Both lists are needed, because each ion is paired only with groups of the opposite kind.
  if (cations_.empty() || anions_.empty())
    return vorn_support::Err(ZodiError::Mismatch("ion pair correlation requires both cation and anion groups"));
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  // Every group atom must index the mass table, which has one entry per system atom.
  for (const auto& g : groups_)
    for (const std::size_t a : g)
      if (a >= masses_.size())
        return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(a) +
                                                     " out of bounds for trajectory with " +
                                                     std::to_string(system.n_atoms()) + " atoms"));

  centres_.assign(n_groups_, {0.0, 0.0, 0.0});
  partner_.assign(n_groups_, kNoPartner);
  signature_.assign(n_groups_, 0);
  // Each group takes three floats: the partner word and the two halves of the cluster signature.
  sample_.assign(3 * n_groups_, 0.0f);
  recorded_.clear();
  // At most max_cluster counter-ions are recorded for one ion, and never more than the larger ion
  // list holds.
  recorded_.reserve(std::min(max_cluster, std::max(cations_.size(), anions_.size())));

  effective_ = common::resolve_multi_tau_rule(lag_mode);
  if (effective_ == LagMode::MultiTau) {
    // Each sample row holds 3 * n_groups floats.
    VORN_TRY(common::check_multi_tau_level("ion_pair_corr", multi_tau_m, 3 * n_groups_, memory_budget_bytes));
    common::open_multi_tau(multi_tau_, n_groups_, 3, multi_tau_m, multi_tau_levels, /*no_average=*/true, lags_,
                           counters_);
  } else if (effective_ == LagMode::Ring) {
    const std::size_t L = common::ring_max_lag(max_lag, memory_budget_bytes, n_groups_, 3);
    if (!common::correlator_fits(L, 3 * n_groups_))
      return vorn_support::Err(ZodiError::Unsupported("ion_pair_corr correlator size exceeds addressable memory"));
    common::open_ring(ring_, n_groups_, 3, L, lags_, counters_);
  } else if (effective_ == LagMode::Fft && n_frames_hint) {
    // Room for the announced series, when it fits the budget.
    const uint64_t want = common::saturating_mul(common::saturating_mul(*n_frames_hint, n_groups_), 3);
    // The series takes three floats per group per frame: 1000 frames of 50 groups want 150000
    // floats, or 600000 bytes, reserved only within the budget. Saturating products keep the check
    // from wrapping.
    if (common::saturating_mul(want, 4) <= memory_budget_bytes) {
      centre_series_.reserve(static_cast<std::size_t>(want));
      box_series_.reserve(3 * *n_frames_hint);
    }
  }

  if (const auto* ctx = device.cuda_context()) {
    auto [offsets, indices, max_len] = grouping::groups_to_csr(groups_);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    auto m = VORN_TRY(ctx->upload_f32(system.atoms.mass));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(m)});
  }
  // The FFT correlation runs only on the device, so without a context this mode fails here rather
  // than at finalize.
  if (effective_ == LagMode::Fft && !gpu_)
    return vorn_support::Err(ZodiError::Unsupported("ion_pair_corr fft requires cuda"));
  // The device correlates the series in windows of frames whose tables it
  // indexes in 32 bits: refuse now what not even a window of one frame
  // holds, before the run is read.
  if (effective_ == LagMode::Fft &&
      zodi_gpu::cuda::ion_pair_window_frames(1, n_groups_, cations_.size(), anions_.size(), max_cluster,
                                             std::numeric_limits<std::size_t>::max()) == 0) {
    const uint64_t table = common::saturating_mul(cations_.size() + anions_.size(), max_cluster);
    return vorn_support::Err(ZodiError::Unsupported("ion_pair_corr fft cluster table of " + std::to_string(table) +
                                                    " entries a frame exceeds the device's 32-bit indexing"));
  }
  return {};
}

}  // namespace zodi_engine::plans::analysis::ion_pair
