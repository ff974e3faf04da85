#pragma once
// The movebad pass: when the optimiser stalls, the worst-placed molecules of
// each structure (deepest overlaps and constraint violations) are moved next
// to randomly chosen well-placed copies of the same structure (or anywhere in
// a random region), with a short constraint-only repair when the new place
// breaks the structure's constraints.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/mol_info.hpp"
#include "vorn-pack/src/pack_ops.hpp"
#include "vorn-pack/src/spatial_hash.hpp"

namespace vorn_pack::movebad {

using pack_ops::Vec3;

struct MovebadIndex {
  std::vector<std::vector<std::int32_t>> molecules_by_spec;  // molecule numbers (from 1), ascending
  gencan::MoleculeAtoms atoms_by_molecule;                     // atom indices, ascending
};

MovebadIndex build_movebad_index(std::span<const vorn_structure::model::AtomRecord> atoms,
                                 std::span<const std::size_t> mol_structure, std::size_t n_structures);

// The run state the pass reads and moves.
struct MovebadState {
  const config::PackConfig& config;
  std::span<const pack_ops::TemplateEntry> templates;
  std::span<const gencan::TemplateAtoms> template_atoms;
  std::span<vorn_structure::model::AtomRecord> atoms;
  std::span<Vec3> positions;
  std::span<atom_params::AtomParams> atom_params;
  spatial_hash::AtomGrid& grid;  // filed from positions just before the pass
  std::span<pack_ops::Pose> poses;
  Vec3 box_size;
  Vec3 box_origin;
  const std::optional<zodi_core::pbc::PbcBox>& pbc;
  pack_ops::Rng& rng;
  std::span<const std::size_t> mol_structure;
  const MovebadIndex& index;
};

// One pass over every structure, or over `subset` alone (then only overlaps
// among its own molecules count).
PStatus run_movebad_pass(MovebadState& state, std::optional<std::size_t> subset);

}  // namespace vorn_pack::movebad
