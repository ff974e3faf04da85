#pragma once
// mmCIF (PDBx) files: the "_atom_site" loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::pdbx {

SResult<MoleculeData> read_pdbx(const std::string& path);
SStatus write_pdbx(const PackOutput& output, const std::string& path, float scale);
// One atom from one row of "_atom_site" values; nothing when the row has no
// readable coordinates.
std::optional<AtomRecord> atom_from_row(const std::vector<std::string>& row, const std::vector<std::string>& columns);

}  // namespace vorn_structure::io::pdbx
