#pragma once
// Ion and salt chemistry of packing requests: the data directory with its
// registry files and templates, the ion and salt registries (files, override
// files and a request's own catalogue), salt formulas, the salt a request
// asks for, counter-ions, and the chemistry resolution of a box.
//
// Ions and salts are known only from the registry files ("ions.json",
// "salts.json" of the data directory, then the files named by
// VORN_MD_ION_REGISTRY / VORN_MD_SALT_REGISTRY) and from the request's custom
// catalogue; later entries of a name replace earlier ones whole. Names are
// looked up trimmed and ASCII lower-cased, formula symbols exactly.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/agent/records_chemistry.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_pack::agent {

// Ion name (as given by whoever made the map) to ions per formula unit.
using SpeciesMap = std::map<std::string, std::uint64_t>;

// ---------------------------------------------------------------- data directory

// VORN_MD_PACK_DATA_DIR when set (any value); else the data folder installed
// next to the module; else the folder of the source tree.
std::string pack_data_directory();
// The data directory joined with "{model}.pdb".
std::string water_template_path(std::string_view model);

// ---------------------------------------------------------------- registries

struct IonSpeciesInfo {
  std::string species;         // as written
  std::string template_path;   // resolved against the registry file's folder
  std::string formula_symbol;  // as written
  double mass_amu = 0.0;
  std::int32_t charge_e = 0;
};

struct IonRegistry {
  std::vector<std::string> species_names;  // as written, by ascending key
  std::map<std::string, IonSpeciesInfo> by_name;  // trimmed lower-cased species and aliases
  std::map<std::string, std::string> species_by_formula_symbol;
  std::set<std::string> ambiguous_formula_symbols;
};

struct NormalizedSaltSpec {
  std::optional<std::string> name;
  std::optional<std::string> formula;
  std::optional<float> molar;
  SpeciesMap species;
};

struct SaltRegistry {
  std::vector<std::string> salt_names;
  std::map<std::string, NormalizedSaltSpec> by_name;
  std::map<std::string, NormalizedSaltSpec> by_formula_key;
};

PResult<std::vector<IonRegistryEntry>> parse_ion_registry_file(const std::string& path);
PResult<std::vector<SaltRegistryEntry>> parse_salt_registry_file(const std::string& path);
// The data directory's file, then the override file's entries.
PResult<std::vector<IonRegistryEntry>> base_ion_registry_entries();
PResult<std::vector<SaltRegistryEntry>> base_salt_registry_entries();
PResult<IonRegistry> build_ion_registry(std::vector<IonRegistryEntry> entries);
PResult<SaltRegistry> build_salt_registry(std::vector<SaltRegistryEntry> entries, const IonRegistry& ions);

// The process-wide registries, built once on first use: the registry or the
// display text of the failure that prevented it.
const std::variant<IonRegistry, std::string>& process_ion_registry();
const std::variant<SaltRegistry, std::string>& process_salt_registry();
// The salt registry files against the process-wide ion registry.
PResult<SaltRegistry> load_salt_registry();

std::optional<IonSpeciesInfo> ion_species_info_with(const IonRegistry& ions, std::string_view name);
// Whitespace removed, ASCII letters lower-cased.
std::string normalize_salt_formula_key(std::string_view formula);
PStatus validate_salt_species_map_with(const IonRegistry& ions, const SpeciesMap& species);
// The registry template of a known ion, else the data directory's "{name}.pdb".
std::string ion_template_path_with(const IonRegistry& ions, std::string_view name);

// ---------------------------------------------------------------- catalogue and formulas

struct ChemistryCatalog {
  IonRegistry ions;
  SaltRegistry salts;
};

// The registries for one request; empty (no file read) when the request asks
// for no ion chemistry at all.
PResult<ChemistryCatalog> chemistry_catalog_for_request(const IonRequest& ions);
std::optional<NormalizedSaltSpec> catalog_salt_spec_for_formula_with(const SaltRegistry& salts,
                                                                    std::string_view formula);
PResult<std::string> canonical_salt_formula_with(const IonRegistry& ions, const SpeciesMap& species);
PResult<SpeciesMap> salt_stoichiometry_with(const IonRegistry& ions, const std::string& cation,
                                            const std::string& anion);
PResult<SpeciesMap> parse_salt_formula_with(const ChemistryCatalog& catalog, const std::string& formula);

// ---------------------------------------------------------------- ion requests

// Neutralisation switched on: true, or the object form with "enabled" true.
bool neutralize_enabled(const NeutralizeRequest& n);
// The "with" of the object form.
std::optional<std::string> neutralize_with(const NeutralizeRequest& n);

std::string legacy_cation(const IonRequest& ions);
std::string legacy_anion(const IonRequest& ions);
// The salt the request asks for (none, when it asks for none).
PResult<std::optional<NormalizedSaltSpec>> normalized_salt_with(const IonRequest& ions,
                                                                const ChemistryCatalog& catalog);
// The ion that neutralises a net charge (a cation for a negative charge).
PResult<std::string> counterion_for_charge_with(const IonRequest& ions, const ChemistryCatalog& catalog,
                                                bool needs_cation);
// ceil(|net| / |ion charge|) in single precision, saturating.
PResult<std::uint64_t> neutralizer_count(std::int32_t ion_charge, float net_charge);

// Counts of molecules made from physical quantities: rounded half away from
// zero, at least 0, saturating.
std::uint64_t count_from_double(double v);

// A box size value: a number v gives (v, v, v), an array of three numbers its
// three values.
PResult<std::array<float, 3>> value_to_triplet(const vorn_json::Value& size);

// ---------------------------------------------------------------- chemistry resolution

PResult<vorn_json::Value> resolve_chemistry_value(const ChemistryResolveRequest& request);
PResult<vorn_json::Value> resolve_chemistry_json(std::string_view text);

}  // namespace vorn_pack::agent
