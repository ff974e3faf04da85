#pragma once
// Atom grouping of the group-based analysis plans: a selection turned into
// groups by atom, residue number, chain or (chain, residue) pair, optional
// per-group type ids, the flattened (CSR) form for the GPU and the group
// centres of mass of a block of frames on the CPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_engine::plans::analysis::grouping {

using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;

struct GroupBy {
  enum class Value : uint8_t { Atom = 0, Resid = 1, Chain = 2, ResidChain = 3 };
  Value value = Value::Atom;

  static constexpr GroupBy atom() { return {Value::Atom}; }
  static constexpr GroupBy resid() { return {Value::Resid}; }
  static constexpr GroupBy chain() { return {Value::Chain}; }
  static constexpr GroupBy resid_chain() { return {Value::ResidChain}; }
  // Exact, case-sensitive: "atom", "resid", "chain", "resid_chain" or
  // "chain_resid"; anything else is a parse error.
  static ZResult<GroupBy> parse(std::string_view text);
  friend bool operator==(GroupBy, GroupBy) = default;
};

struct GroupMap {
  std::vector<std::vector<std::size_t>> groups;
  std::optional<std::vector<std::size_t>> group_types;

  // One type id per group (zeros without a type list).
  std::vector<std::size_t> type_ids() const;
  // Groups per type id: [n_groups] without a type list, else
  // (largest id + 1) counts.
  std::vector<std::size_t> type_counts() const;
};

struct GroupSpec {
  Selection selection;
  std::optional<std::vector<std::size_t>> group_types;
  GroupBy group_by;

  ZResult<GroupMap> build(const System& system) const;
};

// (offsets, indices, max_len) of the groups, in order.
std::tuple<std::vector<uint32_t>, std::vector<uint32_t>, std::size_t> groups_to_csr(
    const std::vector<std::vector<std::size_t>>& groups);
std::vector<uint32_t> anchors_to_u32(const std::vector<std::array<std::size_t, 3>>& anchors);

// Mass-weighted centres of every group in every frame of `coords`
// (frame-major, n_atoms per frame), times `scale`; entry f * n_groups + g.
// Fails when n_atoms is 0 or an index is beyond n_atoms or the masses.
ZResult<std::vector<std::array<double, 3>>> compute_group_com(std::span<const std::array<float, 4>> coords,
                                                              std::size_t n_atoms,
                                                              const std::vector<std::vector<std::size_t>>& groups,
                                                              std::span<const double> masses, double scale);

}  // namespace zodi_engine::plans::analysis::grouping
