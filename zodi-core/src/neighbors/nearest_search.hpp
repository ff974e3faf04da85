#pragma once
// The nearest candidate of a query point: the one neighbour search of the
// nearest-atom plans (Hausdorff distances, atom maps).
//
// A search is prepared for one frame with a list `b` of candidate atoms and
// the cell the caller images its distances through (none for plain
// distances). It then hands a query its candidates as runs, the caller
// measures them with its own formula and answers, after each run, the
// distance within which it still wants candidates: the nearest so far (ties
// included, so a caller can keep its own order among equally near ones), or
// a negative value once it has what it needs. Every candidate (through any
// periodic image) within the last answer is handed out before the search
// ends; farther ones may be, and a candidate may come more than once.
//
// The candidates are filed into a grid of cells holding a few each, and a
// query takes the cells around its own in shells that widen, skipping
// cells farther than its answer, until no unseen cell can hold a nearer
// candidate. An empty cell knows an occupied one at the least number of
// cells from it, so a query far from every candidate starts there. Without
// a cell the grid spans nearly all candidates, and its end cells reach on
// to infinity to hold the few beyond. With a cell, the grid cuts it into
// whole cells and a query is seen from its image in the primary cell; the
// caller may image through any lattice vector (its nearest image by
// rounding fractional coordinates, say).
//
// Candidates that cannot be filed (a coordinate that is not finite, a cell
// without a finite, positive volume, very few candidates) come as one run
// of all, in list order, as do the candidates of a query point whose
// coordinates are not finite. All storage is kept between frames.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/cell_grid.hpp"

namespace zodi_core::neighbors {

class NearestSearch {
 public:
  static constexpr std::size_t kPad = CandidateColumns::kPad;

  // Prepares one frame. `frame` and `b` must stay valid until the last
  // nearest() of this frame.
  void prepare(std::span<const Vec4f> frame, std::span<const uint32_t> b, const CellBox& cell);

  // Whether the prepared frame is searched on a grid.
  bool uses_grid() const noexcept { return grid_; }

  // Hands the candidates around p to answer(const CandidateBlock&), which
  // returns the distance within which candidates are still wanted (a
  // negative value ends the search).
  template <class Answer>
  void nearest(const Vec4f& p, Answer&& answer);

 private:
  // One axis of the grid as a query sees it: cell i spans [lo + i w,
  // lo + (i + 1) w] along the axis (along its height, for a periodic grid),
  // the query sits at q in cell c, and the offsets from c that it may take
  // run from `first` to `last` (on a periodic axis, the n images nearest it).
  // On an open grid the end cells reach on to infinity.
  struct Axis {
    double lo = 0.0, w = 0.0, iw = 0.0;  // iw: 1 / w, 0 for a flat axis of one cell
    double q = 0.0, u = 0.0;             // u: the query in cell widths from lo
    int n = 1, c = 0, first = 0, last = 0;
    bool open_ends = false;

    // The least distance along the axis from the query to cell c + o.
    double gap(int o) const noexcept {
      const int i = c + o;
      const double a = lo + static_cast<double>(i) * w;
      double below = a - q, above = q - (a + w);
      if (open_ends) {
        if (i == 0) below = 0.0;
        if (i == n - 1) above = 0.0;
      }
      return below > 0.0 ? below : (above > 0.0 ? above : 0.0);
    }
    // Narrows offsets [from, to] to the cells within r of the query.
    void cut(double r, int& from, int& to) const noexcept {
      if (!(iw > 0.0)) return;
      double lo_o = std::ceil(u - r * iw) - 1.0 - c, hi_o = std::floor(u + r * iw) - c;
      if (open_ends) {
        lo_o = std::min(lo_o, static_cast<double>(n - 1 - c));
        hi_o = std::max(hi_o, static_cast<double>(-c));
      }
      if (lo_o > from) from = lo_o > to ? to + 1 : static_cast<int>(lo_o);
      if (hi_o < to) to = hi_o < from ? from - 1 : static_cast<int>(hi_o);
    }
    // The cell c + o of the grid (wrapped on a periodic axis).
    int index(int o) const noexcept {
      const int i = c + o;
      return i < 0 ? i + n : (i >= n ? i - n : i);
    }
  };

  // The least distance along all axes from gaps along each: their root sum
  // of squares for axes at right angles, their largest otherwise.
  double joint(double a, double b) const noexcept {
    return right_angles_ ? std::sqrt(a * a + b * b) : std::max(a, b);
  }
  // What is left of reach r along the other axes beyond a gap g.
  double rest(double r, double g) const noexcept { return right_angles_ ? std::sqrt(r * r - g * g) : r; }
  // The axes as query p sees them, and the cell it sits in; false for a
  // point whose coordinates are not finite.
  bool place(const Vec4f& p, std::array<Axis, 3>& ax, uint32_t& cell) const noexcept;
  // The distance within which candidates are still wanted, widened by the
  // margin of rounding.
  struct Reach {
    double value = HUGE_VAL;
    double margin = 0.0;
    void set(double r) noexcept { value = r + margin + 1e-6 * r; }
  };
  // Hands cells [from, to] (offsets along x) of the row at offsets dy, dz
  // to `answer`; false once it ends the search.
  template <class Answer>
  bool visit_run(const std::array<Axis, 3>& ax, int dy, int dz, int from, int to, Answer& answer, Reach& reach);
  // The span of an open grid.
  void span_of_most(std::span<const Vec4f> frame, std::span<const uint32_t> b);
  // For each cell, an occupied cell at the least number of cells from it
  // (left out where most cells are occupied).
  void spread();

