#pragma once
// Tinker XYZ files (read only): header with the atom count, an optional
// cell line (a b c alpha beta gamma, kept as the box), then
// "serial name x y z type bonded..." lines.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::tinker {

SResult<MoleculeData> read_tinker_xyz(const std::string& path);

}  // namespace vorn_structure::io::tinker
