#include "zodi-core/src/neighbors/cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zodi_core::neighbors {

namespace {

// Cells per axis from a span and the least cell width: at least 1.
uint32_t fit(double span, double width) {
  const double n = std::floor(span / width);
  if (!(n >= 1.0)) return 1;
  return n >= 1024.0 ? 1024u : static_cast<uint32_t>(n);
}

// Fewer cells until the grid holds at most `max_cells`: the largest axis
// loses a tenth (at least one cell) at a time. Wider cells are still wide
// enough.
void shrink(std::array<uint32_t, 3>& n, std::size_t max_cells) {
  const std::size_t limit = std::max<std::size_t>(max_cells, 1);
  while (std::size_t{n[0]} * n[1] * n[2] > limit) {
    auto& big = *std::max_element(n.begin(), n.end());
    big = std::max<uint32_t>(1, big - std::max<uint32_t>(1, big / 10));
  }
}

}  // namespace

GridShape GridShape::open(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double reach, int m,
                          std::size_t max_cells) {
  GridShape g;
  g.m_ = std::clamp(m, 1, kMaxSubdivision);
  for (std::size_t k = 0; k < 3; ++k) g.n_[k] = fit(hi[k] - lo[k], reach / g.m_);
  shrink(g.n_, max_cells);
  std::array<double, 3> widths{};
  for (std::size_t k = 0; k < 3; ++k) {
    g.origin_[k] = lo[k];
    const double span = hi[k] - lo[k];
    // Width span / n >= reach / m; one cell takes everything when the span is 0.
    g.scale_[k] = span > 0.0 ? static_cast<double>(g.n_[k]) / span : 0.0;
    widths[k] = span / static_cast<double>(g.n_[k]);
  }
  g.make_rows(widths, reach);
  return g;
}

GridShape GridShape::periodic(const PeriodicCell& cell, double reach, int m, std::size_t max_cells) {
  GridShape g;
  g.periodic_ = true;
  g.m_ = std::clamp(m, 1, kMaxSubdivision);
  for (std::size_t k = 0; k < 3; ++k) g.n_[k] = fit(cell.reduced_heights[k], reach / g.m_);
  shrink(g.n_, max_cells);
  g.inv_ = cell.reduced_inv;
  g.basis_ = cell.reduced;
  if (cell.reduced_right_angles()) {
    std::array<double, 3> widths{};
    for (std::size_t k = 0; k < 3; ++k) widths[k] = cell.reduced_heights[k] / static_cast<double>(g.n_[k]);
    g.make_rows(widths, reach);
  } else {
    g.make_skewed_rows(cell.reduced, cell.reduced_heights, reach);
  }
  return g;
}

void GridShape::add_row(int dy, int dz, int lo, int hi) {
  rows_[n_rows_++] = Row{static_cast<int8_t>(dy), static_cast<int8_t>(dz), static_cast<int8_t>(lo),
                         static_cast<int8_t>(hi)};
  neighbourhood_ += static_cast<std::size_t>(hi - lo + 1);
}

void GridShape::make_rows(const std::array<double, 3>& widths, double reach) {
  // The least distance between points of two cells that lie o cells apart:
  // the whole cells between them along each axis.
  auto gap = [&](int o, std::size_t k) { return std::max(std::abs(o) - 1, 0) * widths[k]; };
  const double limit = reach * (1.0 + 1e-9);
  n_rows_ = 0;
  neighbourhood_ = 0;
  for (int dz = -m_; dz <= m_; ++dz)
    for (int dy = -m_; dy <= m_; ++dy) {
      int dx = -1;
      for (int x = 0; x <= m_; ++x) {
        const double gx = gap(x, 0), gy = gap(dy, 1), gz = gap(dz, 2);
        if (gx * gx + gy * gy + gz * gz <= limit * limit) dx = x;
      }
      if (dx >= 0) add_row(dy, dz, -dx, dx);
    }
}

