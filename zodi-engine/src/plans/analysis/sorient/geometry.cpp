/*
 * Implements the geometry shared by the solvent plans: a cell with its lengths scaled, solute and
 * solvent points set out in one single-precision list for the pair search, a frame's solute
 * reference points (each atom, or one mass-weighted centre made whole around its first present
 * atom), and the rules that map a coordinate to a profile slice. The two point sets share one
 * list, and the search addresses them through index lists into it. `reference_positions_into`
 * reuses `out`, and the caller's `keep` carries over between frames. The slice functions return an
 * index in [0, n-1] or none.
 */
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"

#include <cmath>
#include <algorithm>
#include <limits>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::sorient {

using zodi_core::ZodiError;
using zodi_core::ZStatus;

CellBox scaled_cell(const CellBox& cell, double length_scale) {
  CellBox scaled = cell;
  for (float& v : scaled.v) v = static_cast<float>(static_cast<double>(v) * length_scale);
  return scaled;
}

// The `from` points fill places 0 to from.size()-1 of `points_`, and the `to` points follow, so
// to_[k] = from.size() + k. For example, 2 `from` and 3 `to` points give from_ = {0,1} and to_ =
// {2,3,4}.
void ScaledPairs::prepare(std::span<const Vec3d> from, std::span<const Vec3d> to, const CellBox& cell,
                          double length_scale, double cutoff) {
  const std::size_t n = from.size() + to.size();
  points_.resize(n);
  from_.resize(from.size());
  to_.resize(to.size());
  auto put = [&](std::size_t at, const Vec3d& p) { points_[at] = single_point(p); };
  for (std::size_t k = 0; k < from.size(); ++k) {
    put(k, from[k]);
    from_[k] = static_cast<uint32_t>(k);
  }
  for (std::size_t k = 0; k < to.size(); ++k) {
    put(from.size() + k, to[k]);
    to_[k] = static_cast<uint32_t>(from.size() + k);
  }
  // The points are already in the scaled unit, so the cell is scaled the same way before the
  // search builds its images from it.
  const CellBox scaled = scaled_cell(cell, length_scale);
  search.prepare(points_, from_, to_, scaled,
                 zodi_core::neighbors::PairQuery{cutoff, false, zodi_core::neighbors::kScalarPairCost, true});
}

ZStatus reference_positions_into(std::span<const Pos4> positions, std::span<const uint32_t> solute,
                                 std::span<const float> masses, double length_scale, const FrameImage& image,
                                 bool use_com, std::vector<Vec3d>& out,
                                 zodi_core::neighbors::WholeKeep* keep) {
  out.clear();
  if (!use_com) {
    for (const uint32_t i : solute) out.push_back(scaled_position(positions[i], length_scale));
    return {};
  }
  // Atoms that are not finite are absent: the centre is that of the others,
  // made whole from the first of them (FrameImage::whole_group; none: no
  // point, not a number).
  const auto present = [&](uint32_t i) { return geometry::utils::present(positions[i]); };
  // Absent atoms before the first present one are dropped by the subspan, so the first present
  // atom anchors the whole-making.
  const auto first = std::find_if(solute.begin(), solute.end(), present);
  if (first == solute.end()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.push_back({nan, nan, nan});
    return {};
  }
  const std::span<const uint32_t> rest = solute.subspan(static_cast<std::size_t>(first - solute.begin()));
  double wsum = 0.0;
  Vec3d wr{0.0, 0.0, 0.0};
  const auto take = [&](std::size_t k, const Vec3d& r) {
    const uint32_t i = rest[k];
    if (!present(i)) return;
    // An atom past the end of the mass list has mass 0, so like any mass that is not > 0 it weighs
    // 1.
    const float m = i < masses.size() ? masses[i] : 0.0f;
    const double w = m > 0.0f ? static_cast<double>(m) : 1.0;
    wsum += w;
    for (int c = 0; c < 3; ++c) wr[c] += w * r[c];
  };
  // The anchor is taken here at its own position, because `whole_molecule` calls `place` only for
  // k >= 1.
  take(0, scaled_position(positions[rest[0]], length_scale));
  whole_molecule(positions, rest, image, length_scale, take, keep);
  if (!(wsum > 0.0)) return zodi_core::Err(ZodiError::Mismatch("sorient could not determine reference COM mass"));
  out.push_back({wr[0] / wsum, wr[1] / wsum, wr[2] / wsum});
  return {};
}

// Example: lo 0, hi 10, n 5, x 3.7 gives floor(5 * 0.37) = 1. x = 10 takes the branch for hi and
// gives 4. The min keeps a rounded product from reaching n.
std::optional<std::size_t> slice_in_range(double x, double lo, double hi, std::size_t n) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi) || !std::isfinite(x)) return std::nullopt;
  if (x < lo || x > hi) return std::nullopt;
  if (x == hi) return n - 1;
  return std::min(vorn_support::num::saturating_cast<std::size_t>(std::floor(static_cast<double>(n) * (x - lo) / (hi - lo))),
                  n - 1);
}

std::optional<std::size_t> slice_in_cell(double x, double l, std::size_t n) {
  if (!std::isfinite(x) || !finite_positive(l)) return std::nullopt;
  // fmod keeps the sign of x, so a negative remainder is shifted up by l. For example, x = -1 and
  // l = 10 give 9, which with n = 5 is slice floor(0.9 * 5) = 4. The min covers a remainder that
  // rounds to l.
  double fr = std::fmod(x, l);
  if (fr < 0.0) fr += l;
  return std::min(vorn_support::num::saturating_cast<std::size_t>(std::floor(fr / l * static_cast<double>(n))), n - 1);
}

// Example: extent 9.5 with bin 2 gives round(4.75) = 5 slices. An extent under half a bin still
// gets 1 slice.
std::size_t slice_count_of(double extent, double bin) {
  return std::max<std::size_t>(vorn_support::num::round_to<std::size_t>(extent / bin), 1);
}

// Example: n 4 over [0, 2] gives 0.25, 0.75, 1.25 and 1.75. n 0 returns an empty list.
std::vector<float> slice_centres(std::size_t n, double lo, double hi) {
  std::vector<float> out(n);
  const double w = (hi - lo) / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>((static_cast<double>(k) + 0.5) * w + lo);
  return out;
}

double smallest_cell_length(const CellBox& cell) {
  double m = std::numeric_limits<double>::infinity();
  // A triclinic cell holds its diagonal at entries 0, 4 and 8 of the row-major 3x3 matrix, and an
  // orthorhombic one its edges at 0, 1 and 2. If all three are NaN the result stays +infinity.
  const int idx[3] = {0, cell.is_triclinic() ? 4 : 1, cell.is_triclinic() ? 8 : 2};
  for (const int k : idx) {
    const double l = cell.v[k];
    if (!std::isnan(l) && l < m) m = l;
  }
  return m;
}

}  // namespace zodi_engine::plans::analysis::sorient
