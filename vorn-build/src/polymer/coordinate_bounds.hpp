#pragma once
// Coordinates of a built polymer checked before they are written: every one
// finite, and all of them inside the eight-column fields of a PDB record
// (-999.999 to 9999.999 Å). A chain grows from the origin along its training
// oligomer, so a long one can leave the columns on the negative side while its
// extent fits: it is then moved so that its lower corner sits at the origin,
// as a packer places a molecule in its box. A chain whose extent is larger
// than the columns can hold is refused, with its length, extent and the limit.
#include <cstddef>
#include <optional>
#include <string>

#include "vorn-structure/src/model.hpp"

namespace vorn_build::polymer {

// Widest extent along one axis that PDB coordinate columns can hold from a
// lower corner at the origin.
inline constexpr float kPdbColumnExtent = 9999.999f;

// The text of the first non-finite atom position ("atom 12 (C1) has a
// non-finite position (nan, 0, 0)"), none when every coordinate is finite.
std::optional<std::string> non_finite_position(const vorn_structure::PackOutput& structure);

// Leaves a structure whose coordinates all fit the PDB columns as it is;
// otherwise translates it so that its lower corner is at the origin. The text
// of the refusal when an extent exceeds kPdbColumnExtent (nothing is moved).
std::optional<std::string> fit_into_pdb_columns(vorn_structure::PackOutput& structure, std::size_t residue_count);

}  // namespace vorn_build::polymer