namespace {

// The least of |t G t| (G a 3 x 3 Gram matrix, positive definite) over the
// box lo <= t <= hi: the least over every face of the box (each variable
// free or at one of its bounds) of the minimum on that face's plane, where
// it lies on the face. A minimum a hair outside its face is taken too, so
// the result is never above the true least value.
double box_least2(const std::array<double, 9>& G, const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
  double best = HUGE_VAL;
  for (int pattern = 0; pattern < 27; ++pattern) {
    // State per variable: 0 free, 1 at lo, 2 at hi.
    int state[3] = {pattern % 3, pattern / 3 % 3, pattern / 9};
    double t[3];
    std::size_t free_idx[3];
    std::size_t n_free = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (state[k] == 0) {
        free_idx[n_free++] = k;
        t[k] = 0.0;
      } else {
        t[k] = state[k] == 1 ? lo[k] : hi[k];
      }
    }
    // Free variables: G_ff t_f = -G_fc t_c.
    double rhs[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n_free; ++i)
      for (std::size_t k = 0; k < 3; ++k)
        if (state[k] != 0) rhs[i] -= G[3 * free_idx[i] + k] * t[k];
    bool solved = true;
    if (n_free == 1) {
      const double g = G[4 * free_idx[0]];
      solved = g > 0.0;
      if (solved) t[free_idx[0]] = rhs[0] / g;
    } else if (n_free == 2) {
      const std::size_t i = free_idx[0], j = free_idx[1];
      const double a = G[3 * i + i], b = G[3 * i + j], d = G[3 * j + j];
      const double det = a * d - b * b;
      solved = det > 0.0;
      if (solved) {
        t[i] = (rhs[0] * d - b * rhs[1]) / det;
        t[j] = (a * rhs[1] - b * rhs[0]) / det;
      }
    } else if (n_free == 3) {
      t[0] = t[1] = t[2] = 0.0;  // the unconstrained minimum
    }
    if (!solved) continue;
    bool inside = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const double slack = 1e-9 * (hi[k] - lo[k]);
      inside = inside && t[k] >= lo[k] - slack && t[k] <= hi[k] + slack;
    }
    if (!inside) continue;
    double v = 0.0;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 3; ++c) v += t[r] * G[3 * r + c] * t[c];
    best = std::min(best, std::max(v, 0.0));
  }
  return best;
}

}  // namespace

