#pragma once
// PQR files: PDB-like atom lines with a charge and a radius per atom.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::pqr {

SResult<MoleculeData> read_pqr(const std::string& path);
SStatus write_pqr(const PackOutput& output, const std::string& path, bool add_box_sides, float scale,
                  float box_sides_fix);

}  // namespace vorn_structure::io::pqr
