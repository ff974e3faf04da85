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

// Points drawn and tested at a time.
constexpr uint64_t kPointBatch = uint64_t{1} << 16;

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
  masses_.clear();
  for (const uint32_t i : selection.span()) {
    masses_.push_back(i < system.atoms.mass.size() ? static_cast<double>(system.atoms.mass[i]) : 0.0);
    total_mass += masses_.back();
  }
  // Sphere reach in Angstrom: the radii are not scaled.
  reach2_.resize(radii.size());
  max_reach_ = 0.0;
  for (std::size_t k = 0; k < radii.size(); ++k) {
    const double reach = radii[k] + probe_radius;
    reach2_[k] = reach * reach;
    if (std::isfinite(reach)) max_reach_ = std::max(max_reach_, std::fabs(reach));
  }
  return {};
}

ZStatus BondiFfvPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const double s = length_scale;
  for (std::size_t i = 0; i < chunk.n_frames; ++i) {
    const auto cell = chunk.frame_cell(i);
    if (cell.is_none()) return mismatch("bondi_ffv requires box metadata");
    if (cell.is_triclinic())
      return zodi_core::Err(ZodiError::Unsupported("bondi_ffv currently requires an orthorhombic box"));
    const std::array<double, 3> l{static_cast<double>(cell.v[0]) * s, static_cast<double>(cell.v[1]) * s,
                                  static_cast<double>(cell.v[2]) * s};
    const double v = l[0] * l[1] * l[2];  // cubic Angstrom
    const uint64_t n = std::max<uint64_t>(num::round_to<uint64_t>(static_cast<double>(ninsert_per_nm3) * v / 1000.0), 1);
    const uint64_t frame_no = n_frames + i;
    vorn_support::rng::SplitMix64 rng(frame_no * vorn_support::rng::kGoldenGamma ^ seed);
    const uint64_t free = count_free(chunk.frame_coords(i), l, n, rng);
    const double h = static_cast<double>(free) / static_cast<double>(n);
    const auto t = chunk.frame_time(i);
    times.push_back(t ? *t : static_cast<float>(frame_no));
    const double row[6] = {v, v - v * h, v * h, h, 1.0 - bondi_scale * (1.0 - h),
                           present_mass(chunk.frame_coords(i)) * 1.6605390666 / std::max(v, 1e-12)};
    for (const double x : row) values.push_back(static_cast<float>(x));
  }
  n_frames += chunk.n_frames;
  return {};
}

double BondiFfvPlan::present_mass(std::span<const std::array<float, 4>> pos) const {
  // An atom absent from the frame occupies no volume and weighs nothing:
  // the density is that of the frame without it.
  const auto sel = selection.span();
  double mass = 0.0;
  for (std::size_t k = 0; k < sel.size(); ++k)
    if (geometry::utils::present(pos[sel[k]])) mass += masses_[k];
  return mass;
}

uint64_t BondiFfvPlan::count_free(std::span<const std::array<float, 4>> pos, const std::array<double, 3>& l,
                                  uint64_t n, vorn_support::rng::SplitMix64& rng) {
  const double s = length_scale;
  const auto sel = selection.span();
  const std::size_t n_atoms = sel.size();
  // Each atom at its image in the cell (a trajectory written without jumps
  // carries atoms whole cells away), so that per axis d = |p - q| and d :=
  // min(d, L - d) is its nearest image for every point q of the cell. An
  // axis whose length is not finite and > 0 is left as it is.
  scaled_.resize(n_atoms);
  for (std::size_t k = 0; k < n_atoms; ++k)
    for (int a = 0; a < 3; ++a) {
      double x = static_cast<double>(pos[sel[k]][a]) * s;
      if (std::isfinite(l[a]) && l[a] > 0.0 && !(x >= 0.0 && x < l[a])) x -= std::floor(x / l[a]) * l[a];
      scaled_[k][a] = x;
    }
  // Whether atom k's sphere holds point q.
  auto occupies = [&](std::size_t k, const std::array<double, 3>& q) {
    double dx = std::fabs(scaled_[k][0] - q[0]), dy = std::fabs(scaled_[k][1] - q[1]),
           dz = std::fabs(scaled_[k][2] - q[2]);
    dx = std::min(dx, l[0] - dx);
    dy = std::min(dy, l[1] - dy);
    dz = std::min(dz, l[2] - dz);
    return reach2_[k] > dx * dx + dy * dy + dz * dz;
  };
  // The search works on the scaled atoms and the points in single
  // precision; atoms that cannot occupy anything (no finite position or
  // reach) are left out. Points are drawn and tested in batches, so memory
  // stays bounded.
  const std::size_t batch = static_cast<std::size_t>(std::min<uint64_t>(n, kPointBatch));
  search_frame_.resize(n_atoms + batch);
  points_.resize(batch);
  point_list_.resize(batch);
  atoms_.clear();
  for (std::size_t k = 0; k < n_atoms; ++k) {
    const auto& p = scaled_[k];
    if (!(std::isfinite(reach2_[k]) && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
    atoms_.push_back(static_cast<uint32_t>(k));
    search_frame_[k] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f};
  }
  const auto cell = zodi_core::CellBox::Orthorhombic(static_cast<float>(l[0]), static_cast<float>(l[1]),
                                                     static_cast<float>(l[2]));
  uint64_t free = 0;
  for (uint64_t done = 0; done < n;) {
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(n - done, batch));
    for (std::size_t t = 0; t < m; ++t) {
      auto& q = points_[t];
      q[0] = rng.next_f64() * l[0];
      q[1] = rng.next_f64() * l[1];
      q[2] = rng.next_f64() * l[2];
      search_frame_[n_atoms + t] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                                    1.0f};
      point_list_[t] = static_cast<uint32_t>(n_atoms + t);
    }
    search.prepare(search_frame_, std::span<const uint32_t>(point_list_.data(), m), atoms_, cell,
                   zodi_core::neighbors::PairQuery{max_reach_, false, zodi_core::neighbors::kScalarPairCost});
    search.for_each([&](std::size_t t, std::span<const zodi_core::neighbors::CandidateBlock> runs) {
      const auto& q = points_[t];
      for (const auto& run : runs)
        for (std::size_t e = 0; e < run.n; ++e)
          if (occupies(atoms_[run.entry[e]], q)) return;
      ++free;
    });
    done += m;
  }
  return free;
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
