/*
 * Answers element questions for structure readers from three small tables: atomic masses, standard
 * residue names and ion residues. All text matching is ASCII-only and does not depend on locale.
 * Both atom-name rules check ion residues first. They then use the standard-residue list to decide
 * whether a two-letter name may stand for a two-letter element. The mass rule picks the nearest
 * entry of a fixed candidate list.
 */
#include "zodi-core/src/elements.hpp"

#include <array>
#include <cmath>

#include "support/src/text.hpp"

namespace zodi_core::elements {

namespace {

struct Entry {
  std::string_view symbol;
  float mass;
};

// Symbols are stored with the first letter upper case and the second lower case, and find_mass
// compares case-sensitively, so callers build pairs in that form.
constexpr std::array<Entry, 17> kMasses = {{
    {"H", 1.008f},    {"He", 4.0026f}, {"C", 12.011f},  {"N", 14.007f},  {"O", 15.999f},   {"F", 18.998f},
    {"Na", 22.99f},   {"Mg", 24.305f}, {"P", 30.974f},  {"S", 32.06f},   {"Cl", 35.45f},   {"K", 39.098f},
    {"Ca", 40.078f},  {"Fe", 55.845f}, {"Zn", 65.38f},  {"Br", 79.904f}, {"I", 126.904f},
}};

// Every entry must also be in kMasses, because infer_element_from_mass dereferences find_mass's
// result unchecked; order matters since an earlier candidate wins a tie.
constexpr std::array<std::string_view, 11> kMassCandidates = {"H", "C", "N", "O", "P", "S",
                                                              "Cl", "Na", "K", "Ca", "Mg"};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char low(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

// Residues whose atoms carry biomolecular atom names (CA = alpha carbon,
// HE = a hydrogen, NA/ND = nitrogens, ...), never ions.
constexpr std::string_view kStandard[] = {
    // amino acids and common variants, caps
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET", "PHE",
    "PRO", "SER", "THR", "TRP", "TYR", "VAL", "MSE", "HSD", "HSE", "HSP", "HID", "HIE", "HIP", "HIS1",
    "HIS2", "HISA", "HISB", "HISD", "HISE", "HISH", "CYX", "CYM", "CYS2", "CYSH", "ASH", "ASPH", "GLH",
    "GLUH", "LYN", "LYSH", "ARGN", "SEC", "PYL", "ACE", "NME", "NMA", "NH2",
    // nucleotides
    "A", "C", "G", "U", "T", "I", "DA", "DC", "DG", "DT", "DU", "DI", "RA", "RC", "RG", "RU", "ADE",
    "CYT", "GUA", "THY", "URA", "A5", "A3", "C5", "C3", "G5", "G3", "U5", "U3", "DA5", "DA3", "DC5",
    "DC3", "DG5", "DG3", "DT5", "DT3", "RA5", "RA3", "RC5", "RC3", "RG5", "RG3", "RU5", "RU3",
    // water models
    "HOH", "WAT", "SOL", "H2O", "DOD", "TIP", "TIP3", "TIP4", "TIP5", "TP3", "TP4", "T3P", "T4P", "T5P",
    "SPC", "SPCE", "SWM4", "OPC", "OPC3"};

const Entry* find_mass(std::string_view s) {
  for (const Entry& e : kMasses)
    if (e.symbol == s) return &e;
  return nullptr;
}

}  // namespace

float mass_for_element(std::string_view symbol) {
  const Entry* e = find_mass(symbol);
  return e ? e->mass : 0.0f;
}

bool is_standard_residue(std::string_view resname) {
  const std::string_view r = vorn_support::trim(resname);
  for (std::string_view s : kStandard)
    if (ieq(r, s)) return true;
  // Amber terminal variants: NALA, CALA, ...
  if (r.size() == 4 && (up(r[0]) == 'N' || up(r[0]) == 'C')) {
    const std::string_view aa = r.substr(1);
    for (size_t i = 0; i < 20; ++i)
      if (ieq(aa, kStandard[i])) return true;
  }
  return false;
}

std::optional<std::string> normalize_element(std::string_view text) {
  const std::string_view t = vorn_support::trim(text);
  size_t i = 0;
  while (i < t.size() && !is_alpha(t[i])) ++i;
  if (i == t.size()) return std::nullopt;
  std::string out(1, up(t[i]));
  size_t j = i + 1;
  while (j < t.size() && !is_alpha(t[j])) ++j;
  if (j < t.size()) out.push_back(low(t[j]));
  return out;
}

namespace {

// Residue names of single-ion residues (letters only, upper case) and the ion.
struct Ion {
  std::string_view residue;
  std::string_view symbol;
};
constexpr Ion kIons[] = {{"NA", "Na"},  {"SOD", "Na"}, {"K", "K"},    {"POT", "K"},  {"CL", "Cl"},
                         {"CLA", "Cl"}, {"MG", "Mg"},  {"CA", "Ca"},  {"CAL", "Ca"}, {"ZN", "Zn"},
                         {"LI", "Li"},  {"LIT", "Li"}, {"RB", "Rb"},  {"CS", "Cs"},  {"CES", "Cs"},
                         {"BR", "Br"}};

// Two-letter symbols no biomolecular naming scheme uses for another atom.
constexpr std::string_view kPlainPairs[] = {"Cl", "Br", "Fe", "Zn", "Mg"};

// "Na+" becomes "NA" and "CL1" becomes "CL".
std::string upper_letters(std::string_view s) {
  std::string out;
  for (char c : s)
    if (is_alpha(c)) out.push_back(up(c));
  return out;
}

std::optional<std::string> ion_element(std::string_view name, std::string_view resname) {
  const std::string res = upper_letters(resname);
  if (res.empty()) return std::nullopt;
  const std::string atom = upper_letters(name);
  // Residue names in kIons are distinct, so the first residue match decides: OW in NA returns none
  // at once, while NA or Na in SOD gives Na.
  for (const Ion& ion : kIons) {
    if (res != ion.residue) continue;
    if (atom == res || ieq(atom, ion.symbol)) return std::string(ion.symbol);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> infer_element_from_atom_name(std::string_view name, std::string_view resname) {
  char first = 0, second = 0;
  for (char c : name) {
    if (!is_alpha(c)) continue;
    if (!first) first = c;
    else if (!second) { second = c; break; }
  }
  if (!first) return std::nullopt;
  if (auto ion = ion_element(name, resname)) return ion;
  std::string one(1, up(first));
  // A one-letter name, or any name in a standard residue, keeps only its first letter: CA in ALA
  // is C.
  if (!second || is_standard_residue(resname)) return one;
  std::string two = one;
  two.push_back(low(second));
  // CL1 in LIG gives Cl, while CA in LIG is not in kPlainPairs and falls back to C.
  for (std::string_view p : kPlainPairs)
    if (two == p) return two;
  return one;
}

std::optional<std::string> infer_element_from_pdb_name(std::string_view columns, std::string_view resname) {
  if (auto ion = ion_element(columns, resname)) return ion;
  if (columns.size() < 2 || !is_alpha(columns[1]) || is_standard_residue(resname))
    return infer_element_from_atom_name(columns, resname);
  const char c0 = columns[0];
  // Blank or digit in column 13: a one-letter symbol in column 14.
  if (c0 == ' ' || (c0 >= '0' && c0 <= '9')) return std::string(1, up(columns[1]));
  if (!is_alpha(c0)) return infer_element_from_atom_name(columns, resname);
  // A four-column name starting with H is a hydrogen, so HE21 in a non-standard residue is H even
  // though the mass table holds He.
  const bool full = columns.size() >= 4 && columns[3] != ' ';
  if (full && up(c0) == 'H') return std::string("H");
  std::string two(1, up(c0));
  two.push_back(low(columns[1]));
  // The pair counts only when the mass table holds it: "FE  " gives Fe, "CA  " gives Ca, and "CX
  // " falls back to C.
  if (find_mass(two)) return two;
  return std::string(1, up(c0));
}

std::optional<std::string> infer_element_from_mass(float m) {
  std::optional<std::string> best;
  float best_diff = 0.0f;
  for (std::string_view c : kMassCandidates) {
    const float d = std::fabs(m - find_mass(c)->mass);
    // The negated test also skips a NaN difference, so a NaN mass yields none.
    if (!(d < 1.0f)) continue;
    // Example: 39.5 is 0.402 from K and 0.578 from Ca, so K wins.
    if (!best || d < best_diff) {
      best = std::string(c);
      best_diff = d;
    }
  }
  return best;
}

}  // namespace zodi_core::elements
