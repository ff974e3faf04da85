#include "zodi-core/src/neighbors/cell_grid.hpp"

#include <algorithm>
#include <cmath>

namespace zodi_core::neighbors {

namespace {

// Cells per axis from a span and the least cell width: at least 1.
uint32_t fit(double span, double reach) {
  const double n = std::floor(span / reach);
  if (!(n >= 1.0)) return 1;
  return n >= 1024.0 ? 1024u : static_cast<uint32_t>(n);
}

// Fewer cells until the grid holds at most `max_cells`: the largest axis
// loses a tenth (at least one cell) at a time.
void shrink(std::array<uint32_t, 3>& n, std::size_t max_cells) {
  const std::size_t limit = std::max<std::size_t>(max_cells, 1);
  while (std::size_t{n[0]} * n[1] * n[2] > limit) {
    auto& big = *std::max_element(n.begin(), n.end());
    big = std::max<uint32_t>(1, big - std::max<uint32_t>(1, big / 10));
  }
}

}  // namespace

GridShape GridShape::open(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double reach,
                          std::size_t max_cells) {
  GridShape g;
  for (std::size_t k = 0; k < 3; ++k) g.n_[k] = fit(hi[k] - lo[k], reach);
  shrink(g.n_, max_cells);
  for (std::size_t k = 0; k < 3; ++k) {
    g.origin_[k] = lo[k];
    const double span = hi[k] - lo[k];
    // Width span / n >= reach; one cell takes everything when the span is 0.
    g.scale_[k] = span > 0.0 ? static_cast<double>(g.n_[k]) / span : 0.0;
  }
  return g;
}

GridShape GridShape::periodic(const PeriodicCell& cell, double reach, std::size_t max_cells) {
  GridShape g;
  g.periodic_ = true;
  for (std::size_t k = 0; k < 3; ++k) g.n_[k] = fit(cell.heights[k], reach);
  shrink(g.n_, max_cells);
  g.inv_ = cell.inv;
  return g;
}

uint32_t GridShape::axis_index(double x, std::size_t k) const noexcept {
  // x in cell widths from the low face; the top face belongs to the last
  // cell, and rounding past either face stays in the grid.
  if (!(x > 0.0)) return 0;
  return x >= static_cast<double>(n_[k]) ? n_[k] - 1 : static_cast<uint32_t>(x);
}

uint32_t GridShape::cell_of(const Vec4f& p) const noexcept {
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
    idx[k] = axis_index(x, k);
  }
  return idx[0] + n_[0] * (idx[1] + n_[1] * idx[2]);
}

namespace {

// The distinct cells next to (and at) index i along an axis of n cells.
unsigned axis_around(uint32_t i, uint32_t n, bool periodic, uint32_t (&out)[3]) {
  unsigned count = 0;
  if (i > 0) out[count++] = i - 1;
  else if (periodic && n > 2) out[count++] = n - 1;
  out[count++] = i;
  if (i + 1 < n) out[count++] = i + 1;
  else if (periodic && n > 2) out[count++] = 0;
  // Two periodic cells: the cell before is the cell after, taken once.
  return count;
}

}  // namespace

unsigned GridShape::around(uint32_t c, uint32_t (&out)[27]) const noexcept {
  const uint32_t nx = n_[0], ny = n_[1], nz = n_[2];
  uint32_t ax[3], ay[3], az[3];
  const unsigned cx = axis_around(c % nx, nx, periodic_, ax);
  const unsigned cy = axis_around((c / nx) % ny, ny, periodic_, ay);
  const unsigned cz = axis_around(c / (nx * ny), nz, periodic_, az);
  unsigned count = 0;
  for (unsigned z = 0; z < cz; ++z)
    for (unsigned y = 0; y < cy; ++y) {
      const uint32_t row = nx * (ay[y] + ny * az[z]);
      for (unsigned x = 0; x < cx; ++x) out[count++] = ax[x] + row;
    }
  return count;
}

void CellList::file(const GridShape& shape, std::span<const Vec4f> frame, std::span<const uint32_t> points) {
  const std::size_t cells = shape.cells();
  start_.assign(cells + 1, 0);
  cell_of_.resize(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const uint32_t c = shape.cell_of(frame[points[k]]);
    cell_of_[k] = c;
    ++start_[c + 1];
  }
  occupied_.clear();
  for (std::size_t c = 0; c < cells; ++c) {
    if (start_[c + 1] != 0) occupied_.push_back(static_cast<uint32_t>(c));
    start_[c + 1] += start_[c];
  }
  entries_.resize(points.size());
  // Placed from the back, so each cell's run stays in ascending order.
  for (std::size_t k = points.size(); k-- > 0;) entries_[--start_[cell_of_[k] + 1]] = static_cast<uint32_t>(k);
  // start_[c + 1] now holds the start of cell c; shift down by one.
  for (std::size_t c = 0; c < cells; ++c) start_[c] = start_[c + 1];
  start_[cells] = static_cast<uint32_t>(points.size());
}

}  // namespace zodi_core::neighbors