  std::span<const uint32_t> b_;
  bool grid_ = false;
  bool right_angles_ = true;
  bool periodic_ = false;
  GridShape shape_;
  CellList cells_;
  CandidateColumns cols_;
  std::array<double, 3> lo_{}, hi_{};            // bounds of the candidates
  std::array<double, 3> span_lo_{}, span_hi_{};  // an open grid's span
  std::vector<double> sample_;
  Mat3d inv_{};
  std::array<Axis, 3> axes_{};  // the grid's axes, before a query is placed
  double scale_ = 0.0;  // coordinates and cell, for the margin of rounding
  std::vector<uint16_t> ring_;     // per cell: how many cells from an occupied one
  std::vector<uint32_t> nearby_;   // per cell: an occupied cell that many cells away
  std::vector<uint32_t> queue_;
};

template <class Answer>
bool NearestSearch::visit_run(const std::array<Axis, 3>& ax, int dy, int dz, int from, int to, Answer& answer,
                              Reach& reach) {
  const Axis& x = ax[0];
  const uint32_t row = static_cast<uint32_t>(ax[1].index(dy) + ax[2].index(dz) * ax[1].n) * static_cast<uint32_t>(x.n);
  auto run = [&](int a, int b) {
    const uint32_t begin = cells_.start(row + static_cast<uint32_t>(a));
    const uint32_t end = cells_.start(row + static_cast<uint32_t>(b) + 1);
    if (begin == end) return true;
    const double r = answer(cols_.run(begin, end));
    if (r < 0.0) return false;
    reach.set(r);
    return true;
  };
  // On a periodic axis the cells wrap: once, as the offsets span at most n.
  const int a = x.c + from, b = x.c + to;
  if (b < 0) return run(a + x.n, b + x.n);
  if (a < 0) return run(a + x.n, x.n - 1) && run(0, b);
  if (a >= x.n) return run(a - x.n, b - x.n);
  if (b >= x.n) return run(a, x.n - 1) && run(0, b - x.n);
  return run(a, b);
}

template <class Answer>
void NearestSearch::nearest(const Vec4f& p, Answer&& answer) {
  std::array<Axis, 3> ax;
  uint32_t cell = 0;
  if (!grid_ || !place(p, ax, cell)) {
    answer(cols_.run(0, b_.size()));
    return;
  }
  // Rounding in the caller's measure of a distance (a difference taken in
  // single precision, through an image) stays far below this margin.
  Reach reach;
  const double far = std::max({std::fabs(double(p[0])), std::fabs(double(p[1])), std::fabs(double(p[2]))});
  reach.margin = 1e-6 * (scale_ + far);
  // The query's own cell, or where it is empty an occupied cell among the
  // nearest: a first answer before the shells.
  const int start = ring_.empty() ? 0 : ring_[cell];
  const uint32_t first = start > 0 ? nearby_[cell] : cell;
  if (cells_.start(first) < cells_.start(first + 1)) {
    const double r = answer(cols_.run(cells_.start(first), cells_.start(first + 1)));
    if (r < 0.0) return;
    reach.set(r);
  }
  for (int k = std::max(start, 1);; ++k) {
    // Shell k: the cells k cells from the query's along at least one axis.
    // A cell beyond it is farther along that axis than the shell's nearest
    // side; past the last shell every cell was seen.
    double bound = HUGE_VAL;
    bool any = false;
    for (const Axis& a : ax) {
      if (k <= a.last) bound = std::min(bound, a.gap(k)), any = true;
      if (-k >= a.first) bound = std::min(bound, a.gap(-k)), any = true;
    }
    if (!any || bound > reach.value) return;
    const Axis &x = ax[0], &y = ax[1], &z = ax[2];
    // The cells of the shell within reach: planes along z, rows along y,
    // runs along x (the whole row on the shell's faces, its two ends inside).
    int z_from = std::max(-k, z.first), z_to = std::min(k, z.last);
    z.cut(reach.value, z_from, z_to);
    for (int dz = z_from; dz <= z_to; ++dz) {
      const double gz = z.gap(dz);
      if (gz > reach.value) continue;
      int y_from = std::max(-k, y.first), y_to = std::min(k, y.last);
      y.cut(rest(reach.value, gz), y_from, y_to);
      for (int dy = y_from; dy <= y_to; ++dy) {
        const double across = joint(y.gap(dy), gz);
        if (across > reach.value) continue;
        const double along = rest(reach.value, across);
        int from = std::max(-k, x.first), to = std::min(k, x.last);
        if (dz == -k || dz == k || dy == -k || dy == k) {
          x.cut(along, from, to);
          if (from <= to && !visit_run(ax, dy, dz, from, to, answer, reach)) return;
        } else {
          if (from == -k && x.gap(-k) <= along && !visit_run(ax, dy, dz, -k, -k, answer, reach)) return;
          if (to == k && x.gap(k) <= along && !visit_run(ax, dy, dz, k, k, answer, reach)) return;
        }
      }
    }
  }
}

}  // namespace zodi_core::neighbors
