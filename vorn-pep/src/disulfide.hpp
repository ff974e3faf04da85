#pragma once
// Disulfide detection: cysteine SG atoms closer than 2.5 Å are paired,
// their residues marked CYX and the pairs recorded in the structure.
#include <cstdint>

#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::disulfide {

inline constexpr double kMaxSulfurDistance = 2.5;

// Clears earlier results and marks, then pairs greedily in chain and residue
// order (each SG with the first later unpaired SG in range). Returns the
// number of pairs.
uint64_t detect_disulfides(Structure& structure);

}  // namespace vorn_pep::disulfide
