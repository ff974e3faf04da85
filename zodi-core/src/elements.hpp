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

// A symbol from an atom name and the name of the residue it sits in, when
// nothing tells where the name stood in its columns (GRO, CRD, PQR, ...).
// Only the ASCII letters of the name count (digits, blanks, primes dropped).
//  - An ion: in a residue named as an ion (NA, SOD, K, POT, CL, CLA, MG, CA,
//    CAL, ZN, LI, RB, CS, BR, with charge signs and digits ignored) an atom
//    named as its residue or as the ion's symbol is that ion (SOD in SOD is
//    Na, CL in CL is Cl, CA in CAL is Ca).
//  - Otherwise a two-letter symbol is kept only when it cannot be read as a
//    biomolecular atom name (Cl, Br, Fe, Zn, Mg) and the residue is not a
//    standard protein, nucleic-acid or water residue; every other name gives
//    its first letter: CA is C (an alpha carbon, never calcium outside an ion
//    residue), HE1 is H, NA in HEM is N, SOD outside an ion residue is S.
// None when the name holds no ASCII letter.
std::optional<std::string> infer_element_from_atom_name(std::string_view name,
                                                        std::string_view resname = {});

// A symbol from the four atom-name columns of a PDB record (13-16, untrimmed)
// and its residue name, by the PDB layout: a symbol stands right-justified in
// columns 13-14, so " CA " is carbon and "CA  " calcium. Ions as above come
// first; standard residues keep the first letter of the name; a name that
// fills all four columns and begins with H is a hydrogen (HE21). A pair in
// columns 13-14 that is no symbol of the mass table gives its first letter.
// When the columns do not follow the layout (blank at 14) the name rule
// above applies.
std::optional<std::string> infer_element_from_pdb_name(std::string_view columns, std::string_view resname);

// The candidate (H, C, N, O, P, S, Cl, Na, K, Ca, Mg, in this order) whose
// mass is closest to m and less than 1.0 away; ties keep the earlier one.
std::optional<std::string> infer_element_from_mass(float m);

// True for residue names of standard amino acids (with common protonation
// and terminal variants), nucleotides and water models.
bool is_standard_residue(std::string_view resname);

}  // namespace zodi_core::elements