void GridShape::make_skewed_rows(const Mat3d& rows, const std::array<double, 3>& heights, double reach) {
  // Cells o apart (fractional offsets o_k / n_k): points of the two differ
  // by t in fractional coordinates with |t_k - o_k / n_k| < 1 / n_k, so
  // their least distance is the least |t H| over that box.
  std::array<double, 9> G{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      G[3 * i + j] = rows[3 * i] * rows[3 * j] + rows[3 * i + 1] * rows[3 * j + 1] + rows[3 * i + 2] * rows[3 * j + 2];
  const double limit2 = reach * reach * (1.0 + 1e-6);
  // A first look: the whole cells between two along any axis, across its
  // height (a bound below the least distance).
  std::array<double, 3> across{};
  for (std::size_t k = 0; k < 3; ++k) across[k] = 0.999 * heights[k] / static_cast<double>(n_[k]);
  n_rows_ = 0;
  neighbourhood_ = 0;
  for (int dz = -m_; dz <= m_; ++dz)
    for (int dy = -m_; dy <= m_; ++dy) {
      int lo = m_ + 1, hi = -m_ - 1;
      for (int dx = -m_; dx <= m_; ++dx) {
        const int o[3] = {dx, dy, dz};
        bool apart = false;
        for (std::size_t k = 0; k < 3; ++k) {
          const double g = std::max(std::abs(o[k]) - 1, 0) * across[k];
          apart = apart || g * g > limit2;
        }
        if (apart) continue;
        std::array<double, 3> blo{}, bhi{};
        for (std::size_t k = 0; k < 3; ++k) {
          const double w = 1.0 / static_cast<double>(n_[k]);
          blo[k] = (o[k] - 1) * w;
          bhi[k] = (o[k] + 1) * w;
        }
        if (box_least2(G, blo, bhi) <= limit2) {
          lo = std::min(lo, dx);
          hi = std::max(hi, dx);
        }
      }
      if (lo <= hi) add_row(dy, dz, lo, hi);
    }
}

namespace {

// Widens [lo, hi] to p.
inline void widen(const Vec4f& p, std::array<double, 3>& lo, std::array<double, 3>& hi) noexcept {
  for (std::size_t k = 0; k < 3; ++k) {
    const double v = static_cast<double>(p[k]);
    lo[k] = std::min(lo[k], v);
    hi[k] = std::max(hi[k], v);
  }
}

}  // namespace

bool finite_bounds(std::span<const Vec4f> frame, std::span<const uint32_t> list, std::vector<uint8_t>& place,
                   uint8_t flag, std::array<double, 3>& lo, std::array<double, 3>& hi) {
  // (the bounds as locals: the flags written below could alias them)
  std::array<double, 3> l = lo, h = hi;
  std::size_t e = 0;
  for (; e < list.size(); ++e) {
    const Vec4f& p = frame[list[e]];
    if (!finite_xyz(p)) break;
    widen(p, l, h);
  }
  const bool all_finite = e == list.size();
  if (!all_finite) {
    // The entries before the first one not finite are all finite.
    place.assign(list.size(), uint8_t{0});
    uint8_t* const flags = place.data();
    for (; e < list.size(); ++e) {
      const Vec4f& p = frame[list[e]];
      if (finite_xyz(p)) widen(p, l, h);
      else flags[e] = flag;
    }
  }
  lo = l;
  hi = h;
  return !all_finite;
}

bool mark_outside(std::span<const Vec4f> frame, std::span<const PlacedList> lists, uint8_t flag,
                  const std::array<double, 3>& inner_lo, const std::array<double, 3>& inner_hi,
                  std::array<double, 3>& lo, std::array<double, 3>& hi) {
  bool beyond = false;
  for (std::size_t k = 0; k < 3; ++k) beyond = beyond || lo[k] < inner_lo[k] || hi[k] > inner_hi[k];
  if (!beyond) return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::array<double, 3> in_lo = inner_lo, in_hi = inner_hi;
  std::array<double, 3> l{kInf, kInf, kInf}, h{-kInf, -kInf, -kInf};
  bool any = false;
  for (const PlacedList& pl : lists) {
    std::vector<uint8_t>& place = *pl.place;
    const std::span<const uint32_t> list = pl.list;
    for (std::size_t e = 0; e < list.size(); ++e) {
      if (!place.empty() && place[e] != 0) continue;
      const Vec4f& p = frame[list[e]];
      const double v[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
      if (in_box(v, in_lo, in_hi)) {
        widen(p, l, h);
        continue;
      }
      if (place.empty()) place.assign(list.size(), uint8_t{0});
      place[e] = flag;
      any = true;
    }
  }
  lo = l;
  hi = h;
  return any;
}

std::pair<double, double> span_of_most(std::vector<double>& sample, std::size_t trim) {
  const std::size_t skip = sample.size() / trim;
  std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(skip), sample.end());
  const double low = sample[skip];
  const auto top = sample.end() - 1 - static_cast<std::ptrdiff_t>(skip);
  std::nth_element(sample.begin(), top, sample.end());
  const double high = *top;
  const double pad = 0.02 * (high - low);
  return {low - pad, high + pad};
}

std::pair<double, double> bulk_span(std::vector<double>& sample, std::size_t trim) {
  const auto most = span_of_most(sample, trim);
  // Windows of this many values past the middle half, in a sample large
  // enough for them.
  constexpr std::size_t kWindow = 16;
  const std::size_t m = sample.size();
  if (m < 8 * kWindow) return most;
  const std::size_t q1 = m / 4, q3 = m - 1 - m / 4;
  std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(q1), sample.end());
  std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(q1) + 1,
                   sample.begin() + static_cast<std::ptrdiff_t>(q3), sample.end());
  const double core = sample[q3] - sample[q1];
  if (!(core > 0.0) || most.second - most.first <= 6.0 * core) return most;
  // Sorted: the values from either end to a window into the middle half.
  const auto at = [&](std::size_t i) { return sample.begin() + static_cast<std::ptrdiff_t>(i); };
  std::nth_element(at(q1 + 1), at(q1 + kWindow), at(q3));
  std::nth_element(at(q1 + kWindow + 1), at(q3 - kWindow), at(q3));
  std::sort(at(0), at(q1 + kWindow + 1));
  std::sort(at(q3 - kWindow), sample.end());
  // A window of kWindow values no wider than this is at least a sixteenth
  // as dense as the middle half.
  const double widest = 16.0 * static_cast<double>(kWindow) * core / static_cast<double>(q3 - q1);
  std::size_t top = q3, bottom = q1;
  while (top + 1 < m && sample[top + 1] - sample[top + 1 - kWindow] <= widest) ++top;
  while (bottom > 0 && sample[bottom - 1 + kWindow] - sample[bottom - 1] <= widest) --bottom;
  const double pad = 0.02 * (sample[top] - sample[bottom]);
  return {std::max(most.first, sample[bottom] - pad), std::min(most.second, sample[top] + pad)};
}

