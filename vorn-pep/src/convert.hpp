#pragma once
// Peptide structures to and from the structure files of every format, and
// to standard output.
#include <optional>
#include <string>
#include <string_view>

#include "vorn-pep/src/residue.hpp"
#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_pep::convert {

// The output format a path's ending names ("pdb" when none matches).
std::string infer_format(std::string_view path);

// Reads any structure file (reader chosen by the extension).
PepResult<Structure> read_structure(const std::string& path);

// Atom records in file order: chains by identifier in order of first
// appearance, a new residue at every change of residue number.
PepResult<Structure> molecule_data_to_structure(const vorn_structure::io::MoleculeData& molecule);

// One ATOM record per atom, a TER after every chain, one bond per disulfide
// whose two SG atoms exist.
vorn_structure::PackOutput structure_to_pack_output(const Structure& structure);

// Writes to a file; the format is the given name or the one the path implies.
PepStatus write_structure(const Structure& structure, const std::string& path,
                          const std::optional<std::string>& format);

// Writes the text the same writer puts in a file to standard output, through
// a temporary file named after the process.
PepStatus write_structure_stdout(const Structure& structure, const std::string& format);

}  // namespace vorn_pep::convert
