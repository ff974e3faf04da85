#pragma once
// Space cut into a grid of cells, and sets of points filed into it.
//
// Cells are at least reach / m wide across each pair of faces (m, the
// subdivision, is 1 to 3), so two points closer than `reach` (through any
// periodic image, on a periodic grid) lie at most m cells apart along each
// axis. An open grid spans a box given by its corners, and its end cells
// along each axis reach on to infinity to hold points beyond them; a
// periodic grid cuts the cell into whole cells along its three vectors and
// files points by their fractional coordinates, wherever they lie.
//
// Cells are numbered with x fastest, so a row of neighbouring cells along x
// is one contiguous run of a list filed by counting sort. The neighbourhood
// of a cell is given as rows (a y and z offset and the cells it takes along
// x), left out where no point of the row's cells can come within `reach` of
// the cell: the least distance between two cells is exact, for cells with
// right angles and for the parallelepipeds of a skewed cell alike.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_core::neighbors {

using frame::finite_xyz;
using frame::Vec4f;

class GridShape {
 public:
  static constexpr int kMaxSubdivision = 3;

  // One row of a neighbourhood: offsets dy, dz and the offsets lo to hi
  // along x (lo = -hi for cells with right angles).
  struct Row {
    int8_t dy = 0, dz = 0, lo = 0, hi = 0;
  };

  // A grid over [lo, hi] (finite corners) with cells at least reach / m
  // wide, and at most `max_cells` cells (at least one per axis). Points
  // beyond [lo, hi] go into the end cells.
  static GridShape open(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double reach, int m,
                        std::size_t max_cells);
  // Whole cells of a periodic cell cut along its reduced basis
  // (PeriodicCell::reduced), at least reach / m wide across each pair of
  // faces, at most `max_cells` of them.
  static GridShape periodic(const PeriodicCell& cell, double reach, int m, std::size_t max_cells);

  bool is_periodic() const noexcept { return periodic_; }
  const std::array<uint32_t, 3>& dims() const noexcept { return n_; }
  std::size_t cells() const noexcept { return std::size_t{n_[0]} * n_[1] * n_[2]; }
  std::span<const Row> rows() const noexcept { return std::span<const Row>(rows_.data(), n_rows_); }
  // Cells of the neighbourhood of an inner cell (no wrap, no border).
  std::size_t neighbourhood() const noexcept { return neighbourhood_; }
  int subdivision() const noexcept { return m_; }
  // Periodic grids: the rows of the basis the cells are cut along, and the
  // matrix to fractional coordinates in it.
  const Mat3d& basis() const noexcept { return basis_; }
  const Mat3d& to_fractional() const noexcept { return inv_; }
  // Whether every neighbour offset reaches a distinct cell (at least 2m + 1
  // cells along each axis of a periodic grid): each cell of a neighbourhood
  // is then seen through one lattice shift.
  bool distinct_offsets() const noexcept {
    const uint32_t need = static_cast<uint32_t>(2 * m_ + 1);
    return !periodic_ || (n_[0] >= need && n_[1] >= need && n_[2] >= need);
  }

  // The cell of a point with finite coordinates (one that is not finite
  // gets some cell of the grid).
  uint32_t cell_of(const Vec4f& p) const noexcept;

 private:
  void make_rows(const std::array<double, 3>& widths, double reach);
  // The same for parallelepiped cells: rows of the basis `rows` (the
  // heights across them `heights`) split in n_ cells along each.
  void make_skewed_rows(const Mat3d& rows, const std::array<double, 3>& heights, double reach);
  void add_row(int dy, int dz, int lo, int hi);

  bool periodic_ = false;
  std::array<uint32_t, 3> n_{1, 1, 1};
  std::array<double, 3> origin_{};  // open grids: low corner
  std::array<double, 3> scale_{};   // open grids: cells per Angstrom
  Mat3d inv_{};                      // periodic grids: to fractional coordinates
  Mat3d basis_{};                    // periodic grids: the basis cut into cells
  int m_ = 1;
  std::array<Row, (2 * kMaxSubdivision + 1) * (2 * kMaxSubdivision + 1)> rows_{};
  std::size_t n_rows_ = 0;
  std::size_t neighbourhood_ = 0;
};


// Widens [lo, hi] to hold the listed atoms of `frame` whose coordinates are
// all finite. When some are not, `place` gets one flag per entry: `flag`
// for those, 0 for the others, and the result is true; otherwise `place`
// is left as it is.
bool finite_bounds(std::span<const Vec4f> frame, std::span<const uint32_t> list, std::vector<uint8_t>& place,
                   uint8_t flag, std::array<double, 3>& lo, std::array<double, 3>& hi);

