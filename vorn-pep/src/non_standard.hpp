#pragma once
// Geometries of the non-standard residues, derived from standard ones.
#include "vorn-pep/src/geometry.hpp"

namespace vorn_pep::non_standard {

// Selenomethionine: methionine with SD replaced by SE at 1.95 Å (kind MET).
ResidueGeometry mse_geometry();
// Pyroglutamic acid: glutamate without OE2 (kind GLU).
ResidueGeometry pca_geometry();

}  // namespace vorn_pep::non_standard
