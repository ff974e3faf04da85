/*
 * Estimates persistence length from how bond directions stay correlated along chains of equal
 * length. init builds the chains and sizes the per-lag sums and a scratch buffer of unit bond
 * vectors. process_chunk adds, for every frame and chain, the dot product of each bond with each
 * later bond, grouped by their distance along the chain, and it also sums bond lengths. finalize
 * averages these into an autocorrelation and fits a line to its logarithm against contour
 * distance. From that fit it reports the fitted curve and the derived lengths.
 */
#include "zodi-engine/src/plans/polymer/persistence.hpp"

#include <cmath>
#include <string>

namespace zodi_engine::plans::polymer::persistence {

using zodi_core::ZodiError;
using zodi_core::frame::Vec4f;

ZStatus PersistenceLengthPlan::init(const System& system, const Device& device) {
  (void)device;
  auto built = VORN_TRY(common::PolymerChains::from_selection(system, selection));
  chain_length = VORN_TRY(common::PolymerChains::ensure_equal_length(built.chains));
  n_chains = built.chains.size();
  // from_selection yields at least one chain and ensure_equal_length then requires two atoms per
  // chain, so chain_length - 1 is at least 1 here.
  corr_sums.assign(chain_length - 1, 0.0f);
  bond_length_sum = 0.0;
  bond_count = 0;
  frames = 0;
  units_.assign(3 * (chain_length - 1), 0.0f);
  chains = std::move(built);
  return {};
}

ZStatus PersistenceLengthPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // Before a successful init, only the frame count moves.
  if (!chains || chain_length < 2) {
    frames += chunk.n_frames;
    return {};
  }
  // Chain entries are atom indices, not selection positions, so each must lie inside the chunk's
  // full atom range.
  for (const auto& ch : chains->chains)
    for (const std::size_t i : ch)
      if (i >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                     " out of bounds for trajectory with " +
                                                     std::to_string(chunk.n_atoms) + " atoms"));
  const std::size_t nb = chain_length - 1;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (const auto& ch : chains->chains) {
      for (std::size_t i = 1; i < chain_length; ++i) {
        const Vec4f& a = base[ch[i - 1]];
        const Vec4f& b = base[ch[i]];
        const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        const float s = dx * dx + dy * dy + dz * dz;
        float* u = &units_[3 * (i - 1)];
        // A zero-length bond gets a zero vector, which adds nothing to the correlations, and it is
        // left out of the mean bond length.
        if (s > 0.0f) {
          const float len = std::sqrt(s);
          u[0] = dx / len;
          u[1] = dy / len;
          u[2] = dz / len;
          bond_length_sum += static_cast<double>(len);
          ++bond_count;
        } else {
          u[0] = u[1] = u[2] = 0.0f;
        }
      }
      for (std::size_t k = 0; k < nb; ++k) {
        const float* uk = &units_[3 * k];
        // Lag l pairs bond k with bond k + l. With 3 bonds per chain, lag 0 has 3 pairs, lag 1 has
        // 2 and lag 2 has 1, matching the n - k count that finalize divides by.
        for (std::size_t l = 0; k + l < nb; ++l) {
          const float* ul = &units_[3 * (k + l)];
          corr_sums[l] += uk[0] * ul[0] + uk[1] * ul[1] + uk[2] * ul[2];
        }
      }
    }
    ++frames;
  }
  return {};
}

ZResult<PlanOutput> PersistenceLengthPlan::finalize() {
  if (chain_length <= 1) return vorn_support::Err(ZodiError::Mismatch("chain length too short"));
  const std::size_t n = chain_length - 1;
  PlanOutput::Persistence out;
  out.bond_autocorrelation.assign(n, 0.0f);
  for (std::size_t k = 0; k < n && k < corr_sums.size(); ++k) {
    const float norm =
        static_cast<float>(n - k) * static_cast<float>(n_chains) * static_cast<float>(frames);
    out.bond_autocorrelation[k] = norm > 0.0f ? corr_sums[k] / norm : 0.0f;
  }
  out.lb = bond_count > 0 ? static_cast<float>(bond_length_sum / static_cast<double>(bond_count)) : 0.0f;
  double m = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const float c = out.bond_autocorrelation[k];
    // Only positive values have a logarithm, so zero and negative correlations drop out of the
    // fit.
    if (!(c > 0.0f)) continue;
    const double x = static_cast<double>(static_cast<float>(k) * out.lb);
    const double y = std::log(static_cast<double>(c));
    m += 1.0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  float lp = 0.0f;
  // A least-squares slope needs two points and a nonzero spread in x. lp = -1 / slope follows from
  // C(k) ≈ exp(-k lb / lp), and a slope that is not negative leaves lp at 0. Example: lb 1.5 with
  // C equal to 1 and e^-0.5 at lags 0 and 1 gives slope -1/3, lp 3 and Kuhn length 6.
  if (m >= 2.0) {
    const double d = m * sxx - sx * sx;
    if (d != 0.0) {
      const double slope = (m * sxy - sx * sy) / d;
      if (slope < 0.0) lp = static_cast<float>(-1.0 / slope);
    }
  }
  out.lp = lp;
  out.fit.assign(n, 0.0f);
  if (lp > 0.0f)
    for (std::size_t k = 0; k < n; ++k) out.fit[k] = std::exp(-(static_cast<float>(k) * out.lb) / lp);
  out.kuhn_length = lp > 0.0f ? lp + lp : 0.0f;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::polymer::persistence
