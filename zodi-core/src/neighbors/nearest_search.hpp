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
// a cell the grid spans the bulk of the candidates, and its end cells reach
// on to the few just beyond; candidates far out of the bulk (atoms that
// escaped, a run never wrapped) are filed apart in a tree of boxes, which a
// query searches too where it can hold a nearer one. With a cell, the grid
// cuts it into whole cells and a query is seen from its image in the
// primary cell; the caller may image through any lattice vector (its
// nearest image by rounding fractional coordinates, say). Candidates very
// far from the origin are searched apart, so that the margin their
// rounding needs does not widen every search.
//
// A candidate with a coordinate that is not finite is absent: it is never
// handed out. A query point whose coordinates are not finite is handed
// nothing, and so is every query when no candidate is left. Candidates
// that cannot be filed (a cell without a finite, positive volume, very few
// candidates) come as one run of all, in list order. All storage is kept
// between frames.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/cell_grid.hpp"
#include "zodi-core/src/neighbors/point_tree.hpp"

namespace zodi_core::neighbors {

class NearestSearch {
 public:
  static constexpr std::size_t kPad = CandidateColumns::kPad;

  // Prepares one frame. `frame` and `b` must stay valid until the last
  // nearest() of this frame.
  void prepare(std::span<const Vec4f> frame, std::span<const uint32_t> b, const CellBox& cell);

  // Whether the prepared frame is searched on a grid.
  bool uses_grid() const noexcept { return grid_; }
  // Whether no candidate is left (none listed, or none finite).
  bool empty() const noexcept { return listed_ == 0 && outer_.empty() && !far_used_; }

  // Hands the candidates around p to answer(const CandidateBlock&), which
  // returns the distance within which candidates are still wanted (a
  // negative value ends the search).
  template <class Answer>
  void nearest(const Vec4f& p, Answer&& answer) {
    if (!finite_xyz(p)) return;
    double last = HUGE_VAL;
    search(p, answer, last);
  }

 private:
  // Where an entry of `b` is searched.
  enum Place : uint8_t {
    kFiled = 0,      // in this search's grid (or its one run)
    kNotFinite = 1,  // nowhere
    kOuter = 2,      // in the tree: far out of the bulk, without a cell
    kFar = 3,        // in the search apart: far from the origin, with a cell
    kElsewhere = 4,  // another search's
  };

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
  // The axes as query p sees them, and the cell it sits in.
  void place(const Vec4f& p, std::array<Axis, 3>& ax, uint32_t& cell) const noexcept;
  // The distance within which candidates are still wanted, widened by the
  // margin of rounding.
  struct Reach {
    double value = HUGE_VAL;
    double margin = 0.0;
    void set(double r) noexcept { value = r + margin + 1e-6 * r; }
  };
  // Files the entries of b_ placed kFiled; `split` sets those far out
  // apart first. `known`, where given, is the cell as a PeriodicCell.
  void file(std::span<const Vec4f> frame, const CellBox& cell, bool split, const PeriodicCell* known = nullptr);
  // Those of the entries placed kFiled whose coordinates lie beyond `limit`
  // in magnitude go to far_ (which files them in `pc`, the cell's
  // PeriodicCell), the others' bounds to lo_, hi_.
  void split_far(std::span<const Vec4f> frame, const CellBox& cell, const PeriodicCell& pc, double limit);
  // Those of the entries placed kFiled beyond the bulk's span (by a quarter
  // of its widest side) go to the tree, the others' bounds to lo_, hi_.
  void split_outer(std::span<const Vec4f> frame);
  // Entries placed kFiled.
  std::size_t count_filed() const noexcept;
  // The search from p with the caller's last answer; false once it ended it.
  template <class Answer>
  bool search(const Vec4f& p, Answer& answer, double& last);
  // The grid's part of it (or the one run).
  template <class Ask>
  bool search_cells(const Vec4f& p, Ask& ask, Reach& reach);
  // Hands cells [from, to] (offsets along x) of the row at offsets dy, dz
  // to `ask`; false once it ends the search.
  template <class Ask>
  bool visit_run(const std::array<Axis, 3>& ax, int dy, int dz, int from, int to, Ask& ask);
  // The span of an open grid.
  void span_of_most(std::span<const Vec4f> frame);
  // For each cell, an occupied cell at the least number of cells from it
  // (left out where most cells are occupied).
  void spread();

