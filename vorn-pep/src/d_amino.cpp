/*
 * Maps a letter to the first of the first 20 residue kinds whose one-letter code matches its
 * upper-case form; lower case marks D.
 */
#include "vorn-pep/src/d_amino.hpp"

namespace vorn_pep::d_amino {

std::optional<OneLetter> parse_d_amino_acid(char32_t c) noexcept {
  bool lower = c >= U'a' && c <= U'z';
  if (!lower && !(c >= U'A' && c <= U'Z')) return std::nullopt;
  char up = static_cast<char>(lower ? c - U'a' + U'A' : c);
  for (std::size_t i = 0; i < 20; ++i) {
    auto k = static_cast<ResName>(i);
    if (residue::one_letter_code(k) == up) return OneLetter{k, lower};
  }
  return std::nullopt;
}

}  // namespace vorn_pep::d_amino
