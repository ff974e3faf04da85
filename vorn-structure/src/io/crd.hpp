#pragma once
// CHARMM coordinate files: read in the normal or extended layout, written extended.
#include <string>
#include <string_view>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::crd {

SResult<MoleculeData> read_crd(const std::string& path);
SStatus write_crd(const PackOutput& output, const std::string& path, float scale);
// Trimmed of white space, then cut to at most 8 bytes on a character boundary.
std::string trim_len(std::string_view text);

}  // namespace vorn_structure::io::crd
