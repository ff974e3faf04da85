#pragma once
// The packing penalty: pair overlaps between atoms of different molecules,
// and in a periodic box between two atoms of one copy through an image of it
// (full radii, and optionally short-range radii), plus the geometric
// constraint penalties of the free molecules' atoms, with the gradient per
// atom and its carry-over to the rigid-body variables (centre and Euler
// angles per free molecule).
//
// Candidate pairs come from a cell list over the considered atoms: a dense
// array over the grid when the grid is small against the atom count, else a
// sparse map of the occupied cells. Every growable array lives in an
// ObjectiveBuffer so that repeated evaluations allocate nothing once grown.
// All arithmetic on coordinates and penalties is single precision.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/gencan_variables.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::gencan_objective {

using Vec3 = std::array<float, 3>;
using atom_params::AtomParams;

// One occupied cell of the sparse cell map.
struct CellSlot {
  std::vector<std::size_t> atoms;  // in consideration order
  std::uint64_t cell_id = 0;
};

// Map from cell id to slot index: open addressing with linear probing over
// a power-of-two table, hashed with a per-map random key. Clearing keeps the
// table, so a map that has grown to the system's size allocates no more.
class CellSlotMap {
 public:
  CellSlotMap();
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept;
  // The slot of `id`, or nullptr.
  const std::size_t* find(std::uint64_t id) const noexcept;
  // Files a new id (not present).
  void insert(std::uint64_t id, std::size_t slot);

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // never a cell id
  std::size_t index_of(std::uint64_t id) const noexcept;
  void grow();

  std::uint64_t key_ = 0;
  std::vector<std::uint64_t> ids_;
  std::vector<std::size_t> slots_;
  std::size_t size_ = 0;
};

inline constexpr std::uint64_t kNoMolecule = ~std::uint64_t{0};

// Reusable work storage of the penalty. Each evaluation resets the lengths it
// uses; capacities, the sparse slots and the map's table survive.
struct ObjectiveBuffer {

  std::vector<Vec3> grad_pos;  // d f / d position, per atom; the caller sizes and zeroes it

  // cell list
  std::vector<std::uint64_t> cell_counts;
  std::vector<std::uint64_t> cell_ids;
  std::vector<std::uint64_t> atom_order;
  std::vector<std::uint64_t> occupied_cells;
  std::vector<std::uint64_t> cell_offsets;
  std::vector<std::uint64_t> cell_cursor;
  std::vector<std::uint64_t> cell_atoms;
  // cell_atoms' coordinates and atoms in cell order, each cell's movable
  // atoms first, and the movable and fixed counts of every occupied cell
  std::vector<float> sorted_x, sorted_y, sorted_z;
  std::vector<std::uint64_t> sorted_atoms;
  std::vector<std::array<std::uint32_t, 2>> cell_split;
  // one cell and its forward neighbours, gathered for the distance loop
  std::vector<float> gather_x, gather_y, gather_z, gather_dd;
  std::vector<std::uint64_t> gather_atoms;
  std::vector<std::uint64_t> occupied_slots;
  std::vector<CellSlot> slots;
  CellSlotMap slot_of_cell;
  std::vector<std::size_t> considered;  // the considered atoms when no active list is given

  // molecule of every atom (kNoMolecule for none) and whether it may move
  std::vector<std::uint64_t> atom_mol;
  std::vector<std::uint8_t> atom_movable;
  std::vector<std::uint8_t> atom_kind;  // 1 movable, 0 fixed, 2 in no molecule (never in a pair)
  // per molecule, twice the largest distance of an atom from its frame
  // origin: no two of its atoms lie farther apart
  std::vector<float> mol_span;
  // (storage, length) of the atom and molecule sequences the two lists above
  // were built for
  std::array<std::pair<const void*, std::size_t>, 2> cache_key{};
  bool cache_valid = false;

  // Forces the per-atom molecule lists to be rebuilt at the next evaluation
  // (for a molecule list rebuilt with other flags in the same storage).
  void invalidate_cache() noexcept { cache_valid = false; }
};

// Flat id kx + nx (ky + ny kz) of the cell holding p. Periodic: the offset
// from the origin is wrapped into the box and the cell index taken modulo the
// count; otherwise the index is clamped into the grid. Every count must lie
// in [1, 2^31 - 1].
std::uint64_t position_to_cell_id(const Vec3& p, const Vec3& origin, const Vec3& box_len,
                                  const std::array<std::uint64_t, 3>& n, bool periodic, float cell);

// The candidate pairs of the cell list in enumeration order (for checks and
// diagnostics; the penalty runs the same enumeration without collecting).
std::vector<std::pair<std::size_t, std::size_t>> candidate_pairs(std::span<const std::size_t> considered,
                                                                 std::span<const Vec3> positions, float fbins,
                                                                 float max_radius,
                                                                 const std::optional<zodi_core::pbc::PbcBox>& pbc,
                                                                 ObjectiveBuffer& buffer);

// The penalty at the given positions. `active_atoms`, when given, limits the
// pair term to those atoms. With a periodic box two atoms of one copy count
// as a pair of two copies when their nearest image is another than their
// direct difference (a copy reaching across half the box touching its own
// image); smaller copies are never looked at so. With `with_gradient`, adds d f / d position into
// buffer.grad_pos (which must have an entry per atom). The overlap measure
// takes the radius sums times `overlap_scale`: with radii scaled up for the
// optimiser, 1 / scale measures the overlap at the true radii.
PenaltyValue compute_penalty(std::span<const vorn_structure::model::AtomRecord> atoms,
                             std::span<const Vec3> positions, std::span<const AtomParams> params, float fbins,
                             float max_radius, std::span<const MolInfo> molecules,
                             std::optional<std::span<const std::size_t>> active_atoms,
                             const std::optional<zodi_core::pbc::PbcBox>& pbc, bool short_tol, bool include_overlap,
                             ObjectiveBuffer& buffer, bool with_gradient, float overlap_scale = 1.0f);

// Overwrites `out` (resized to x) with d f / d x from the per-atom gradient.
void compute_gradient_from_grad_pos_into(std::span<const Vec3> grad_pos, std::span<const float> x,
                                         std::span<const MolInfo> molecules, std::vector<float>& out);

}  // namespace vorn_pack::gencan_objective