  std::span<const uint32_t> b_;
  std::vector<uint8_t> place_;  // per entry of b_ (empty: all kFiled)
  std::size_t listed_ = 0;      // candidates of the one run, without a grid
  bool grid_ = false;
  bool right_angles_ = true;
  bool periodic_ = false;
  GridShape shape_;
  CellList cells_;
  CandidateColumns cols_;
  std::vector<uint32_t> order_;  // the one run's entries
  std::array<double, 3> lo_{}, hi_{};            // bounds of the candidates filed here
  std::array<double, 3> span_lo_{}, span_hi_{};  // an open grid's span
  std::vector<double> sample_;
  Mat3d inv_{};
  std::array<Axis, 3> axes_{};  // the grid's axes, before a query is placed
  double scale_ = 0.0;  // candidates and cell, for the margin of rounding (with a cell)
  std::vector<uint16_t> ring_;     // per cell: how many cells from an occupied one
  std::vector<uint32_t> nearby_;   // per cell: an occupied cell that many cells away
  std::vector<uint32_t> queue_;
  // Candidates far out of the bulk, without a cell: outside the box
  // [inner_lo_, inner_hi_], in a tree.
  PointTree outer_;
  CandidateColumns outer_cols_;
  std::array<double, 3> inner_lo_{}, inner_hi_{};
  // Candidates far from the origin, with a cell.
  std::unique_ptr<NearestSearch> far_;
  bool far_used_ = false;
};

template <class Ask>
bool NearestSearch::visit_run(const std::array<Axis, 3>& ax, int dy, int dz, int from, int to, Ask& ask) {
  const Axis& x = ax[0];
  const uint32_t row = static_cast<uint32_t>(ax[1].index(dy) + ax[2].index(dz) * ax[1].n) * static_cast<uint32_t>(x.n);
  auto run = [&](int a, int b) {
    const uint32_t begin = cells_.start(row + static_cast<uint32_t>(a));
    const uint32_t end = cells_.start(row + static_cast<uint32_t>(b) + 1);
    return begin == end || ask(cols_.run(begin, end));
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
bool NearestSearch::search(const Vec4f& p, Answer& answer, double& last) {
  const double q[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
  // Rounding in the caller's measure of a distance (a difference taken in
  // single precision, through an image) stays far below this margin. Without
  // a cell the candidates within reach are no farther from the origin than
  // the query and the reach.
  Reach reach;
  const double far = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])});
  reach.margin = 1e-6 * ((periodic_ ? scale_ : 0.0) + far);
  if (last < HUGE_VAL) reach.set(last);
  auto ask = [&](const CandidateBlock& blk) {
    const double r = answer(blk);
    if (r < 0.0) return false;
    last = r;
    reach.set(r);
    return true;
  };
  auto search_outer = [&]() {
    double r = reach.value;
    return outer_.nearest(q, r, [&](uint32_t begin, uint32_t end) {
      return ask(outer_cols_.run(begin, end)) ? reach.value : -1.0;
    });
  };
  // Outer candidates lie outside the inner box: a query inside it is at
  // least its depth there from each.
  double depth = HUGE_VAL;
  if (!outer_.empty())
    for (std::size_t k = 0; k < 3; ++k) depth = std::min({depth, q[k] - inner_lo_[k], inner_hi_[k] - q[k]});
  const bool outer_first = !outer_.empty() && depth < 0.0;
  if (outer_first && !search_outer()) return false;
  if (!search_cells(p, ask, reach)) return false;
  if (!outer_first && !outer_.empty() && depth <= reach.value && !search_outer()) return false;
  return !far_used_ || far_->search(p, answer, last);
}

template <class Ask>
bool NearestSearch::search_cells(const Vec4f& p, Ask& ask, Reach& reach) {
  if (!grid_) return listed_ == 0 || ask(cols_.run(0, listed_));
  if (!periodic_) {
    // No candidate is nearer than the box that holds them all.
    const double out2 = box_gap2(p, lo_, hi_);
    if (out2 > reach.value * reach.value) return true;
  }
  std::array<Axis, 3> ax;
  uint32_t cell = 0;
  place(p, ax, cell);
  // The query's own cell, or where it is empty an occupied cell among the
  // nearest: a first answer before the shells.
  const int start = ring_.empty() ? 0 : ring_[cell];
  const uint32_t first = start > 0 ? nearby_[cell] : cell;
  if (cells_.start(first) < cells_.start(first + 1) &&
      !ask(cols_.run(cells_.start(first), cells_.start(first + 1))))
    return false;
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
    if (!any || bound > reach.value) return true;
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
          if (from <= to && !visit_run(ax, dy, dz, from, to, ask)) return false;
        } else {
          if (from == -k && x.gap(-k) <= along && !visit_run(ax, dy, dz, -k, -k, ask)) return false;
          if (to == k && x.gap(k) <= along && !visit_run(ax, dy, dz, k, k, ask)) return false;
        }
      }
    }
  }
}

}  // namespace zodi_core::neighbors
