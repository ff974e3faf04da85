#pragma once
// Structure files by format name or file extension: the one entry point for
// reading (`read_molecule`) and for writing (`write_output`).
#include <optional>
#include <string>
#include <string_view>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io {

// Reads a structure. `format` (lower-cased, not trimmed) overrides the
// lower-cased extension of `path`; `ignore_conect` and `non_standard_conect`
// reach the PDB reader, `topology` (an AMBER topology path) the AMBER
// coordinate reader. "parse error: unsupported input format: {}" otherwise.
SResult<MoleculeData> read_molecule(const std::string& path, const std::optional<std::string>& format,
                                    bool ignore_conect, bool non_standard_conect,
                                    const std::optional<std::string>& topology);

// The scale from the system's Angstrom to the length unit a format defines:
// 0.1 for the nanometre formats (GRO, GROMOS96), 1.0 for the others. Takes a
// format name as `write_output` resolves it, in any ASCII case.
float output_length_scale(std::string_view format);

// Writes a structure as the output settings say: the format from its name
// or the path, the format's own scale (`output_length_scale`) unless the
// settings give one, PDB falling back to mmCIF for data its columns cannot
// hold.
SResult<OutputWriteResult> write_output(const PackOutput& output, const OutputSpec& spec, bool add_box_sides,
                                        bool write_conect, bool hexadecimal_indices, float box_sides_fix);

// The warning a caller gives when `written` fell back to mmCIF: the file
// written, the one asked for at `requested_path`, and why.
std::string fallback_warning(const std::string& requested_path, const OutputWriteResult& written);

// The output format a path implies: its extension in ASCII lower case, "pdb"
// without one.
std::string infer_output_format_from_path(const std::string& path);

}  // namespace vorn_structure::io
