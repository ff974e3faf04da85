#include "zodi-engine/src/plans/analysis/bondi_ffv/bondi_ffv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "support/src/numeric.hpp"
#include "support/src/random.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::bondi_ffv {

using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::finite_positive;

namespace {

auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

}  // namespace

ZStatus BondiFfvPlan::init(const System& system, const Device& device) {
  (void)device;
  if (!finite_positive(length_scale)) return mismatch("bondi_ffv requires a positive length_scale");
  if (!finite_positive(bondi_scale)) return mismatch("bondi_ffv requires a positive bondi_scale");
  if (!(std::isfinite(probe_radius) && probe_radius >= 0.0))
    return mismatch("bondi_ffv requires a non-negative probe_radius");
  if (ninsert_per_nm3 == 0) return mismatch("bondi_ffv requires ninsert_per_nm3 >= 1");
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  times.clear();
  values.clear();
  n_frames = 0;
  radii = VORN_TRY(surf::resolve_radii(system, selection.span(), std::nullopt));
  total_mass = 0.0;
  for (const uint32_t i : selection.span())
    if (i < system.atoms.mass.size()) total_mass += static_cast<double>(system.atoms.mass[i]);
  // Sphere reach in the scaled unit.
  reach2_.resize(radii.size());
  for (std::size_t k = 0; k < radii.size(); ++k) {
    const double reach = radii[k] * length_scale + probe_radius;
    reach2_[k] = reach * reach;
  }
  return {};
}

ZStatus BondiFfvPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const double s = length_scale;
  const auto sel = selection.span();
  for (std::size_t i = 0; i < chunk.n_frames; ++i) {
    if (i >= chunk.box.size() || chunk.box[i].is_none()) return mismatch("bondi_ffv requires box metadata");
    const auto& cell = chunk.box[i];
    if (cell.is_triclinic())
      return zodi_core::Err(ZodiError::Unsupported("bondi_ffv currently requires an orthorhombic box"));
    const std::array<double, 3> l{static_cast<double>(cell.v[0]) * s, static_cast<double>(cell.v[1]) * s,
                                  static_cast<double>(cell.v[2]) * s};
    const double v_scaled = l[0] * l[1] * l[2];
    const double v = v_scaled / (s * s * s);  // cubic Angstrom
    const uint64_t n = std::max<uint64_t>(num::round_to<uint64_t>(static_cast<double>(ninsert_per_nm3) * v / 1000.0), 1);
    const uint64_t frame_no = n_frames + i;
    vorn_support::rng::SplitMix64 rng(frame_no * vorn_support::rng::kGoldenGamma ^ seed);
    const auto pos = chunk.frame_coords(i);
    scaled_.resize(sel.size());
    for (std::size_t k = 0; k < sel.size(); ++k)
      for (int a = 0; a < 3; ++a) scaled_[k][a] = static_cast<double>(pos[sel[k]][a]) * s;
    uint64_t free = 0;
    for (uint64_t t = 0; t < n; ++t) {
      const double qx = rng.next_f64() * l[0];
      const double qy = rng.next_f64() * l[1];
      const double qz = rng.next_f64() * l[2];
      bool occupied = false;
      for (std::size_t k = 0; k < scaled_.size() && !occupied; ++k) {
        double dx = std::fabs(scaled_[k][0] - qx), dy = std::fabs(scaled_[k][1] - qy), dz = std::fabs(scaled_[k][2] - qz);
        dx = std::min(dx, l[0] - dx);
        dy = std::min(dy, l[1] - dy);
        dz = std::min(dz, l[2] - dz);
        occupied = reach2_[k] > dx * dx + dy * dy + dz * dz;
      }
      if (!occupied) ++free;
    }
    const double h = static_cast<double>(free) / static_cast<double>(n);
    const auto t = chunk.frame_time(i);
    times.push_back(t ? *t : static_cast<float>(frame_no));
    const double row[6] = {v, v - v * h, v * h, h, 1.0 - bondi_scale * (1.0 - h),
                           total_mass * 1.6605390666 / std::max(v, 1e-12)};
    for (const double x : row) values.push_back(static_cast<float>(x));
  }
  n_frames += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> BondiFfvPlan::finalize() {
  PlanOutput::TimeSeries ts;
  ts.rows = times.size();
  ts.cols = 6;
  ts.time = std::exchange(times, {});
  ts.data = std::exchange(values, {});
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::bondi_ffv
