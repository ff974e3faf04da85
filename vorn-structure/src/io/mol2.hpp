#pragma once
// Tripos MOL2 files: ATOM and BOND sections.
#include <optional>
#include <string>
#include <string_view>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::mol2 {

// The element of a SYBYL atom type (the part before the dot: C.ar -> C,
// N.am -> N, Cl -> Cl) or a GAFF type (lower case: c3 -> C, hc -> H, cl ->
// Cl); none for a type without letters.
std::optional<std::string> element_of_atom_type(std::string_view type);
// The atoms and bonds of the file's first molecule.
SResult<MoleculeData> read_mol2(const std::string& path);
SStatus write_mol2(const PackOutput& output, const std::string& path, float scale);

}  // namespace vorn_structure::io::mol2