void CellList::file(const GridShape& shape, std::span<const Vec4f> frame, std::span<const uint32_t> points,
                    std::span<const uint8_t> left_out) {
  const std::size_t cells = shape.cells();
  start_.assign(cells + 1, 0);
  cell_of_.resize(points.size());
  std::size_t filed = points.size();
  if (left_out.empty()) {
    for (std::size_t k = 0; k < points.size(); ++k) {
      const uint32_t c = shape.cell_of(frame[points[k]]);
      cell_of_[k] = c;
      ++start_[c + 1];
    }
  } else {
    for (std::size_t k = 0; k < points.size(); ++k) {
      if (left_out[k] != 0) {
        cell_of_[k] = kNotFiled;
        --filed;
        continue;
      }
      const uint32_t c = shape.cell_of(frame[points[k]]);
      cell_of_[k] = c;
      ++start_[c + 1];
    }
  }
  occupied_.clear();
  for (std::size_t c = 0; c < cells; ++c) {
    if (start_[c + 1] != 0) occupied_.push_back(static_cast<uint32_t>(c));
    start_[c + 1] += start_[c];
  }
  entries_.resize(filed);
  // Placed from the back, so each cell's run stays in ascending order.
  for (std::size_t k = points.size(); k-- > 0;)
    if (cell_of_[k] != kNotFiled) entries_[--start_[cell_of_[k] + 1]] = static_cast<uint32_t>(k);
  // start_[c + 1] now holds the start of cell c; shift down by one.
  for (std::size_t c = 0; c < cells; ++c) start_[c] = start_[c + 1];
  start_[cells] = static_cast<uint32_t>(filed);
}

void CandidateColumns::reserve(std::size_t n) {
  const std::size_t room = n + kPad;
  if (x_.size() >= room) return;
  x_.resize(room);
  y_.resize(room);
  z_.resize(room);
  entry_.resize(room);
}

void CandidateColumns::gather(std::span<const Vec4f> frame, std::span<const uint32_t> order,
                              std::span<const uint32_t> list) {
  const std::size_t n = order.size();
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t e = order[i];
    const Vec4f& p = frame[list[e]];
    x_[i] = p[0];
    y_[i] = p[1];
    z_[i] = p[2];
    entry_[i] = e;
  }
  constexpr float kFar = std::numeric_limits<float>::infinity();
  for (std::size_t i = n; i < n + kPad; ++i) {
    x_[i] = y_[i] = z_[i] = kFar;
    entry_[i] = UINT32_MAX;
  }
}

void CandidateColumns::gather_in_order(std::span<const Vec4f> frame, std::span<const uint32_t> list) {
  reserve(list.size());
  for (std::size_t e = 0; e < list.size(); ++e) entry_[e] = static_cast<uint32_t>(e);
  gather(frame, std::span<const uint32_t>(entry_.data(), list.size()), list);
}

}  // namespace zodi_core::neighbors
