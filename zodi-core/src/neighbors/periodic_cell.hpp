#pragma once
// A frame's periodic cell as a neighbour search needs it: the cell matrix,
// its inverse for fractional coordinates, and the distance between each pair
// of opposite faces (how many cells of a given width fit across the cell).
// And the nearest periodic image of a difference in any cell.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "support/src/numeric.hpp"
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

// The nearest periodic image of a difference d (a row vector) in a cell H
// (rows the cell vectors a, b, c). The rounded image comes first: the
// fractional coordinates s = d H^-1 lose their nearest integers (halves away
// from zero) and s H is the image. In an orthorhombic cell that is the
// nearest one. In a skewed cell (a rhombic dodecahedron, a truncated
// octahedron) it is too while it is no longer than half the shortest lattice
// vector; past that a nearer image may lie one or two lattice vectors away,
// and every image that can be nearer is tried: one nearer than r has each
// fractional coordinate within r / (height across that cell vector) of 0.
class NearestImage {
 public:
  // No cell: differences stay as they are.
  NearestImage() = default;
  // The cell and its inverse (as cell_and_inv_from_box gives them).
  NearestImage(const Mat3d& cell, const Mat3d& inv);

  bool on() const noexcept { return on_; }
  // Up to this squared length the rounded image is the nearest one
  // (infinite in an orthorhombic cell and without a cell).
  double rounded_is_nearest2() const noexcept { return safe2_; }
  // No image but the rounded one is shorter than this (squared): another
  // has a fractional coordinate of at least 1/2 in magnitude, so it is at
  // least half the least height long.
  double others_at_least2() const noexcept { return others2_; }

  // d becomes its rounded image, s that image's fractional coordinates;
  // returns its squared length. Without a cell d stays (s is not set).
  double rounded2(double (&d)[3], double (&s)[3]) const noexcept {
    if (on_) {
      for (std::size_t j = 0; j < 3; ++j) {
        s[j] = d[0] * inv_[j] + d[1] * inv_[3 + j] + d[2] * inv_[6 + j];
        s[j] -= vorn_support::num::round_half_away(s[j]);
      }
      for (std::size_t j = 0; j < 3; ++j) d[j] = s[0] * cell_[j] + s[1] * cell_[3 + j] + s[2] * cell_[6 + j];
    }
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }

  // Given the rounded image d (its fractional coordinates s, its squared
  // length r2): d becomes the nearest image shorter than sqrt(within2), if
  // one is shorter than d; returns the squared length of d. An image no
  // shorter than sqrt(within2) is not sought, so a caller after the least
  // distance passes the least so far.
  double nearer2(double (&d)[3], const double (&s)[3], double r2, double within2) const noexcept {
    // Another image has some s_k + m_k at least 1 - |s_k| from 0, so it is
    // at least the least (1 - |s_k|) h_k long.
    const double want2 = r2 < within2 ? r2 : within2;
    double bound = (1.0 - std::fabs(s[0])) * heights_[0];
    bound = std::min(bound, (1.0 - std::fabs(s[1])) * heights_[1]);
    bound = std::min(bound, (1.0 - std::fabs(s[2])) * heights_[2]);
    if (bound * bound * (1.0 - 1e-9) >= want2) return r2;
    return search2(d, s, r2, want2);
  }

  // d becomes its nearest image; returns its squared length.
  double nearest2(double (&d)[3]) const noexcept {
    double s[3];
    const double r2 = rounded2(d, s);
    return r2 <= safe2_ || r2 <= others2_ ? r2 : nearer2(d, s, r2, r2);
  }

  // The most lattice vectors tried along one cell vector each way: enough
  // for any cell in the reduced form simulation packages write (and the
  // bound on the work in a cell too flat for it).
  static constexpr int kMaxShift = 3;

 private:
  // nearer2 past its first test: every image that can be shorter than
  // sqrt(want2).
  double search2(double (&d)[3], const double (&s)[3], double r2, double want2) const noexcept;

  Mat3d cell_{};
  Mat3d inv_{};
  std::array<double, 3> heights_{};      // across each cell vector
  std::array<double, 3> inv_heights_{};  // 1 / those
  double safe2_ = std::numeric_limits<double>::infinity();
  double others2_ = std::numeric_limits<double>::infinity();
  bool on_ = false;
};

}  // namespace zodi_core::neighbors
