#pragma once
// What the device's nearest-image search needs of one frame's triclinic
// cell beyond its rows and their inverse, worked out on the host once per
// frame, so that no device thread repeats it: the reach rows.
//
//   row 0      1 / h0, 1 / h1, 1 / h2 (heights across the cell vectors), safe2
//   row 1      others2, reduced (1 or 0), the count of relevant vectors (7
//              with a reduced basis, else 0), 0
//   rows 2..4  w, row by row (x, y, z; w 0): fractional coordinates over the
//              cell's own basis times w are those over the reduced basis
//   rows 5..11 the relevant vectors b0, b1, b2, b0 + b1, b0 + b2, b1 + b2,
//              b0 + b1 + b2 of the reduced basis (x, y, z), each with half
//              its squared length (a little more) in w
//
// safe2: the squared length up to which the rounded image is the nearest
// one (a quarter of the shortest lattice vector's, a little less); others2:
// the squared length below which no image but the rounded one lies (a
// quarter of the least height squared, a little less). A cell with its
// vectors along the axes, or without a volume, keeps the rounded image at
// any length (1/h zero, safe2 and others2 3e38). In a cell too skewed for a
// search of at most 3 lattice vectors along each cell vector, `reduced` is
// 1 and rows 2..11 hold the reduced basis; otherwise they are zero.
//
// Single precision throughout, as the device measures in the cell's rows.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "zodi-gpu/src/cuda/float4.hpp"

namespace zodi_gpu::cuda {

inline constexpr std::size_t kReachRows = 12;
using ReachRows = std::array<Float4, kReachRows>;

// The reach rows of the cell with rows c0, c1, c2 (their w ignored).
ReachRows cell_reach(const Float4& c0, const Float4& c1, const Float4& c2);

// The image record of each frame [f0, f0 + nf) as the imaging kernels read
// it: the three inverse rows of the frame (inv, three a frame) and the
// reach rows of its cell (cell, three a frame), kImageRows a frame, into
// `out` (resized). Both spans hold three rows a frame for those frames.
inline constexpr std::size_t kImageRows = 3 + kReachRows;
void image_records(std::span<const Float4> cell, std::span<const Float4> inv, std::size_t f0, std::size_t nf,
                   std::vector<Float4>& out);

}  // namespace zodi_gpu::cuda
