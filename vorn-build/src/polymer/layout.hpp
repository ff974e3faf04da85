#pragma once
// One centroid per residue node: a breadth-first tree grown from the root
// along an axis, branches spread on a cone, edge torsions applied, optional
// random-walk perturbation, then a spring-and-repulsion relaxation.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-build/src/polymer/graph_spec.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_build::polymer {

// The layout generator's key is the build seed XOR this value.
inline constexpr std::uint64_t kLayoutSeedSalt = 0xB4A7CE11ULL;

vorn_pack::PResult<std::vector<std::array<float, 3>>> layout_graph_centroids(
    std::uint64_t node_count, const std::vector<GraphEdgeSpec>& edges, std::uint64_t root, const std::string& mode,
    float spacing, const std::array<float, 3>& axis, std::uint64_t seed);

}  // namespace vorn_build::polymer
