#pragma once
// Atom grouping of the group-based analysis plans: a selection turned into
// groups by atom, residue number, chain or (chain, residue) pair, optional
// per-group type ids, the flattened (CSR) form for the GPU and the group
// centres of mass of a block of frames on the CPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/pbc_utils.hpp"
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

// Mass-weighted centre of one group in one frame (positions x, y, z, w per
// atom, in input units) with the group made whole: every atom is taken at
// its minimum image from the group's first atom, so a molecule split across
// the cell is centred where it lies, not between its pieces. inv_mass is
// 1 / (sum of the group's masses); a group without mass (inv_mass 0) is
// centred at the origin.
std::array<double, 3> whole_group_centre(const std::array<float, 4>* frame, std::span<const std::size_t> group,
                                         std::span<const double> masses, double inv_mass,
                                         const zodi_core::pbc_utils::FrameImage& image);

// The same whole-making in place: each atom of every group of several atoms
// moves to its minimum image from the group's first atom (one frame).
void make_groups_whole(std::span<std::array<float, 4>> frame, const std::vector<std::vector<std::size_t>>& groups,
                       const zodi_core::pbc_utils::FrameImage& image);

// Whether whole-making can change anything: some group has several atoms.
bool has_multi_atom_group(const std::vector<std::vector<std::size_t>>& groups);

// whole_group_centre of every group of one frame, times `scale`, into out
// (one entry per group). The frame's cell images the atoms of each group
// around its first atom; a singular triclinic cell images nothing.
void whole_group_centres(const std::array<float, 4>* frame, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, std::span<const double> inv_masses,
                         const zodi_core::CellBox& box, double scale, std::vector<std::array<double, 3>>& out);

// A chunk's coordinates with every group made whole in each frame (for the
// GPU centre operation, which takes plain centres).
std::vector<std::array<float, 4>> whole_chunk_coords(const zodi_core::FrameChunk& chunk,
                                                     const std::vector<std::vector<std::size_t>>& groups);

// Group centres followed through a run and unwrapped across orthorhombic
// cells. The first frame starts the track at its centres; each later frame
// adds every centre's displacement from the frame before, reduced on each
// axis whose scaled edge L is positive by the nearest multiple of L (halves
// away from zero). Triclinic cells and frames without a cell add the
// displacement as it is.
class CentreTrack {
 public:
  void reset(std::size_t n_groups);
  // `current`: this frame's centres, already scaled; `scale` scales the edges.
  void advance(std::span<const std::array<double, 3>> current, const zodi_core::CellBox& box, double scale);
  const std::vector<std::array<double, 3>>& unwrapped() const noexcept { return unwrapped_; }

 private:
  std::vector<std::array<double, 3>> previous_, unwrapped_;
  bool started_ = false;
};

}  // namespace zodi_engine::plans::analysis::grouping
