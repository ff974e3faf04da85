/*
 * Computes nonbonded pair energies for the direct solvation-grid plan: Lennard-Jones plus Coulomb,
 * cut off at a distance, with periodic images when the run is periodic. ExceptionTable stores
 * per-pair parameters (charge product, sigma, epsilon) that override the combination rules.
 * pbc_geometry builds the frame's image geometry, which pair_energy uses for the nearest-image
 * distance. group_energy sums pair_energy over every ordered pair drawn from two atom groups,
 * checking each index against the frame and the parameter arrays first.
 */
#include "zodi-engine/src/plans/analysis/gist/direct_core.hpp"

#include <algorithm>
#include <cmath>

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZodiError;

namespace {

uint64_t pair_key(uint32_t a, uint32_t b) {
  const uint64_t lo = std::min(a, b), hi = std::max(a, b);
  // The smaller index goes in the high half, so (3, 7) and (7, 3) share one key.
  return (lo << 32) | hi;
}

}  // namespace

ExceptionTable::ExceptionTable(std::span<const ExceptionRecord> records) {
  // A later record for the same pair replaces an earlier one.
  for (const auto& r : records) map_[pair_key(r.i, r.j)] = {r.charge_product, r.sigma, r.epsilon};
}

const std::array<double, 3>* ExceptionTable::find(uint32_t a, uint32_t b) const {
  const auto it = map_.find(pair_key(a, b));
  return it == map_.end() ? nullptr : &it->second;
}

ZResult<FrameImage> pbc_geometry(bool periodic, std::span<const zodi_core::CellBox> cells, std::size_t frame,
                                 double length_scale) {
  // A non-periodic run needs no box vectors and gets a default image.
  if (!periodic) return FrameImage{};
  if (frame >= cells.size() || cells[frame].is_absent())
    return zodi_core::Err(ZodiError::Mismatch("gist direct with periodic=true requires box vectors"));
  const auto& cell = cells[frame];
  if (cell.is_orthorhombic()) return FrameImage::of(cell, length_scale);
  // A triclinic cell scaled in single precision, as the device holds it.
  std::array<float, 9> m{};
  const float sf = static_cast<float>(length_scale);
  for (int k = 0; k < 9; ++k) m[k] = cell.v[k] * sf;
  return FrameImage::of(zodi_core::CellBox::Triclinic(m));
}

double PairModel::pair_energy(const zodi_core::frame::Vec4f& pi, const zodi_core::frame::Vec4f& pj, uint32_t i,
                              uint32_t j, const FrameImage& geometry) const {
  std::array<double, 3> d;
  for (int k = 0; k < 3; ++k) d[k] = (static_cast<double>(pi[k]) - static_cast<double>(pj[k])) * length_scale;
  // Only an image within the cutoff counts.
  const double r2 = geometry.nearest_within2(d.data(), cutoff * cutoff);
  // A zero, negative or NaN squared distance, including coincident atoms, contributes no energy.
  if (!(r2 > 0.0)) return 0.0;
  const double r = std::sqrt(r2);
  if (r > cutoff) return 0.0;
  double q, sigma, eps;
  const std::array<double, 3>* ex = exceptions.empty() ? nullptr : exceptions.find(i, j);
  if (ex != nullptr) {
    q = (*ex)[0];
    sigma = (*ex)[1];
    eps = (*ex)[2];
  } else {
    q = charges[i] * charges[j];
    // Without an exception, sigma is the arithmetic and epsilon the geometric mean of the two
    // atoms' values.
    sigma = (sigmas[i] + sigmas[j]) * 0.5;
    eps = std::sqrt(epsilons[i] * epsilons[j]);
  }
  double lj = 0.0;
  if (sigma != 0.0 && eps != 0.0) {
    const double x = (sigma / r) * (sigma / r);
    const double x6 = x * x * x;
    // This is 4 eps ((sigma/r)^12 - (sigma/r)^6): zero at r = sigma, and -eps at r = 2^(1/6)
    // sigma.
    lj = (x6 * x6 - x6) * (4.0 * eps);
  }
  return q != 0.0 ? q * kCoulomb / r + lj : lj;
}

ZResult<double> PairModel::group_energy(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> group_a,
                                        std::span<const uint32_t> group_b, const FrameImage& geometry) const {
  const auto pos = chunk.frame_coords(frame);
  const std::size_t n_params = charges.size();
  const auto check = [&](uint32_t a) -> zodi_core::ZStatus {
    if (a >= chunk.n_atoms) return zodi_core::Err(ZodiError::Mismatch("gist atom index out of bounds for frame"));
    if (a >= n_params) return zodi_core::Err(ZodiError::Mismatch("gist atom index out of nonbonded parameter bounds"));
    return {};
  };
  double sum = 0.0;
  for (const uint32_t i : group_a) {
    bool checked = false;
    for (const uint32_t j : group_b) {
      // Only an atom paired with itself is skipped; when the groups overlap, a pair appears in
      // both orders and is summed twice.
      if (i == j) continue;
      // Atom i is checked once, and only when it has at least one partner in group_b.
      if (!checked) {
        VORN_TRY(check(i));
        checked = true;
      }
      VORN_TRY(check(j));
      sum += pair_energy(pos[i], pos[j], i, j, geometry);
    }
  }
  return sum;
}

}  // namespace zodi_engine::plans::analysis::gist
