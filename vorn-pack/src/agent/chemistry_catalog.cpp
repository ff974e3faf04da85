// A request's chemistry catalogue, salt formulas, the salt a request asks for
// and its counter-ions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/agent/chemistry.hpp"

namespace vorn_pack::agent {

namespace {

// Subtracted from the charge quotient before rounding up in neutralizer_count.
constexpr float kChargeCountSlack = 1e-3f;

// Every rejection in this file is an invalid-configuration error carrying the given message.
PackError invalid(std::string m) { return PackError::InvalidConfig(std::move(m)); }
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// True when anything in the request needs ions. An object-form neutralize that is disabled but
// names a `with` ion still counts, so the registries are loaded for it.
bool asks_for_ion_chemistry(const IonRequest& r) {
  const bool neutralize_off = std::holds_alternative<bool>(r.neutralize)
                                  ? !std::get<bool>(r.neutralize)
                                  : (!std::get<NeutralizeConfig>(r.neutralize).enabled &&
                                     !std::get<NeutralizeConfig>(r.neutralize).with);
  return !(neutralize_off && !r.salt && !r.salt_molar && !r.cation && !r.anion && r.catalog.ions.empty() &&
           r.catalog.salts.empty());
}

// Separates element symbols from polyatomic formula symbols: one capital letter, or a capital
// followed by one lowercase letter. For example, "Na" and "K" are element-like, while "NH4", "SO4"
// and "Cl2" are not.
bool is_element_like(const std::string& s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return (s.size() == 1 && upper(s[0])) || (s.size() == 2 && upper(s[0]) && lower(s[1]));
}

// The text with every whitespace character removed.
std::string without_whitespace(std::string_view text) {
  // The text is decoded as UTF-8 one character at a time, so multi-byte whitespace is removed
  // along with ASCII spaces.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = vorn_support::unicode::decode_at(text, i, c);
    // A byte that does not decode (n == 0) is copied as it is, and the loop moves on by one byte,
    // so invalid UTF-8 is kept and can never stall the loop.
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    if (!vorn_support::is_unicode_whitespace(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- catalogue

PResult<ChemistryCatalog> chemistry_catalog_for_request(const IonRequest& request) {
  ChemistryCatalog cat;
  // A request without ion chemistry gets empty registries, and no registry file is read.
  if (!asks_for_ion_chemistry(request)) return cat;
  std::vector<IonRegistryEntry> ion_entries = VORN_TRY(base_ion_registry_entries());
  // Custom ions are appended after the entries from the registry files, so they come later for any
  // name they share.
  for (const CustomIonSpeciesRequest& c : request.catalog.ions) {
    IonRegistryEntry e;
    e.species = c.species;
    e.aliases = c.aliases;
    e.template_ = c.template_;
    e.formula_symbol = c.formula_symbol;
    e.charge_e = c.charge_e;
    e.mass_amu = c.mass_amu;
    ion_entries.push_back(std::move(e));
  }
  // The ion registry is built first because custom salts without a formula derive one from it, and
  // the salt registry is checked against it.
  cat.ions = VORN_TRY(build_ion_registry(std::move(ion_entries)));
  std::vector<SaltRegistryEntry> salt_entries = VORN_TRY(base_salt_registry_entries());
  for (const CustomSaltRequest& c : request.catalog.salts) {
    SaltRegistryEntry e;
    e.name = c.name;
    e.aliases = c.aliases;
    e.species = c.species;
    // A custom salt keeps its formula as written, or else gets the canonical formula of its
    // species; a failure here fails the whole catalogue.
    e.formula = c.formula ? *c.formula : VORN_TRY(canonical_salt_formula_with(cat.ions, c.species));
    salt_entries.push_back(std::move(e));
  }
  cat.salts = VORN_TRY(build_salt_registry(std::move(salt_entries), cat.ions));
  return cat;
}

// ---------------------------------------------------------------- formulas

std::optional<NormalizedSaltSpec> catalog_salt_spec_for_formula_with(const SaltRegistry& salts,
                                                                    std::string_view formula) {
  // Looked up by the normalised key, so spacing and letter case in the formula do not matter.
  const auto it = salts.by_formula_key.find(normalize_salt_formula_key(formula));
  if (it == salts.by_formula_key.end()) return std::nullopt;
  return it->second;
}

// Validates the species map first. Each species becomes its registry formula symbol, followed by
// its count unless the count is 1. Positive ions come first and all others after, and each group
// is sorted as text. For example, symbols "Mg"×1 and "Cl"×2 give "MgCl2".
PResult<std::string> canonical_salt_formula_with(const IonRegistry& ions, const SpeciesMap& species) {
  VORN_TRY(validate_salt_species_map_with(ions, species));
  std::vector<std::string> cations, anions;
  for (const auto& [name, count] : species) {
    const auto info = ion_species_info_with(ions, name);
    if (!info) return Err(invalid("unsupported ion species " + quoted(name)));
    std::string term = info->formula_symbol;
    if (count != 1) term += std::to_string(count);
    (info->charge_e > 0 ? cations : anions).push_back(std::move(term));
  }
  std::sort(cations.begin(), cations.end());
  std::sort(anions.begin(), anions.end());
  std::string out;
  for (const auto& t : cations) out += t;
  for (const auto& t : anions) out += t;
  return out;
}

// Gives the smallest whole counts that balance charge: the cation count is |anion charge|/g and
// the anion count is cation charge/g. For example, +2 with −1 gives 1 and 2, +2 with −2 gives 1
// and 1, and +3 with −2 gives 2 and 3.
PResult<SpeciesMap> salt_stoichiometry_with(const IonRegistry& ions, const std::string& cation,
                                            const std::string& anion) {
  const auto c = ion_species_info_with(ions, cation);
  if (!c) return Err(invalid("unsupported cation " + quoted(cation)));
  const auto a = ion_species_info_with(ions, anion);
  if (!a) return Err(invalid("unsupported anion " + quoted(anion)));
  if (!(c->charge_e > 0)) return Err(invalid("cation " + quoted(cation) + " must have positive charge"));
  if (!(a->charge_e < 0)) return Err(invalid("anion " + quoted(anion) + " must have negative charge"));
  const std::uint64_t zc = static_cast<std::uint64_t>(c->charge_e);
  // The charge is negated in 64 bits, so even the most negative 32-bit charge has a representable
  // magnitude.
  const std::uint64_t za = static_cast<std::uint64_t>(-static_cast<std::int64_t>(a->charge_e));
  const std::uint64_t g = std::gcd(zc, za);
  SpeciesMap out;
  // The map is keyed by the names as the caller passed them, not by the registry's spelling.
  out[cation] = za / g;
  out[anion] = zc / g;
  return out;
}

PResult<SpeciesMap> parse_salt_formula_with(const ChemistryCatalog& catalog, const std::string& formula) {
  // A formula already in the salt registry is returned from there without parsing; this is the
  // only way a polyatomic formula is accepted here.
  if (auto known = catalog_salt_spec_for_formula_with(catalog.salts, formula)) return known->species;
  const std::string compact = without_whitespace(vorn_support::trim(formula));
  if (compact.empty()) return Err(invalid("salt.formula cannot be empty"));

  // Any non-element symbol appearing anywhere in the text is rejected. Longest first means the
  // error names the longest match, and stable_sort keeps ties in the map's ascending order.
  std::vector<std::string> polyatomic;
  for (const auto& [sym, species] : catalog.ions.species_by_formula_symbol)
    if (!is_element_like(sym)) polyatomic.push_back(sym);
  std::stable_sort(polyatomic.begin(), polyatomic.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& sym : polyatomic)
    if (compact.find(sym) != std::string::npos)
      return Err(invalid("salt.formula " + quoted(formula) + " references polyatomic symbol " + quoted(sym) +
                         "; use salt.name or salt.species instead"));

  // Scans symbol–count pairs. A capital letter and the lowercase letters after it form a symbol,
  // and optional digits give its count, which defaults to 1. For example, "CaCl2" gives Ca×1 and
  // Cl×2; a leading digit or a lowercase letter is rejected.
  SpeciesMap species;
  std::size_t i = 0;
  while (i < compact.size()) {
    if (!(compact[i] >= 'A' && compact[i] <= 'Z')) return Err(invalid("invalid salt.formula " + quoted(formula)));
    std::size_t j = i + 1;
    while (j < compact.size() && compact[j] >= 'a' && compact[j] <= 'z') ++j;
    const std::string symbol = compact.substr(i, j - i);
    std::size_t k = j;
    std::uint64_t count = 1;
    if (k < compact.size() && compact[k] >= '0' && compact[k] <= '9') {
      count = 0;
      while (k < compact.size() && compact[k] >= '0' && compact[k] <= '9') {
        const std::uint64_t d = static_cast<std::uint64_t>(compact[k] - '0');
        // count*10 + d stays within range exactly when count ≤ (max − d)/10, so the check comes
        // before the multiplication.
        if (count > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          return Err(invalid("invalid count in salt.formula " + quoted(formula)));
        count = count * 10 + d;
        ++k;
      }
    }
    // Ambiguous symbols are refused before lookup, so one symbol never silently picks one of
    // several species.
    if (catalog.ions.ambiguous_formula_symbols.count(symbol))
      return Err(invalid("salt.formula symbol " + quoted(symbol) + " is ambiguous; use salt.species instead in " +
                         quoted(formula)));
    const auto it = catalog.ions.species_by_formula_symbol.find(symbol);
    if (it == catalog.ions.species_by_formula_symbol.end())
      return Err(invalid("unsupported salt.formula symbol " + quoted(symbol) + " in " + quoted(formula)));
    // Counts of a repeated symbol add up: "NaClNa" gives two of Na's species.
    species[it->second] += count;
    i = k;
  }
  // The parsed map passes the same validation as species given directly.
  VORN_TRY(validate_salt_species_map_with(catalog.ions, species));
  return species;
}

// ---------------------------------------------------------------- ion requests

bool neutralize_enabled(const NeutralizeRequest& n) {
  // The bool form is the switch itself. The object form uses only its enabled flag, unlike
  // asks_for_ion_chemistry, which also counts a `with`.
  if (const bool* b = std::get_if<bool>(&n)) return *b;
  return std::get<NeutralizeConfig>(n).enabled;
}

std::optional<std::string> neutralize_with(const NeutralizeRequest& n) {
  // Only the object form can name an ion.
  if (const auto* c = std::get_if<NeutralizeConfig>(&n)) return c->with;
  return std::nullopt;
}

// Defaults "Na+" and "Cl-" are species names that are looked up in the registry later, like any
// given name.
std::string legacy_cation(const IonRequest& ions) { return ions.cation ? *ions.cation : std::string("Na+"); }
std::string legacy_anion(const IonRequest& ions) { return ions.anion ? *ions.anion : std::string("Cl-"); }

PResult<std::optional<NormalizedSaltSpec>> normalized_salt_with(const IonRequest& ions,
                                                                const ChemistryCatalog& catalog) {
  // Without a salt object, a salt exists only when salt_molar is set (cation or anion alone give
  // none). Its species are the charge-balanced pair of cation and anion, defaulted when not given,
  // and it has no name.
  if (!ions.salt) {
    if (!ions.salt_molar) return std::optional<NormalizedSaltSpec>{};
    NormalizedSaltSpec spec;
    spec.species = VORN_TRY(salt_stoichiometry_with(catalog.ions, legacy_cation(ions), legacy_anion(ions)));
    spec.formula = VORN_TRY(canonical_salt_formula_with(catalog.ions, spec.species));
    spec.molar = ions.salt_molar;
    return std::optional<NormalizedSaltSpec>(std::move(spec));
  }
  // The salt object and the legacy fields are mutually exclusive.
  if (ions.salt_molar || ions.cation || ions.anion)
    return Err(invalid("use either ions.salt or legacy ions.salt_molar/cation/anion, not both"));
  const SaltRequest& s = *ions.salt;
  const int given = (s.name ? 1 : 0) + (s.formula ? 1 : 0) + (s.species ? 1 : 0);
  if (given > 1) return Err(invalid("ions.salt accepts exactly one of name, formula, or species"));
  if (given == 0) return Err(invalid("ions.salt requires name, formula, or species"));
  NormalizedSaltSpec spec;
  if (s.name) {
    // Names are matched trimmed and ASCII lower-cased.
    const auto it = catalog.salts.by_name.find(vorn_support::to_ascii_lower(vorn_support::trim(*s.name)));
    if (it == catalog.salts.by_name.end()) return Err(invalid("unsupported salt.name " + quoted(*s.name)));
    spec = it->second;
  } else if (s.formula) {
    // A registered formula brings the whole registry spec, including its name. Otherwise the
    // parsed species are used, and the formula is kept as the user wrote it rather than
    // canonicalised.
    if (auto known = catalog_salt_spec_for_formula_with(catalog.salts, *s.formula)) {
      spec = std::move(*known);
    } else {
      spec.species = VORN_TRY(parse_salt_formula_with(catalog, *s.formula));
      spec.formula = *s.formula;
    }
  } else {
    VORN_TRY(validate_salt_species_map_with(catalog.ions, *s.species));
    spec.formula = VORN_TRY(canonical_salt_formula_with(catalog.ions, *s.species));
    spec.species = *s.species;
  }
  // The request's molar replaces any molar in the registry spec, including clearing it when the
  // request gives none.
  spec.molar = s.molar;
  // Registry entries stored without a formula get the canonical one.
  if (!spec.formula) spec.formula = VORN_TRY(canonical_salt_formula_with(catalog.ions, spec.species));
  return std::optional<NormalizedSaltSpec>(std::move(spec));
}

PResult<std::string> counterion_for_charge_with(const IonRequest& ions, const ChemistryCatalog& catalog,
                                                bool needs_cation) {
  // Order of choice: an explicit neutralize.with whose charge sign matches; else the first ion of
  // the needed sign among the salt's species, in ascending name order; else the legacy cation or
  // anion. Errors from the salt request propagate even here.
  if (const auto with = neutralize_with(ions.neutralize)) {
    const auto info = ion_species_info_with(catalog.ions, *with);
    if (!info) return Err(invalid("unsupported neutralize.with ion species " + quoted(*with)));
    if (needs_cation && !(info->charge_e > 0))
      return Err(invalid("neutralize.with must be a cation for negatively charged systems"));
    if (!needs_cation && !(info->charge_e < 0))
      return Err(invalid("neutralize.with must be an anion for positively charged systems"));
    // The name is returned as the caller wrote it; callers look it up again.
    return *with;
  }
  const std::optional<NormalizedSaltSpec> salt = VORN_TRY(normalized_salt_with(ions, catalog));
  if (salt) {
    for (const auto& [name, count] : salt->species) {
      const auto info = ion_species_info_with(catalog.ions, name);
      // A species unknown to the registry is skipped rather than rejected.
      if (!info) continue;
      if ((needs_cation && info->charge_e > 0) || (!needs_cation && info->charge_e < 0)) return name;
    }
  }
  return needs_cation ? legacy_cation(ions) : legacy_anion(ions);
}

std::uint64_t count_from_double(double v) {
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  // 2^64 and above, including +infinity, saturate; anything below it fits in uint64.
  if (!(r < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// For example, net −5 with a +2 ion gives ceil(2.5 − 0.001) = 3. Net 2.0004 with a +1 ion gives
// ceil(1.9994) = 2.
PResult<std::uint64_t> neutralizer_count(std::int32_t ion_charge, float net_charge) {
  if (ion_charge == 0) return Err(invalid("neutralization ion must define non-zero charge"));
  // Charges summed over many atoms carry rounding noise: 2.000001 e asks for
  // two counter-ions, not three. Within 1e-3 of a whole number the count is
  // that number; otherwise it is rounded up.
  const float n = std::ceil(std::fabs(net_charge) / std::fabs(static_cast<float>(ion_charge)) - kChargeCountSlack);
  // A net charge under about 1e-3 of an ion's charge, or a NaN, needs no counter-ions.
  if (!(n > 0.0f)) return std::uint64_t{0};
  // The float 2^64 bound saturates huge quotients, including infinity.
  if (!(n < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

}  // namespace vorn_pack::agent
