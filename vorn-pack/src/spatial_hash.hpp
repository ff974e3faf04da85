#pragma once
// Overlap queries of candidate atoms against the atoms filed in a
// SpatialHashV2 (placed atoms, filed by their index into the stored lists).
// Each candidate atom is compared with the stored atoms of the 27 cells
// around its own cell; no periodic image and no molecule test is applied.
// Every overlapping pair is seen as long as the hash's cell is at least the
// largest sum of two radii.
#include <array>
#include <span>

#include "vorn-pack/src/atom_params.hpp"
#include "zodi-core/src/spatial_hash_v2.hpp"

namespace vorn_pack::spatial_hash {

using atom_params::AtomParams;
using zodi_core::spatial_hash_v2::SpatialHashV2;
using Vec3 = std::array<float, 3>;

// True when some candidate atom comes closer to a stored atom than the sum of
// their radii (strictly).
bool overlaps_params(const SpatialHashV2& hash, std::span<const Vec3> query, std::span<const AtomParams> query_params,
                     std::span<const Vec3> stored, std::span<const AtomParams> stored_params);

// Sum over overlapping pairs of the squared overlap depth (radius sum minus
// distance, the distance taken as at least 1e-6).
float overlap_penalty_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                             std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                             std::span<const AtomParams> stored_params);

// +infinity when some pair overlaps at full radii; otherwise the short-range
// penalty of the candidate atoms (pairs where either atom uses a short radius
// and the short radii overlap).
float overlaps_short_tol_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                                std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                                std::span<const AtomParams> stored_params);

}  // namespace vorn_pack::spatial_hash
