#pragma once
// XYZ files: count line, comment line, "symbol x y z" lines (Angstrom); of
// a file of several frames the first is read.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::xyz {

SResult<MoleculeData> read_xyz(const std::string& path);
SStatus write_xyz(const PackOutput& output, const std::string& path, float scale);

}  // namespace vorn_structure::io::xyz
