/*
 * Builds an axis-aligned periodic box from bounds or a size, rejecting any axis whose extent is
 * not positive, and wraps one coordinate into the box; both factories fill the min, max and length
 * that wrap_axis reads.
 */
#include "zodi-core/src/pbc.hpp"

#include <cmath>

namespace zodi_core::pbc {

ZResult<PbcBox> PbcBox::from_bounds(const Vec3& min, const Vec3& max) {
  PbcBox b;
  b.min = min;
  b.max = max;
  for (int k = 0; k < 3; ++k) b.length[k] = max[k] - min[k];
  for (int k = 0; k < 3; ++k)
    if (b.length[k] <= 0.0f) return Err(ZodiError::Invalid("pbc bounds must have max > min"));
  return b;
}

ZResult<PbcBox> PbcBox::from_size(const Vec3& size) {
  for (int k = 0; k < 3; ++k)
    if (size[k] <= 0.0f) return Err(ZodiError::Invalid("pbc box size must be positive"));
  PbcBox b;
  b.min = {0.0f, 0.0f, 0.0f};
  b.max = size;
  b.length = size;
  return b;
}

float PbcBox::wrap_axis(float x, int axis) const noexcept {
  const float len = length[axis];
  float r = std::fmod(x - min[axis], len);
  // std::fmod keeps the sign of x - min, so a point below the box gives a negative remainder;
  // adding the length moves it into range, e.g. min 0, length 10, x -3 gives remainder -3, then 7.
  if (r < 0.0f) r = r + std::fabs(len);
  return min[axis] + r;
}

}  // namespace zodi_core::pbc