// The squared distance from point q to the box [lo, hi] (0 inside it).
template <class Point, class Bound>
inline double box_gap2(const Point& q, const Bound& lo, const Bound& hi) noexcept {
  double s = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double v = static_cast<double>(q[k]), l = static_cast<double>(lo[k]), h = static_cast<double>(hi[k]);
    const double g = v < l ? l - v : (v > h ? v - h : 0.0);
    s += g * g;
  }
  return s;
}

// One list of atoms and the place of each entry (empty while every entry
// is placed 0, in the grid).
struct PlacedList {
  std::span<const uint32_t> list;
  std::vector<uint8_t>* place = nullptr;
};

// Flags `flag` the entries placed 0 (in the grid) of `lists` whose atom of
// `frame` lies outside the box [inner_lo, inner_hi] (an empty place is
// filled with 0 first), and narrows [lo, hi], the bounds of every such
// entry on entry, to those of the entries left inside. True if any is
// flagged; where [lo, hi] lies within the box nothing is walked or changed.
bool mark_outside(std::span<const Vec4f> frame, std::span<const PlacedList> lists, uint8_t flag,
                  const std::array<double, 3>& inner_lo, const std::array<double, 3>& inner_hi,
                  std::array<double, 3>& lo, std::array<double, 3>& hi);

// The span of the values of `sample` (not empty; reordered) but the
// sample.size() / `trim` lowest and highest, widened by 2 % of itself at
// each end: the part of an axis nearly all points lie on, so that a few
// strays far out go to the end cells instead of stretching every cell.
std::pair<double, double> span_of_most(std::vector<double>& sample, std::size_t trim);

// span_of_most, cut down to the bulk of the points where more than the
// trimmed share lies far out (atoms that escaped, or an unwrapped run): the
// stretch around the middle half of the values that stays at least a
// sixteenth as dense as that half, widened by 2 % of itself at each end.
// The same as span_of_most where the span is less than six times the
// middle half's (every ordinary distribution: a box of solvent, a protein).
std::pair<double, double> bulk_span(std::vector<double>& sample, std::size_t trim);

// Points sampled for the bulk of an open grid's points.
inline constexpr std::size_t kBulkSample = 4096;

// Point j of the kBulkSample points (all n where there are no more) a bulk
// is sampled from, out of n, in a scrambled order: points k apart may share
// a pattern (every twentieth molecule moved, or every third atom a water's
// oxygen) that every k-th point would take for the whole. (A prime above
// any list's length takes 0, 1, 2, ... to distinct points.)
inline std::size_t bulk_sample_point(std::size_t j, std::size_t n) noexcept {
  constexpr std::uint64_t kScramble = 2654435761u;
  return n <= kBulkSample ? j : static_cast<std::size_t>((std::uint64_t{j} * kScramble) % n);
}

// Narrows [lo, hi] to the bulk of n points along each axis: bulk_span (the
// 1/200 at each end trimmed) of the finite values of the points
// bulk_sample_point picks. coord(i, k) gives axis k of point i; `sample` is
// scratch.
template <class Coord>
void narrow_to_bulk(std::size_t n, Coord&& coord, std::vector<double>& sample, std::array<double, 3>& lo,
                    std::array<double, 3>& hi) {
  const std::size_t count = std::min(n, kBulkSample);
  for (std::size_t k = 0; k < 3; ++k) {
    sample.clear();
    for (std::size_t j = 0; j < count; ++j) {
      const double v = coord(bulk_sample_point(j, n), k);
      if (std::isfinite(v)) sample.push_back(v);
    }
    if (sample.empty()) continue;
    const auto [low, high] = bulk_span(sample, 200);
    lo[k] = std::max(lo[k], low);
    hi[k] = std::min(hi[k], high);
  }
}

// The box of an open grid beyond which points lie far out of the bulk
// [span_lo, span_hi] of them (they are set apart from the cells): the span
// widened at each side by a quarter of its widest side, and by two reaches
// at least, so that few points inside come within reach of one outside.
inline void far_box(const std::array<double, 3>& span_lo, const std::array<double, 3>& span_hi, double reach,
                    std::array<double, 3>& lo, std::array<double, 3>& hi) noexcept {
  const double widest = std::max({span_hi[0] - span_lo[0], span_hi[1] - span_lo[1], span_hi[2] - span_lo[2]});
  const double margin = std::max(0.25 * widest, 2.0 * reach);
  for (std::size_t k = 0; k < 3; ++k) {
    lo[k] = span_lo[k] - margin;
    hi[k] = span_hi[k] + margin;
  }
}

