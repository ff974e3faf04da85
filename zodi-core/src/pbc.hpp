#pragma once
// The packer's periodic box: an axis-aligned box with the wrap of a point
// into it.
#include <array>

#include "zodi-core/src/error.hpp"

namespace zodi_core::pbc {

using Vec3 = std::array<float, 3>;

struct PbcBox {
  Vec3 min{};
  Vec3 max{};
  Vec3 length{};  // max - min per axis

  // Box from its corners; fails with ZodiError::Invalid "pbc bounds must have
  // max > min" when an edge is not positive (a NaN edge is not rejected).
  static ZResult<PbcBox> from_bounds(const Vec3& min, const Vec3& max);
  // Box from (0, 0, 0) to `size`; fails with ZodiError::Invalid "pbc box size
  // must be positive" when an edge is not positive.
  static ZResult<PbcBox> from_size(const Vec3& size);

  // The image of p inside [min, max) per axis: min + fmod(p - min, length),
  // with |length| added to a negative remainder. A point on the max face
  // wraps to the min face.
  Vec3 wrap(const Vec3& p) const noexcept {
    Vec3 out;
    for (int k = 0; k < 3; ++k) out[k] = wrap_axis(p[k], k);
    return out;
  }
  float wrap_axis(float x, int axis) const noexcept;

  bool operator==(const PbcBox&) const = default;
};

}  // namespace zodi_core::pbc
