#pragma once
// The tests shared by the penalty, the movebad pass, the overlap check and
// the fit of a copy in a periodic box: whether two atoms of one copy meet
// through an image of it, and whether a copy can meet its image at all.
#include <array>
#include <cmath>

namespace vorn_pack {

// Whether `near`, a minimum-image difference of two atoms of one copy, is
// another image than their direct difference `direct` (the two differ by a
// box length or more on some axis; `half` holds half the box edges): there
// the copy meets its own image.
inline bool through_image(const std::array<float, 3>& direct, const std::array<float, 3>& near,
                          const std::array<float, 3>& half) noexcept {
  return std::fabs(direct[0] - near[0]) > half[0] || std::fabs(direct[1] - near[1]) > half[1] ||
         std::fabs(direct[2] - near[2]) > half[2];
}

// Whether a copy whose atoms lie at most `span` apart can meet its own image
// (`half` holds half the box edges): two of its atoms are nearer through an
// image only when their direct difference exceeds half an edge.
inline bool may_meet_own_image(float span, const std::array<float, 3>& half) noexcept {
  return span > half[0] || span > half[1] || span > half[2];
}

}  // namespace vorn_pack