// Whether the point v lies within the box [lo, hi] (one not finite does not).
inline bool in_box(const double (&v)[3], const std::array<double, 3>& lo, const std::array<double, 3>& hi) noexcept {
  bool inside = true;
  for (std::size_t k = 0; k < 3; ++k) inside &= (v[k] >= lo[k]) & (v[k] <= hi[k]);
  return inside;
}

// A run of candidates: n entries of a candidate list.
struct CandidateBlock {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* z = nullptr;
  const uint32_t* entry = nullptr;  // positions in the candidate list
  std::size_t n = 0;
};

// The coordinates of a list of atoms as contiguous columns, in an order of
// its entries (cell order on a grid), exactly as the frame holds them. The
// columns go on past the last entry into kPad entries at +infinity, so
// vector loops may read whole lanes past the end of a run. Storage is
// grown only.
class CandidateColumns {
 public:
  static constexpr std::size_t kPad = 8;

  // Entries order[0], order[1], ... of `list` (atoms of `frame`).
  void gather(std::span<const Vec4f> frame, std::span<const uint32_t> order, std::span<const uint32_t> list);
  // Entries 0, 1, ... of `list`, in list order.
  void gather_in_order(std::span<const Vec4f> frame, std::span<const uint32_t> list);
  // The gathered candidates from position `begin` to `end`.
  CandidateBlock run(std::size_t begin, std::size_t end) const noexcept {
    return CandidateBlock{x_.data() + begin, y_.data() + begin, z_.data() + begin, entry_.data() + begin,
                          end - begin};
  }

 private:
  void reserve(std::size_t n);

  std::vector<float> x_, y_, z_;
  std::vector<uint32_t> entry_;
};

// One set of points (positions in a list of atom indices) filed under a grid.
class CellList {
 public:
  // The cell of an entry left out of the grid.
  static constexpr uint32_t kNotFiled = UINT32_MAX;

  // Files the entries of `points` (atoms of `frame`, finite coordinates);
  // where `left_out` is given (one flag per entry), those flagged nonzero
  // are not filed.
  void file(const GridShape& shape, std::span<const Vec4f> frame, std::span<const uint32_t> points,
            std::span<const uint8_t> left_out = {});

  // Where cell c's entries start in order(); start(c + 1) is where they end.
  uint32_t start(uint32_t c) const noexcept { return start_[c]; }
  // Every entry (position in the filed list), grouped by cell in cell
  // order, ascending within a cell.
  std::span<const uint32_t> order() const noexcept { return entries_; }
  // The cell of the entry at `position` in the filed list (kNotFiled for
  // one left out).
  uint32_t cell_of(std::size_t position) const noexcept { return cell_of_[position]; }
  // The cells holding at least one entry, ascending.
  std::span<const uint32_t> occupied() const noexcept { return occupied_; }

 private:
  std::vector<uint32_t> start_;    // cells + 1 offsets into entries_
  std::vector<uint32_t> entries_;  // positions in the filed list, grouped by cell
  std::vector<uint32_t> cell_of_;  // cell of each position
  std::vector<uint32_t> occupied_;
};

// The index along an axis of n cells of a position x in cell widths from
// the low face: the top face belongs to the last cell, and rounding past
// either face stays in the grid.
inline uint32_t axis_cell(double x, uint32_t n) noexcept {
  if (!(x > 0.0)) return 0;
  return x >= static_cast<double>(n) ? n - 1 : static_cast<uint32_t>(x);
}

inline uint32_t GridShape::cell_of(const Vec4f& p) const noexcept {
  const double q[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
  uint32_t idx[3];
  for (std::size_t k = 0; k < 3; ++k) {
    double x;
    if (periodic_) {
      const double s = q[0] * inv_[k] + q[1] * inv_[3 + k] + q[2] * inv_[6 + k];
      x = (s - std::floor(s)) * static_cast<double>(n_[k]);
    } else {
      x = (q[k] - origin_[k]) * scale_[k];
    }
    idx[k] = axis_cell(x, n_[k]);
  }
  return idx[0] + n_[0] * (idx[1] + n_[1] * idx[2]);
}

}  // namespace zodi_core::neighbors
