#pragma once
// mmCIF (PDBx) files: the "_atom_site" loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::pdbx {

SResult<MoleculeData> read_pdbx(const std::string& path);
// The atom table ("_atom_site"; HETATM rows kept as such) and, when the
// output has a box, its cell ("_cell", with the box side fix added to an
// orthorhombic box, as CRYST1 gets it) and the P 1 space group ("_symmetry").
SStatus write_pdbx(const PackOutput& output, const std::string& path, float scale, float box_sides_fix = 0.0f);
// One atom from one row of "_atom_site" values; nothing when the row has no
// readable coordinates.
std::optional<AtomRecord> atom_from_row(const std::vector<std::string>& row, const std::vector<std::string>& columns);

}  // namespace vorn_structure::io::pdbx
