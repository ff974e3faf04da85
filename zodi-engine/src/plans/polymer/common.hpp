#pragma once
// The chains every polymer plan works on: the selected atoms grouped by chain
// identifier (ascending id), each chain ordered by (residue number, atom
// index); consecutive atoms of a chain count as bonded. Also the bonds and
// angles derived from them, the shared histogram bin centres and the map from
// atom index to selection position.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_engine::plans::polymer::common {

using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct PolymerChains {
  std::vector<std::vector<std::size_t>> chains;
  std::vector<uint32_t> chain_offsets;   // n_chains + 1 running totals
  std::vector<uint32_t> chain_indices;   // all chains' atoms, concatenated
  std::vector<uint32_t> bond_pairs;      // (i, i+1) per bond
  std::vector<uint32_t> angle_triplets;  // (i, i+1, i+2) per angle, vertex in the middle

  // Mismatch "empty selection for polymer analysis" / "no chains in
  // selection"; an index at or beyond the atom count is refused too.
  static ZResult<PolymerChains> from_selection(const System& system, const Selection& selection);
  // The common chain length (0 for no chains); Mismatch "polymer chain must
  // have at least 2 atoms" / "all polymer chains must have same length".
  static ZResult<std::size_t> ensure_equal_length(const std::vector<std::vector<std::size_t>>& chains);
};

// `bins` centres (i + 0.5) * (max / bins), all in single precision; bins >= 1.
std::vector<float> histogram_centers(std::size_t bins, float max);

// Map from atom index to position in the selection's index list.
class PositionMap {
 public:
  explicit PositionMap(std::span<const uint32_t> selection);
  // Every index replaced by its position; a lookup that fails is Mismatch
  // "polymer selection/index mapping mismatch for {plan}".
  ZResult<std::vector<std::size_t>> map(std::span<const uint32_t> indices, std::string_view plan) const;
  ZResult<std::vector<std::vector<std::size_t>>> map_chains(const std::vector<std::vector<std::size_t>>& chains,
                                                            std::string_view plan) const;

 private:
  std::unordered_map<uint32_t, std::size_t> pos_;
};

}  // namespace zodi_engine::plans::polymer::common
