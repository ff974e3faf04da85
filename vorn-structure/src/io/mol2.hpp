#pragma once
// Tripos MOL2 files: ATOM and BOND sections.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::mol2 {

SResult<MoleculeData> read_mol2(const std::string& path);
SStatus write_mol2(const PackOutput& output, const std::string& path, float scale);

}  // namespace vorn_structure::io::mol2
