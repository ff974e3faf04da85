#pragma once
// Point mutations given as texts such as "A23W": the residue at a position
// keeps its backbone and gets the side chain of another kind.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::mutation {

struct MutationSpec {
  uint64_t position = 0;  // 1-based over the non-cap residues of all chains
  ResName from = ResName::GLY;
  ResName to = ResName::GLY;
};

// Source letter, decimal position (an optional '+'), target letter; letters
// are upper-case one-letter codes.
PepResult<MutationSpec> parse_mutation_spec(std::string_view text);

// Replaces the residue at `position` (counting non-cap residues of all chains
// from 1) by one of kind `to`: its N, CA, C, O and OXT are kept, the side
// chain is built from the geometry table, everything else is dropped. When
// `from` is given it must be the residue's kind. On error nothing changes.
PepStatus mutate_residue_checked(Structure& structure, std::optional<ResName> from, uint64_t position, ResName to);

}  // namespace vorn_pep::mutation
