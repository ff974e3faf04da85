#pragma once
// Principal axes of a symmetric 3x3 tensor (an inertia or gyration tensor).
#include <array>

namespace zodi_core::inertia {

struct PrincipalAxes {
  std::array<std::array<double, 3>, 3> axes;  // unit eigenvectors, ascending eigenvalue
  std::array<float, 3> values;                // the eigenvalues, ascending
};

// Eigen-decomposition of the tensor with rows (xx, xy, xz), (xy, yy, yz),
// (xz, yz, zz). Axes come in ascending order of their eigenvalue (a stable
// order: equal eigenvalues keep the solver's order); their signs are the
// solver's. A tensor with a non-finite component gives NaN axes and values.
PrincipalAxes principal_axes_from_inertia(double xx, double yy, double zz, double xy, double xz, double yz);

}  // namespace zodi_core::inertia
