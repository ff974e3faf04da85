#include "zodi-core/src/neighbors/pair_search.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zodi_core::neighbors {

namespace {

// Below this many pairs a grid does not pay for its filing.
constexpr double kFewPairs = 4096.0;
// The grid is taken when its neighbourhoods cover at most this share of
// the cells (a uniform density visits that share of the pairs).
constexpr double kGridShare = 0.5;

// Bounds of the listed atoms; false when a coordinate is not finite.
bool bounds(std::span<const Vec4f> frame, std::span<const uint32_t> list, std::array<double, 3>& lo,
            std::array<double, 3>& hi) {
  for (const uint32_t i : list) {
    const Vec4f& p = frame[i];
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = static_cast<double>(p[k]);
      if (!std::isfinite(v)) return false;
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
    }
  }
  return true;
}

}  // namespace

void PairSearch::prepare(std::span<const Vec4f> frame, std::span<const uint32_t> a, std::span<const uint32_t> b,
                         const CellBox& cell, const PairQuery& query) {
  frame_ = frame;
  a_ = a;
  b_ = query.same_set ? a : b;
  query_ = query;
  grid_ = false;
  if (strategy == Strategy::BruteForce) return;
  const double cutoff = query.cutoff;
  if (!(cutoff > 0.0) || !std::isfinite(cutoff) || a_.empty() || b_.empty()) return;
  const double n_a = static_cast<double>(a_.size()), n_b = static_cast<double>(b_.size());
  const bool automatic = strategy == Strategy::Automatic;
  if (automatic && n_a * n_b < kFewPairs) return;

  std::optional<PeriodicCell> periodic;
  if (!cell.is_none()) {
    periodic = PeriodicCell::of(cell);
    if (!periodic) return;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  if (!bounds(frame, a_, lo, hi)) return;
  if (!query.same_set && !bounds(frame, b_, lo, hi)) return;

  // Cells a little wider than the cutoff: a caller's rounding of a
  // difference (single precision, coordinates far from the origin, an image
  // through a large cell) never puts a pair within its limit that the grid
  // leaves out.
  double scale = 0.0;
  for (std::size_t k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(lo[k]), std::fabs(hi[k])});
  if (periodic)
    for (const double v : periodic->cell) scale += std::fabs(v);
  const double reach = cutoff + 1e-5 * (cutoff + scale);

  const std::size_t points = a_.size() + (query.same_set ? 0 : b_.size());
  const std::size_t max_cells = std::clamp<std::size_t>(2 * points, 27, std::size_t{1} << 22);
  shape_ = periodic ? GridShape::periodic(*periodic, reach, max_cells) : GridShape::open(lo, hi, reach, max_cells);
  if (automatic) {
    double share = 1.0;
    for (const uint32_t n : shape_.dims()) share *= std::min<double>(n, 3.0) / static_cast<double>(n);
    if (share > kGridShare) return;
  }
  cells_a_.file(shape_, frame, a_);
  if (!query.same_set) cells_b_.file(shape_, frame, b_);
  grid_ = true;
}

void PairSearch::clear_gathered() noexcept {
  x_.clear();
  y_.clear();
  z_.clear();
  entry_.clear();
}

void PairSearch::gather(std::span<const uint32_t> entries, std::span<const uint32_t> list) {
  for (const uint32_t e : entries) {
    const Vec4f& p = frame_[list[e]];
    x_.push_back(p[0]);
    y_.push_back(p[1]);
    z_.push_back(p[2]);
    entry_.push_back(e);
  }
}

void PairSearch::gather_all(std::size_t count, std::span<const uint32_t> list) {
  x_.resize(count);
  y_.resize(count);
  z_.resize(count);
  entry_.resize(count);
  for (std::size_t e = 0; e < count; ++e) {
    const Vec4f& p = frame_[list[e]];
    x_[e] = p[0];
    y_[e] = p[1];
    z_[e] = p[2];
    entry_[e] = static_cast<uint32_t>(e);
  }
}

void PairSearch::seal() {
  constexpr float kFar = std::numeric_limits<float>::infinity();
  x_.insert(x_.end(), kPad, kFar);
  y_.insert(y_.end(), kPad, kFar);
  z_.insert(z_.end(), kPad, kFar);
  entry_.insert(entry_.end(), kPad, UINT32_MAX);
}

}  // namespace zodi_core::neighbors
