#pragma once
// The periodic cell of one frame (CellBox) and the two functions that turn a
// cell into the numbers periodic-boundary arithmetic needs: box lengths for
// rectangular-only code, and the cell matrix with its inverse for code that
// handles any cell through fractional coordinates. All in 64-bit floats.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "zodi-core/src/error.hpp"

namespace zodi_core {

// A frame's periodic cell: no cell, a rectangular cell given by its three edge
// lengths, or a general cell given by its 3x3 matrix. A plain value.
//   None:          v unused (all zero).
//   Orthorhombic:  v[0..3) = lx, ly, lz (Angstrom); v[3..9) zero.
//   Triclinic:     v = the 3x3 matrix in row-major order, rows are the cell
//                  vectors a, b, c (Angstrom).
struct CellBox {
  enum class Kind : uint8_t { None = 0, Orthorhombic = 1, Triclinic = 2 };

  Kind kind = Kind::None;
  std::array<float, 9> v{};

  static constexpr CellBox None() { return CellBox{}; }
  static constexpr CellBox Orthorhombic(float lx, float ly, float lz) {
    CellBox c;
    c.kind = Kind::Orthorhombic;
    c.v[0] = lx;
    c.v[1] = ly;
    c.v[2] = lz;
    return c;
  }
  static constexpr CellBox Triclinic(const std::array<float, 9>& m) {
    CellBox c;
    c.kind = Kind::Triclinic;
    c.v = m;
    return c;
  }

  // A 3x3 matrix (row-major, rows a, b, c, already in Angstrom) as a cell:
  // Orthorhombic (m0, m4, m8) when each of the six off-diagonal values has
  // an absolute value strictly below `tol` (a NaN is not below), otherwise
  // Triclinic with the nine values.
  static constexpr CellBox from_matrix(const std::array<float, 9>& m, float tol) {
    const int off[6] = {1, 2, 3, 5, 6, 7};
    for (int i : off) {
      const float a = m[i] < 0 ? -m[i] : m[i];
      if (!(a < tol)) return Triclinic(m);
    }
    return Orthorhombic(m[0], m[4], m[8]);
  }
  // The cell as a row-major 3x3 matrix: zeros for None, the diagonal matrix
  // of the lengths for Orthorhombic, the stored values for Triclinic.
  constexpr std::array<float, 9> as_matrix() const {
    switch (kind) {
      case Kind::None: return {};
      case Kind::Orthorhombic: return {v[0], 0, 0, 0, v[1], 0, 0, 0, v[2]};
      case Kind::Triclinic: break;
    }
    return v;
  }

  constexpr bool is_none() const { return kind == Kind::None; }
  // Whether the frame has no cell: none, or one whose values are all zero,
  // which is what the formats that store a box with every frame (TRR, XTC,
  // DCD) hold for a frame without one. Every analysis takes such a frame as
  // one without a cell; this is the one place that decides it.
  constexpr bool is_absent() const {
    if (kind == Kind::None) return true;
    for (const float x : v)
      if (x != 0.0f) return false;
    return true;
  }
  // The cell as the analyses take it: None where it is absent.
  constexpr CellBox or_none() const { return is_absent() ? None() : *this; }
  constexpr bool is_orthorhombic() const { return kind == Kind::Orthorhombic; }
  constexpr bool is_triclinic() const { return kind == Kind::Triclinic; }
  // Orthorhombic: the three lengths. (For other kinds: the first three values.)
  constexpr std::array<float, 3> lengths() const { return {v[0], v[1], v[2]}; }
  // Triclinic: the nine matrix values. (For other kinds: the raw values.)
  constexpr const std::array<float, 9>& matrix() const { return v; }

  friend constexpr bool operator==(const CellBox&, const CellBox&) = default;
};

namespace pbc_utils {

using zodi_core::CellBox;

using Mat3d = std::array<double, 9>;  // row-major order of CellBox::Triclinic

// Orthorhombic: the lengths widened to double (no test on their values).
// None / Triclinic: Mismatch "orthorhombic box required for PBC".
ZResult<std::array<double, 3>> box_lengths(const CellBox& cell);

// The determinant of a 3x3 matrix (row-major), expanded along its first row.
inline double determinant3(const Mat3d& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The inverse of a 3x3 matrix (row-major) by cofactors, or nothing when its
// determinant is zero.
std::optional<Mat3d> inverse3(const Mat3d& m);

// The cell matrix and its inverse, both in the stored order of
// CellBox::Triclinic. Read column by column, the cell matrix has a, b, c as
// columns and fractional coordinates are inverse * position.
// Errors (Mismatch): "box vectors required" (None), "image requires nonzero
// box lengths" (an orthorhombic length exactly 0), "box matrix not
// invertible" (determinant exactly 0).
ZResult<std::pair<Mat3d, Mat3d>> cell_and_inv_from_box(const CellBox& cell);

// The nearest image of differences in a frame's cell: neighbors::FrameImage
// (zodi-core/src/neighbors/periodic_cell.hpp).

}  // namespace pbc_utils
}  // namespace zodi_core
