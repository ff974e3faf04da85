#pragma once
// mmCIF (PDBx) files: the "_atom_site" loop, and the bonds as "_struct_conn".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::pdbx {

SResult<MoleculeData> read_pdbx(const std::string& path);
// The atom table ("_atom_site"; HETATM rows kept as such) and, by the rule of
// the PDB writer's CRYST1 (`writes_cell`), the cell ("_cell", with the box
// side fix added to an orthorhombic box) and the P 1 space group ("_symmetry");
// the output's note as "_struct.title". With `write_conect`, the bonds as
// covalent "_struct_conn" rows, which name each atom by its chain, residue
// name, residue number and atom name: written only when those four tell
// every atom apart (else a reader would bond the wrong atoms).
SStatus write_pdbx(const PackOutput& output, const std::string& path, bool add_box_sides, float scale,
                   float box_sides_fix = 0.0f, bool write_conect = false);
// Whether the bonds of `output` go into its mmCIF file with `write_conect`:
// there are bonds, each between two of its atoms, and no two atoms share
// chain, residue name, residue number and atom name.
bool bonds_addressable(const PackOutput& output);
// One atom from one row of "_atom_site" values; nothing when the row has no
// readable coordinates.
std::optional<AtomRecord> atom_from_row(const std::vector<std::string>& row, const std::vector<std::string>& columns);

}  // namespace vorn_structure::io::pdbx
