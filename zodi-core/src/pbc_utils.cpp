/*
 * Turns a frame's CellBox into the numbers periodic-boundary arithmetic needs. box_lengths passes
 * orthorhombic edges through as doubles, and cell_and_inv_from_box builds the cell matrix and its
 * inverse. Orthorhombic cells take a diagonal shortcut; triclinic ones go through the cofactor
 * inverse3. Each failure is a Mismatch error.
 */
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::pbc_utils {

ZResult<std::array<double, 3>> box_lengths(const CellBox& cell) {
  // Only the kind is checked: zero or negative lengths pass through unchanged.
  if (!cell.is_orthorhombic()) return Err(ZodiError::Mismatch("orthorhombic box required for PBC"));
  return std::array<double, 3>{static_cast<double>(cell.v[0]), static_cast<double>(cell.v[1]),
                               static_cast<double>(cell.v[2])};
}

ZResult<std::pair<Mat3d, Mat3d>> cell_and_inv_from_box(const CellBox& cell) {
  switch (cell.kind) {
    case CellBox::Kind::None:
      return Err(ZodiError::Mismatch("box vectors required"));
    case CellBox::Kind::Orthorhombic: {
      const double lx = cell.v[0], ly = cell.v[1], lz = cell.v[2];
      // Only an exact zero is refused; a negative length gives a negative diagonal and reciprocal,
      // e.g. lx = -4 gives -0.25.
      if (lx == 0.0 || ly == 0.0 || lz == 0.0)
        return Err(ZodiError::Mismatch("image requires nonzero box lengths"));
      Mat3d m{lx, 0, 0, 0, ly, 0, 0, 0, lz};
      Mat3d inv{1.0 / lx, 0, 0, 0, 1.0 / ly, 0, 0, 0, 1.0 / lz};
      return std::pair<Mat3d, Mat3d>{m, inv};
    }
    case CellBox::Kind::Triclinic:
      break;
  }
  // Triclinic leaves the switch and reaches this general path, which copies the nine stored values
  // in their row-major order.
  Mat3d m;
  for (int i = 0; i < 9; ++i) m[i] = static_cast<double>(cell.v[i]);
  const auto inv = inverse3(m);
  if (!inv) return Err(ZodiError::Mismatch("box matrix not invertible"));
  return std::pair<Mat3d, Mat3d>{m, *inv};
}

std::optional<Mat3d> inverse3(const Mat3d& m) {
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7],
               m8 = m[8];
  const double det = determinant3(m);
  // Only an exactly zero determinant is refused; a nearly singular matrix yields a very large
  // inverse.
  if (det == 0.0) return std::nullopt;
  // Each entry is a transposed cofactor over the determinant; for diag(2, 4, 5), det is 40 and the
  // first entry is (4*5 - 0)/40 = 0.5.
  return Mat3d{(m4 * m8 - m5 * m7) / det, (m2 * m7 - m1 * m8) / det, (m1 * m5 - m2 * m4) / det,
               (m5 * m6 - m3 * m8) / det, (m0 * m8 - m2 * m6) / det, (m2 * m3 - m0 * m5) / det,
               (m3 * m7 - m4 * m6) / det, (m1 * m6 - m0 * m7) / det, (m0 * m4 - m1 * m3) / det};
}

}  // namespace zodi_core::pbc_utils
