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
  // it, and those far out of it however many, belong to a border cell.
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

  bool periodic_ = false;
  bool triclinic_ = false;
  std::array<std::uint32_t, 3> n_{1, 1, 1};
  std::array<double, 3> lo_{}, scale_{};
  std::array<double, 9> inv_{};  // triclinic: the inverse cell rows
  std::vector<std::uint32_t> cell_, fill_;
  std::vector<double> along_;  // open: a sample of one axis of the points
};

}  // namespace zodi_gpu::cuda
