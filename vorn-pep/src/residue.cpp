/*
 * Implements the residue-kind lookups and the small model methods. The name and code tables are
 * indexed by the enum's numeric value, so their order must match the ResName and ResidueVariant
 * declarations. Parsing upper-cases the text once and then matches it against the fixed tables.
 */
#include "vorn-pep/src/residue.hpp"

#include "support/src/unicode.hpp"

namespace vorn_pep::residue {

namespace {

// Indexed by static_cast of ResName. Any change in order here or in the enum shifts every name
// lookup.
constexpr const char* kNames[kResNameCount] = {
    "GLY", "ALA", "SER", "CYS", "VAL", "ILE", "LEU", "THR", "ARG", "LYS", "ASP",
    "GLU", "ASN", "GLN", "MET", "HIS", "PRO", "PHE", "TYR", "TRP", "ACE", "NME",
};
// A zero entry marks the two caps, and one_letter_code turns it into no code.
constexpr char kCodes[kResNameCount] = {
    'G', 'A', 'S', 'C', 'V', 'I', 'L', 'T', 'R', 'K', 'D',
    'E', 'N', 'Q', 'M', 'H', 'P', 'F', 'Y', 'W', 0, 0,
};
// These are parallel arrays: entry i of kVariantBase is the kind of ResidueVariant value i. For
// example, index 2 (HIE) maps to HIS.
constexpr const char* kVariantNames[7] = {"CYX", "HID", "HIE", "HIP", "ASH", "GLH", "LYN"};
constexpr ResName kVariantBase[7] = {ResName::CYS, ResName::HIS, ResName::HIS, ResName::HIS,
                                     ResName::ASP, ResName::GLU, ResName::LYS};

std::optional<ResidueVariant> variant_from_upper(std::string_view up) {
  for (std::size_t i = 0; i < 7; ++i)
    if (up == kVariantNames[i]) return static_cast<ResidueVariant>(i);
  return std::nullopt;
}

std::optional<ResName> kind_from_upper(std::string_view up) {
  // Only three-byte texts are scanned, so "AL" or "ALAN" fail at once. Variant names are also
  // three bytes and still reach the variant fallback.
  if (up.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < kResNameCount; ++i)
    if (up == kNames[i]) return static_cast<ResName>(i);
  // A variant name yields only its base kind here, so "HIP" gives HIS and the variant itself is
  // lost.
  if (auto v = variant_from_upper(up)) return variant_base(*v);
  return std::nullopt;
}

}  // namespace

const char* res_name_text(ResName k) noexcept { return kNames[static_cast<std::size_t>(k)]; }

std::optional<char> one_letter_code(ResName k) noexcept {
  char c = kCodes[static_cast<std::size_t>(k)];
  if (c == 0) return std::nullopt;
  return c;
}

bool is_cap(ResName k) noexcept { return k == ResName::ACE || k == ResName::NME; }

const char* variant_text(ResidueVariant v) noexcept { return kVariantNames[static_cast<std::size_t>(v)]; }
ResName variant_base(ResidueVariant v) noexcept { return kVariantBase[static_cast<std::size_t>(v)]; }

const char* non_standard_text(NonStandardKind k) noexcept { return k == NonStandardKind::MSE ? "MSE" : "PCA"; }
ResName non_standard_base(NonStandardKind k) noexcept {
  return k == NonStandardKind::MSE ? ResName::MET : ResName::GLU;
}

const Atom* Residue::find_atom(std::string_view atom_name) const noexcept {
  for (const Atom& a : atoms)
    if (a.name == atom_name) return &a;
  return nullptr;
}

Atom* Residue::find_atom(std::string_view atom_name) noexcept {
  for (Atom& a : atoms)
    if (a.name == atom_name) return &a;
  return nullptr;
}

const char* Residue::written_name() const noexcept {
  // A residue carrying both marks is written under its non-standard name.
  if (non_standard) return non_standard_text(*non_standard);
  if (variant) return variant_text(*variant);
  return res_name_text(name);
}

std::string chain_id_text(char32_t id) {
  std::string s;
  vorn_support::unicode::append_utf8(s, id);
  return s;
}

PepStatus Structure::add_chain(Chain chain) {
  // The chain is pushed only after the whole scan, so a repeated identifier leaves the chains
  // untouched.
  for (const Chain& c : chains)
    if (c.id == chain.id) return Err("duplicate chain ID '" + chain_id_text(chain.id) + "'");
  chains.push_back(std::move(chain));
  return {};
}

std::optional<ResName> from_three_letter(std::string_view text) {
  return kind_from_upper(vorn_support::unicode::to_upper(text));
}

std::optional<AmberName> parse_amber_name(std::string_view text) {
  std::string up = vorn_support::unicode::to_upper(text);
  // Variants are tried before kinds so that "hie" keeps HIE. kind_from_upper would also accept it
  // but would drop the variant.
  if (auto v = variant_from_upper(up)) return AmberName{variant_base(*v), v};
  if (auto k = kind_from_upper(up)) return AmberName{*k, std::nullopt};
  return std::nullopt;
}

}  // namespace vorn_pep::residue
