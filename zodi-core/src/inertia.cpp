/*
 * Diagonalises a symmetric 3x3 tensor with Eigen's self-adjoint solver, then reorders the
 * eigenpairs by ascending eigenvalue so callers get axes and values in one fixed order.
 */
#include "zodi-core/src/inertia.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

namespace zodi_core::inertia {

PrincipalAxes principal_axes_from_inertia(double xx, double yy, double zz, double xy, double xz, double yz) {
  PrincipalAxes out{};
  const double comps[6] = {xx, yy, zz, xy, xz, yz};
  // Any NaN or infinite component returns an all-NaN result at once, so the solver never sees a
  // non-finite matrix.
  for (double c : comps)
    if (!std::isfinite(c)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      for (auto& a : out.axes) a = {nan, nan, nan};
      out.values = {static_cast<float>(nan), static_cast<float>(nan), static_cast<float>(nan)};
      return out;
    }
  Eigen::Matrix3d m;
  m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m);
  const Eigen::Vector3d vals = solver.eigenvalues();
  const Eigen::Matrix3d vecs = solver.eigenvectors();
  int order[3] = {0, 1, 2};
  // Stable insertion sort by eigenvalue.
  for (int i = 1; i < 3; ++i) {
    const int key = order[i];
    int j = i - 1;
    // Strict > keeps equal eigenvalues in the solver's order; e.g. values (2, 1, 2) give order (1,
    // 0, 2).
    while (j >= 0 && vals[order[j]] > vals[key]) {
      order[j + 1] = order[j];
      --j;
    }
    order[j + 1] = key;
  }
  for (int k = 0; k < 3; ++k) {
    const int c = order[k];
    out.axes[k] = {vecs(0, c), vecs(1, c), vecs(2, c)};
    out.values[k] = static_cast<float>(vals[c]);
  }
  return out;
}

}  // namespace zodi_core::inertia
