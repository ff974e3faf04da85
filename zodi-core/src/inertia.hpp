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

// The inertia tensor of unit masses, summed one displacement from the
// centre at a time.
struct InertiaSums {
  double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

  void add(double dx, double dy, double dz) noexcept {
    xx += dy * dy + dz * dz;
    yy += dx * dx + dz * dz;
    zz += dx * dx + dy * dy;
    xy -= dx * dy;
    xz -= dx * dz;
    yz -= dy * dz;
  }
  PrincipalAxes axes() const { return principal_axes_from_inertia(xx, yy, zz, xy, xz, yz); }
};

}  // namespace zodi_core::inertia
