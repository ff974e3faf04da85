#include "zodi-core/src/neighbors/pair_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
  // Room for every candidate and the padding, grown only.
  const std::size_t room = b_.size() + kPad;
  if (x_.size() < room) {
    x_.resize(room);
    y_.resize(room);
    z_.resize(room);
    entry_.resize(room);
  }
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
  // The quick look keeps every candidate whose nearest image, measured in
  // single precision, is within the grid's reach: its rounding is far
  // below the reach's margin.
  screened_ = !cell.is_triclinic();
  screen_periodic_ = cell.is_orthorhombic();
  for (std::size_t k = 0; k < 3; ++k) {
    lengths_[k] = screen_periodic_ ? cell.v[k] : 0.0f;
    inverse_[k] = screen_periodic_ ? 1.0f / cell.v[k] : 0.0f;
  }
  reach2_ = static_cast<float>(reach * reach * (1.0 + 1e-6));
}

std::span<const uint32_t> PairSearch::screen(std::size_t k, const CandidateBlock& blk) {
  if (!grid_ || !screened_) return std::span<const uint32_t>(blk.entry, blk.n);
  typedef float V4 __attribute__((vector_size(16)));
  typedef int32_t I4 __attribute__((vector_size(16)));
  const Vec4f& p = frame_[a_[k]];
  const V4 px = V4{} + p[0], py = V4{} + p[1], pz = V4{} + p[2];
  const V4 lx = V4{} + lengths_[0], ly = V4{} + lengths_[1], lz = V4{} + lengths_[2];
  const V4 ix = V4{} + inverse_[0], iy = V4{} + inverse_[1], iz = V4{} + inverse_[2];
  const V4 big = V4{} + 12582912.0f;  // 1.5 * 2^23: adding and removing it rounds
  const V4 safe = V4{} + 4194304.0f;   // below 2^22 the rounding is exact
  const V4 reach2 = V4{} + reach2_;
  if (near_.size() < blk.n + 4) near_.resize(blk.n + 4);
  uint32_t* out = near_.data();
  std::size_t kept = 0;
  for (std::size_t j = 0; j < blk.n; j += 4) {
    V4 x, y, z;
    std::memcpy(&x, blk.x + j, sizeof(V4));
    std::memcpy(&y, blk.y + j, sizeof(V4));
    std::memcpy(&z, blk.z + j, sizeof(V4));
    V4 dx = x - px, dy = y - py, dz = z - pz;
    I4 keep = I4{};
    if (screen_periodic_) {
      const V4 qx = dx * ix, qy = dy * iy, qz = dz * iz;
      // A quotient too large to round here keeps its candidate.
      const V4 ux = (V4)((I4)qx & INT32_MAX), uy = (V4)((I4)qy & INT32_MAX), uz = (V4)((I4)qz & INT32_MAX);
      keep = ~((ux < safe) & (uy < safe) & (uz < safe));
      dx = dx - ((qx + big) - big) * lx;
      dy = dy - ((qy + big) - big) * ly;
      dz = dz - ((qz + big) - big) * lz;
    }
    keep |= (dx * dx + dy * dy + dz * dz) <= reach2;
    for (int lane = 0; lane < 4; ++lane) {
      out[kept] = blk.entry[j + static_cast<std::size_t>(lane)];
      kept += static_cast<std::size_t>(keep[lane] != 0 && j + static_cast<std::size_t>(lane) < blk.n);
    }
  }
  return std::span<const uint32_t>(out, kept);
}

void PairSearch::gather(std::span<const uint32_t> entries, std::span<const uint32_t> list) noexcept {
  float* x = x_.data() + gathered_;
  float* y = y_.data() + gathered_;
  float* z = z_.data() + gathered_;
  uint32_t* entry = entry_.data() + gathered_;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const uint32_t e = entries[i];
    const Vec4f& p = frame_[list[e]];
    x[i] = p[0];
    y[i] = p[1];
    z[i] = p[2];
    entry[i] = e;
  }
  gathered_ += entries.size();
}

void PairSearch::gather_all(std::span<const uint32_t> list) noexcept {
  for (std::size_t e = 0; e < list.size(); ++e) {
    const Vec4f& p = frame_[list[e]];
    x_[e] = p[0];
    y_[e] = p[1];
    z_[e] = p[2];
    entry_[e] = static_cast<uint32_t>(e);
  }
  gathered_ = list.size();
}

void PairSearch::seal() noexcept {
  constexpr float kFar = std::numeric_limits<float>::infinity();
  for (std::size_t i = gathered_; i < gathered_ + kPad; ++i) {
    x_[i] = y_[i] = z_[i] = kFar;
    entry_[i] = UINT32_MAX;
  }
}

}  // namespace zodi_core::neighbors
