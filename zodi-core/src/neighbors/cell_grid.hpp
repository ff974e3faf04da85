#pragma once
// Space cut into a grid of cells, and sets of points filed into it.
//
// Every cell is at least `reach` wide across each pair of faces, so two
// points closer than `reach` (through any periodic image, on a periodic
// grid) lie in the same cell or in neighbouring ones. An open grid spans
// the bounding box of the points; a periodic grid cuts the cell into whole
// cells along its three vectors and files points by their fractional
// coordinates, wherever they lie. A set of points is filed by counting sort
// into one array, so each cell's points are one contiguous run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_core::neighbors {

using frame::Vec4f;

class GridShape {
 public:
  // A grid over [lo, hi] (finite corners) with cells at least `reach` wide,
  // and at most `max_cells` cells (at least one per axis).
  static GridShape open(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double reach,
                        std::size_t max_cells);
  // Whole cells of a periodic cell, at least `reach` wide, at most
  // `max_cells` of them.
  static GridShape periodic(const PeriodicCell& cell, double reach, std::size_t max_cells);

  bool is_periodic() const noexcept { return periodic_; }
  const std::array<uint32_t, 3>& dims() const noexcept { return n_; }
  std::size_t cells() const noexcept { return std::size_t{n_[0]} * n_[1] * n_[2]; }

  // The cell of a point with finite coordinates; x varies fastest.
  uint32_t cell_of(const Vec4f& p) const noexcept;

  // The distinct cells among c and its 26 neighbours (c included), each
  // once: fewer than 27 on the faces of an open grid, or where a periodic
  // axis holds fewer than three cells. Returns how many were written.
  unsigned around(uint32_t c, uint32_t (&out)[27]) const noexcept;

 private:
  uint32_t axis_index(double x, std::size_t k) const noexcept;

  bool periodic_ = false;
  std::array<uint32_t, 3> n_{1, 1, 1};
  std::array<double, 3> origin_{};  // open grids: low corner
  std::array<double, 3> scale_{};   // open grids: cells per Angstrom
  Mat3d inv_{};                      // periodic grids: to fractional coordinates
};

// One set of points (positions in a list of atom indices) filed under a grid.
class CellList {
 public:
  // Files every entry of `points` (atoms of `frame`, finite coordinates).
  void file(const GridShape& shape, std::span<const Vec4f> frame, std::span<const uint32_t> points);

  // The entries (positions in the filed list) in cell c, ascending.
  std::span<const uint32_t> cell(uint32_t c) const noexcept {
    return std::span<const uint32_t>(entries_).subspan(start_[c], start_[c + 1] - start_[c]);
  }
  // The cells holding at least one entry, ascending.
  std::span<const uint32_t> occupied() const noexcept { return occupied_; }

 private:
  std::vector<uint32_t> start_;    // cells + 1 offsets into entries_
  std::vector<uint32_t> entries_;  // positions in the filed list, grouped by cell
  std::vector<uint32_t> cell_of_;  // cell of each position
  std::vector<uint32_t> occupied_;
};

}  // namespace zodi_core::neighbors
