#pragma once
// Element data: masses of the common elements and the ways structure readers
// arrive at an element symbol (an element column, an atom name, a mass).
#include <optional>
#include <string>
#include <string_view>

namespace zodi_core::elements {

// The atomic mass (u) of a symbol of the table (exact, case-sensitive: "Cl",
// "Ca", "C", ...); 0.0 for any other text.
float mass_for_element(std::string_view symbol);

// A symbol from an element column: trimmed; the first ASCII letter in upper
// case followed by the next ASCII letter (if any) in lower case; other
// characters are skipped. None when the text holds no ASCII letter. The
// result need not be a known element.
std::optional<std::string> normalize_element(std::string_view text);

// A symbol from an atom name and the name of the residue it sits in. Only
// the ASCII letters of the name count (digits, blanks, primes dropped). A
// two-letter symbol is kept only when it is an element of the mass table and
// the residue is not a standard protein, nucleic-acid or water residue;
// otherwise the first letter alone (upper case). So CA in ALA is C, CA in a
// residue named CA is Ca, CB is C, OW is O, HW1 is H, CL in CL is Cl. An
// empty resname counts as a non-standard residue, so callers that know the
// residue should pass it. None when the name holds no ASCII letter.
std::optional<std::string> infer_element_from_atom_name(std::string_view name,
                                                        std::string_view resname = {});

// The candidate (H, C, N, O, P, S, Cl, Na, K, Ca, Mg, in this order) whose
// mass is closest to m and less than 1.0 away; ties keep the earlier one.
std::optional<std::string> infer_element_from_mass(float m);

// True for residue names of standard amino acids (with common protonation
// and terminal variants), nucleotides and water models.
bool is_standard_residue(std::string_view resname);

}  // namespace zodi_core::elements
