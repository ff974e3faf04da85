/*
 * Builds the chain layout the polymer plans share, and maps atom indices to selection positions.
 * from_selection groups the selected indices by chain identifier in a std::map, so chains come out
 * in ascending id order. It sorts each chain by residue number and flattens the chains into
 * offsets and one concatenated index list. It also builds bond pairs and angle triplets, each
 * taken from consecutive atoms of a single chain. ensure_equal_length checks chains before a
 * per-position analysis, and PositionMap replaces atom indices with their positions in the
 * selection.
 */
#include "zodi-engine/src/plans/polymer/common.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::polymer::common {

using zodi_core::ZodiError;

namespace {
ZodiError mismatch(std::string text) { return ZodiError::Mismatch(std::move(text)); }
ZodiError mapping_error(std::string_view plan) {
  return mismatch("polymer selection/index mapping mismatch for " + std::string(plan));
}
}  // namespace

ZResult<PolymerChains> PolymerChains::from_selection(const System& system, const Selection& selection) {
  const auto idx = selection.span();
  if (idx.empty()) return vorn_support::Err(mismatch("empty selection for polymer analysis"));
  // Every column read below must hold the selected atoms.
  const auto& atoms = system.atoms;
  // The bound is the smallest of the atom count and the two column lengths, so a short chain_id or
  // resid column refuses indices it cannot hold rather than being read past its end.
  const std::size_t n = std::min({system.n_atoms(), atoms.chain_id.size(), atoms.resid.size()});
  VORN_TRY(geometry::utils::check_indices(idx, n));

  // Keyed by chain identifier; a selection index given twice lands twice in its chain.
  std::map<uint32_t, std::vector<std::size_t>> groups;
  for (const uint32_t i : idx) groups[atoms.chain_id[i]].push_back(i);

  PolymerChains out;
  out.chains.reserve(groups.size());
  for (auto& [id, members] : groups) {
    (void)id;
    // Ties on residue number fall back to atom index, so the order within a chain does not depend
    // on the order of the selection.
    std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      const int32_t ra = atoms.resid[a], rb = atoms.resid[b];
      return ra != rb ? ra < rb : a < b;
    });
    out.chains.push_back(std::move(members));
  }
  if (out.chains.empty()) return vorn_support::Err(mismatch("no chains in selection"));

  // chain_offsets starts at 0 and holds running totals: chains of 3 and 4 atoms give 0, 3, 7, and
  // chain k occupies chain_indices from offsets[k] up to but not including offsets[k+1].
  out.chain_offsets.reserve(out.chains.size() + 1);
  out.chain_offsets.push_back(0);
  out.chain_indices.reserve(idx.size());
  uint32_t total = 0;
  for (const auto& c : out.chains) {
    total += static_cast<uint32_t>(c.size());
    out.chain_offsets.push_back(total);
    for (std::size_t i = 0; i < c.size(); ++i) {
      out.chain_indices.push_back(static_cast<uint32_t>(c[i]));
      // Pairs and triplets never cross a chain boundary: a chain of 4 atoms gives 3 bonds and 2
      // angles, and a single-atom chain gives none.
      if (i + 1 < c.size()) {
        out.bond_pairs.push_back(static_cast<uint32_t>(c[i]));
        out.bond_pairs.push_back(static_cast<uint32_t>(c[i + 1]));
      }
      if (i + 2 < c.size()) {
        out.angle_triplets.push_back(static_cast<uint32_t>(c[i]));
        out.angle_triplets.push_back(static_cast<uint32_t>(c[i + 1]));
        out.angle_triplets.push_back(static_cast<uint32_t>(c[i + 2]));
      }
    }
  }
  return out;
}

ZResult<std::size_t> PolymerChains::ensure_equal_length(const std::vector<std::vector<std::size_t>>& chains) {
  // No chains gives length 0 without error; otherwise the first chain sets the length every other
  // chain must match.
  if (chains.empty()) return std::size_t{0};
  const std::size_t len = chains.front().size();
  for (const auto& c : chains) {
    // The size check runs first for each chain, so a one-atom chain is reported as too short even
    // when the lengths also differ.
    if (c.size() < 2) return vorn_support::Err(mismatch("polymer chain must have at least 2 atoms"));
    if (c.size() != len) return vorn_support::Err(mismatch("all polymer chains must have same length"));
  }
  return len;
}

std::vector<float> histogram_centers(std::size_t bins, float max) {
  // Example: bins 4 and max 2 give width 0.5 and centres 0.25, 0.75, 1.25, 1.75.
  const float width = max / static_cast<float>(bins);
  std::vector<float> out(bins);
  for (std::size_t i = 0; i < bins; ++i) out[i] = (static_cast<float>(i) + 0.5f) * width;
  return out;
}

PositionMap::PositionMap(std::span<const uint32_t> selection) {
  pos_.reserve(selection.size());
  // The first position of a repeated index wins.
  for (std::size_t k = 0; k < selection.size(); ++k) pos_.emplace(selection[k], k);
}

ZResult<std::vector<std::size_t>> PositionMap::map(std::span<const uint32_t> indices, std::string_view plan) const {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  for (const uint32_t i : indices) {
    const auto it = pos_.find(i);
    // The first index with no position aborts the whole mapping; no partial result is returned.
    if (it == pos_.end()) return vorn_support::Err(mapping_error(plan));
    out.push_back(it->second);
  }
  return out;
}

ZResult<std::vector<std::vector<std::size_t>>> PositionMap::map_chains(
    const std::vector<std::vector<std::size_t>>& chains, std::string_view plan) const {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(chains.size());
  for (const auto& c : chains) {
    std::vector<std::size_t> local;
    local.reserve(c.size());
    for (const std::size_t i : c) {
      // A value above UINT32_MAX cannot be a key, so it counts as missing instead of being
      // truncated onto an unrelated index.
      const auto it = i <= UINT32_MAX ? pos_.find(static_cast<uint32_t>(i)) : pos_.end();
      if (it == pos_.end()) return vorn_support::Err(mapping_error(plan));
      local.push_back(it->second);
    }
    out.push_back(std::move(local));
  }
  return out;
}

}  // namespace zodi_engine::plans::polymer::common
