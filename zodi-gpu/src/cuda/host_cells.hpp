#pragma once
// Points of one frame filed into a grid of cells on the host, for kernels
// that visit the cells around a point. Cells are at least `reach` wide (with
// a small margin), so two points closer than reach (through the nearest
// periodic image, on a periodic grid) lie in the same or neighbouring cells
// along every axis. Cells are numbered with x fastest. A triclinic cell is
// divided along its fractional coordinates, each slice at least `reach`
// thick between its lattice planes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zodi-gpu/src/cuda/float4.hpp"

namespace zodi_gpu::cuda {

class HostCells {
 public:
  // A periodic grid over an orthorhombic box of edges `l`. An axis whose
  // edge is not positive and finite, or too short for three cells, has one
  // cell (every image of a point is then in that cell).
  void periodic(const std::array<float, 3>& l, double reach, std::size_t max_cells);
  // A periodic grid over a general cell, given by the rows of the inverse
  // of its matrix (whose rows are the cell vectors a, b, c). A point's cell
  // is that of its fractional coordinates p · inverse, wrapped into [0, 1).
  void triclinic(const std::array<float, 9>& inv, double reach, std::size_t max_cells);
  // An open grid over the bulk of the finite points frame[idx[k]], taken
  // as the neighbour search on the host takes it: the few points beyond
  // it belong to a border cell. Points far out of it (outside its far box)
  // are set apart where they can be: those more than a few reaches from the
  // bulk and from each other form groups, each with an open grid of its
  // own, and the grids are packed side by side in one block of cells, so
  // that a clump far out no longer meets all of itself in one border cell.
  // Points of different groups are out of reach of each other, and a point
  // located in one group's grid meets every point of the others in reach
  // of it in the cells about it.
  void open(std::span<const Float4> frame, std::span<const std::uint32_t> idx, double reach, std::size_t max_cells);

  const std::array<std::uint32_t, 3>& dims() const noexcept { return n_; }
  std::size_t cells() const noexcept { return std::size_t{n_[0]} * n_[1] * n_[2]; }
  // The cell of a point (one with a coordinate that is not finite gets a
  // border cell; it is in none of them when filed).
  std::uint32_t cell_of(const Float4& p) const noexcept;

  // Files the points frame[idx[k]] in cell order: start[0..cells()] get
  // where each cell's run begins, pos[] and ids[] (idx.size()
  // each) the positions and entry numbers k. A point with a coordinate
  // that is not finite is filed in no cell: such points come after
  // start[cells()], so that a kernel never meets them. Returns the longest
  // run.
  std::uint32_t file(std::span<const Float4> frame, std::span<const std::uint32_t> idx, std::uint32_t* start,
                     Float4* pos, std::uint32_t* ids);

 private:
  void size_axes(const std::array<double, 3>& extent, double reach, std::size_t max_cells);
  // Cells along each axis of a grid of that extent, and their scale.
  static void axes_for(const std::array<double, 3>& extent, double reach, std::size_t max_cells, bool periodic,
                       std::array<std::uint32_t, 3>& n, std::array<double, 3>& scale);
  // Sets the points outside the far box apart (see open); the bulk grid
  // spans [lo, hi].
  void set_apart(std::span<const Float4> frame, std::span<const std::uint32_t> idx, double reach,
                 std::size_t max_cells, const std::array<double, 3>& lo, const std::array<double, 3>& hi,
                 const std::array<double, 3>& far_lo, const std::array<double, 3>& far_hi);
  // Lays the groups' grids side by side; false where they take more than
  // max_cells cells.
  bool pack(std::size_t max_cells);
  // The lattice cell of a finite point, and its key in the table.
  std::array<std::int64_t, 3> lattice(const double (&v)[3]) const noexcept;
  std::uint64_t key_of(std::int64_t x, std::int64_t y, std::int64_t z) const noexcept;
  // The slot of a key in the table (an empty slot where it is not there).
  std::size_t slot_of(std::uint64_t key) const noexcept;
  std::uint32_t find_root(std::uint32_t c) noexcept;

  // A group's own open grid, placed in the block: local axis axis[j] runs
  // along the block's axis j from cell at[j].
  struct Piece {
    std::array<double, 3> lo{}, scale{};
    std::array<std::uint32_t, 3> n{1, 1, 1}, at{0, 0, 0};
    std::array<std::uint8_t, 3> axis{0, 1, 2};
    std::size_t count = 0;
  };

  bool periodic_ = false;
  bool triclinic_ = false;
  std::array<std::uint32_t, 3> n_{1, 1, 1};
  std::array<double, 3> lo_{}, scale_{};
  std::array<double, 9> inv_{};  // triclinic: the inverse cell rows
  std::vector<std::uint32_t> cell_, fill_;
  std::vector<double> along_;  // open: a sample of one axis of the points

  // Groups set apart (pieces_[0] the bulk), with the lattice they are
  // found on: cells `step_` wide from `anchor_`, the far box covering
  // lattice cells box_lo_ .. box_hi_, and a table from the lattice cells of
  // the points outside it to their group.
  bool packed_ = false;
  std::vector<Piece> pieces_;
  double step_ = 0.0;
  std::array<double, 3> anchor_{};
  std::array<std::int64_t, 3> box_lo_{}, box_hi_{};
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> value_;  // the cell's number, then its group
  std::uint64_t mask_ = 0;
  int shift_ = 60;
  std::vector<std::uint32_t> far_, far_cell_, parent_, group_, order_;
  std::vector<std::array<std::int64_t, 3>> cell_at_;
  std::vector<std::array<double, 3>> piece_hi_;
};

}  // namespace zodi_gpu::cuda
