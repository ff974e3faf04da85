#pragma once
// The per-molecule records of one optimiser call or state evaluation: which
// atoms form each molecule, its template geometry, its constraints, and
// whether its centre and angles may move in this call.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/gencan_variables.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_pack::gencan {

using gencan_objective::MolInfo;

// The atom list (with positions, the molecule's own frame) of one structure's
// prepared template.
using TemplateAtoms = std::span<const vorn_structure::model::AtomRecord>;

// The sqrt(3) cell-size factor used when the configuration leaves fbins unset.
inline constexpr float kDefaultFbins = 1.7320508f;

// The atoms of every molecule in one list, molecule by molecule, ascending
// within each. An atom belongs to molecule max(mol_id, 1) - 1 when that is
// below the molecule count, to none otherwise.
struct MoleculeAtoms {
  std::vector<std::size_t> start;  // molecule m holds index[start[m] .. start[m + 1])
  std::vector<std::size_t> index;

  std::size_t count() const { return start.empty() ? 0 : start.size() - 1; }
  std::span<const std::size_t> of(std::size_t m) const {
    return std::span<const std::size_t>(index).subspan(start[m], start[m + 1] - start[m]);
  }
};
MoleculeAtoms group_atoms_by_molecule(std::span<const vorn_structure::model::AtomRecord> atoms,
                                      std::size_t molecules);

// One record per molecule (mol_structure gives each molecule's structure).
// Selection: a molecule is free when it is active_mol (when set), else when
// it is a copy of active_spec (or no structure filter is set); only a
// selected molecule (passing both filters) carries constraints and may move.
// Copies of a fixed structure are never free: they keep their input pose.
// Fails with PlacementFailed "missing template entry" or "molecule atom count
// does not match template".
PResult<std::vector<MolInfo>> build_mol_info(std::span<const config::StructureSpec> structures,
                                             std::span<const vorn_structure::model::AtomRecord> atoms,
                                             std::span<const std::size_t> mol_structure,
                                             std::span<const TemplateAtoms> templates,
                                             std::optional<std::size_t> active_spec,
                                             std::optional<std::size_t> active_mol);

// The atoms of free and fixed molecules, in index order, when some molecules
// are neither; none otherwise (every atom counts).
std::optional<std::vector<std::size_t>> active_atom_list(std::span<const vorn_structure::model::AtomRecord> atoms,
                                                         std::span<const MolInfo> molecules);

// Largest radius of the list (0 when empty; NaN radii are ignored).
float max_radius_of(std::span<const atom_params::AtomParams> params);

}  // namespace vorn_pack::gencan
