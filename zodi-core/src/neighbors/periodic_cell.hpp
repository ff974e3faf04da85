#pragma once
// A frame's periodic cell as a neighbour search needs it: the cell matrix,
// its inverse for fractional coordinates, and the distance between each pair
// of opposite faces (how many cells of a given width fit across the cell).
#include <array>
#include <optional>

#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::neighbors {

using pbc_utils::Mat3d;

struct PeriodicCell {
  Mat3d cell{};                      // row-major, rows are the cell vectors a, b, c
  Mat3d inv{};                       // fractional coordinates s = p inv (p a row vector)
  std::array<double, 3> heights{};  // face-to-face distances across a, b and c

  // The cell of a frame when it encloses a finite, positive volume: an
  // orthorhombic cell with three finite lengths > 0, or a triclinic cell
  // with finite entries and a nonzero determinant. Nothing otherwise (no
  // cell, a flat or degenerate one), and callers then search without it.
  static std::optional<PeriodicCell> of(const CellBox& box);

  // Fractional coordinate of p along cell vector k.
  double fractional(const double (&p)[3], int k) const {
    return p[0] * inv[static_cast<std::size_t>(k)] + p[1] * inv[static_cast<std::size_t>(3 + k)] +
           p[2] * inv[static_cast<std::size_t>(6 + k)];
  }
};

}  // namespace zodi_core::neighbors
