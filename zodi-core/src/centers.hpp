#pragma once
// The centre of a set of atoms, plain or mass-weighted, from x, y, z, w
// positions (w not read), accumulated in double.
#include <array>
#include <cstdint>
#include <span>

#include "zodi-core/src/frame.hpp"

namespace zodi_core::centers {

using Vec3d = std::array<double, 3>;

// Centre of positions[i] over the indices: sum / count, or sum m_i r_i / sum
// m_i when mass_weighted. (0, 0, 0) for no indices or a zero weight sum.
// Indices must be below positions.size() (and masses.size() when weighted).
Vec3d center_of_coords(std::span<const frame::Vec4f> positions, std::span<const uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted);

// The same over frame `frame` of a chunk (positions frame * n_atoms + index).
Vec3d center_of_selection(const frame::FrameChunk& chunk, size_t frame, std::span<const uint32_t> indices,
                          std::span<const float> masses, bool mass_weighted);

}  // namespace zodi_core::centers
