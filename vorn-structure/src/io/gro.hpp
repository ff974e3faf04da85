#pragma once
// GRO structure files (nanometres): title, atom count, fixed-column atom lines, box line.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::gro {

SResult<MoleculeData> read_gro(const std::string& path);
SStatus write_gro(const PackOutput& output, const std::string& path, float scale, float box_sides_fix);

}  // namespace vorn_structure::io::gro
