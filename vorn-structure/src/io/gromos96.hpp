#pragma once
// GROMOS96 structure files (nanometres): TITLE, POSITION / POSITIONRED and BOX blocks.
#include <string>

#include "vorn-structure/src/io/molecule.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::gromos96 {

SResult<MoleculeData> read_gromos96(const std::string& path);
SStatus write_gromos96(const PackOutput& output, const std::string& path, float scale, float box_sides_fix);
// Appends the BOX block of `output` to the writer's buffer.
SStatus write_box_section(TextWriter& writer, const PackOutput& output, float scale, float box_sides_fix);

}  // namespace vorn_structure::io::gromos96
