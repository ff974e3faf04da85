#pragma once
// Penalties of the packing objective: for one point and one constraint, the
// penalty (zero when the constraint holds), its gradient with respect to the
// point and a violation measure in the shape's own units. All arithmetic is
// single precision; nothing allocates.
#include <array>

#include "zodi-core/src/constraints.hpp"

namespace zodi_core::constraint_penalty {

using constraints::ConstraintSpec;
using Vec3 = std::array<float, 3>;

struct PenaltyResult {
  float penalty = 0.0f;
  Vec3 gradient{0.0f, 0.0f, 0.0f};
  float violation = 0.0f;

  bool operator==(const PenaltyResult&) const = default;
};

// Dispatch by mode and shape: "inside"/"outside" take the shape's inside or
// outside penalty (plane and Gaussian surface: above / below); "above" and
// "over" take penalty_above, "below" penalty_below.
PenaltyResult penalty_and_grad(const Vec3& p, const ConstraintSpec& c) noexcept;

// Half-space penalties of a plane (normal unnormalised, no scale factor) and
// of a Gaussian surface (z gradient only); zero for any other shape.
PenaltyResult penalty_above(const Vec3& p, const ConstraintSpec& c) noexcept;
PenaltyResult penalty_below(const Vec3& p, const ConstraintSpec& c) noexcept;

}  // namespace zodi_core::constraint_penalty
