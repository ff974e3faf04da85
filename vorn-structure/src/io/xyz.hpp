#pragma once
// XYZ files: count line, comment line, "symbol x y z" lines (Angstrom).
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::xyz {

SResult<MoleculeData> read_xyz(const std::string& path);
SStatus write_xyz(const PackOutput& output, const std::string& path, float scale);

}  // namespace vorn_structure::io::xyz
