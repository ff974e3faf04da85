#pragma once
// One-letter codes with the L/D choice by letter case.
#include <optional>

#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::d_amino {

struct OneLetter {
  ResName name;
  bool is_d;
};

// An upper-case one-letter code gives the L amino acid, the same letter in
// lower case the D amino acid; every other character gives none.
std::optional<OneLetter> parse_d_amino_acid(char32_t c) noexcept;

}  // namespace vorn_pep::d_amino
