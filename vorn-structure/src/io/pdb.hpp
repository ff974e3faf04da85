#pragma once
// PDB files: read through the core PDB parser; written with fixed columns,
// CRYST1, TER and CONECT records, refusing data the columns cannot hold.
#include <span>
#include <string>

#include "vorn-structure/src/io/molecule.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::pdb {

SResult<MoleculeData> read_pdb(const std::string& path, bool ignore_conect, bool non_standard_conect);
SStatus write_pdb(const PackOutput& output, const std::string& path, bool add_box_sides, bool write_conect,
                  float scale, float box_sides_fix, bool hexadecimal_indices, bool strict);
// One CONECT line: the atom's serial and one to four bonded serials.
SStatus write_conect_line(TextWriter& out, uint64_t serial, std::span<const uint64_t> bonded, bool hexadecimal);

}  // namespace vorn_structure::io::pdb
