// The data directory, the ion and salt registry files and the registries
// built from them.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "support/src/os_error.hpp"
#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/agent/chemistry.hpp"
#include "vorn-pack/src/file_text.hpp"

#ifndef VORN_PACK_DATA_SOURCE_DIR
// Compile-time fallback for the data directory, used only when neither the environment variable
// nor an installed data folder is found.
#define VORN_PACK_DATA_SOURCE_DIR "vorn-pack/data"
#endif

namespace vorn_pack::agent {

namespace {

namespace path = vorn_support::path;

PackError invalid(std::string m) { return PackError::InvalidConfig(std::move(m)); }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Registry lookup key: trimmed, then ASCII-lowercased, so " Na+ " and "na+" give the same key.
std::string key_of(std::string_view name) { return vorn_support::to_ascii_lower(vorn_support::trim(name)); }

bool is_blank(std::string_view s) { return vorn_support::trim(s).empty(); }

// Any stat failure (missing path, no permission) counts as not a directory.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for any kind of file system entry, directories included; a failing stat reads as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The folder the module (or program) holding this code was loaded from.
std::optional<std::string> own_folder() {
  // dladdr is given the address of this very function, so dli_fname names the shared object or
  // executable that holds it, not the current directory.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr)
    return std::nullopt;
  const auto parent = path::parent(info.dli_fname);
  if (!parent) return std::nullopt;
  return std::string(*parent);
}

std::string lossy(const std::string& s) { return vorn_support::unicode::from_utf8_lossy(s); }

// A path of a registry file resolved against that file's folder.
std::string beside(const std::string& file, const std::string& p) {
  // Absolute paths pass through unchanged. A relative one is joined to the registry file's folder,
  // or to "." when the file has none: "/data/ions.json" with "na.pdb" gives "/data/na.pdb".
  if (path::is_absolute(p)) return p;
  const auto parent = path::parent(file);
  return lossy(path::join(parent ? *parent : std::string_view("."), p));
}

PResult<std::string> read_registry_text(const std::string& file, const char* what) {
  auto text = file_text::read_all(file);
  if (!text.ok())
    return Err(invalid(std::string("failed to read ") + what + " registry " + quoted(file) + ": " +
                       text.error().text()));
  return std::move(*text);
}

PackError parse_failure(const std::string& file, const char* what, const vorn_json::Error& e) {
  return invalid(std::string("failed to parse ") + what + " registry " + quoted(file) + ": " + e.to_string());
}

// Names in key order, the last entry of each key kept.
template <class Entry, class KeyOf>
PResult<std::map<std::string, Entry>> keyed(std::vector<Entry> entries, KeyOf key_field, const char* empty_msg) {
  // std::map keeps the entries sorted by key, and insert_or_assign lets a later entry with the
  // same key replace an earlier one. For example, "Na" followed by " na " leaves only the second
  // entry. A single empty key fails the whole list.
  std::map<std::string, Entry> out;
  for (Entry& e : entries) {
    std::string k = key_of(key_field(e));
    if (k.empty()) return Err(invalid(empty_msg));
    out.insert_or_assign(std::move(k), std::move(e));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- data directory

std::string pack_data_directory() {
  // The environment variable wins whenever it is set, and its value is returned without checking
  // that it is a directory.
  if (const char* v = std::getenv("VORN_MD_PACK_DATA_DIR")) return std::string(v);
  if (const auto folder = own_folder()) {
    // The installed data folder sits beside the loaded module and is used only if it exists as a
    // directory.
    std::string installed = path::join(*folder, "vorn_py_pack_data");
    if (is_dir(installed)) return installed;
  }
  return VORN_PACK_DATA_SOURCE_DIR;
}

std::string water_template_path(std::string_view model) {
  return lossy(path::join(pack_data_directory(), std::string(model) + ".pdb"));
}

std::string ion_template_path_with(const IonRegistry& ions, std::string_view name) {
  // A name found in the registry uses its resolved template. Any other name falls back to "<data
  // dir>/<normalized name>.pdb".
  if (auto info = ion_species_info_with(ions, name)) return info->template_path;
  return lossy(path::join(pack_data_directory(), key_of(name) + ".pdb"));
}

// ---------------------------------------------------------------- registry files

PResult<std::vector<IonRegistryEntry>> parse_ion_registry_file(const std::string& file) {
  const std::string text = VORN_TRY(read_registry_text(file, "ion"));
  auto parsed = read_ion_registry_file(text);
  if (!parsed.ok()) return Err(parse_failure(file, "ion", parsed.error()));
  std::vector<IonRegistryEntry> entries = std::move(parsed->ions);
  // Templates are rewritten relative to the registry file they came from, so an extra registry
  // elsewhere can use paths relative to its own folder. Salt entries hold no paths and are not
  // rewritten.
  for (IonRegistryEntry& e : entries) e.template_ = beside(file, e.template_);
  return entries;
}

PResult<std::vector<SaltRegistryEntry>> parse_salt_registry_file(const std::string& file) {
  const std::string text = VORN_TRY(read_registry_text(file, "salt"));
  auto parsed = read_salt_registry_file(text);
  if (!parsed.ok()) return Err(parse_failure(file, "salt", parsed.error()));
  return std::move(parsed->salts);
}

PResult<std::vector<IonRegistryEntry>> base_ion_registry_entries() {
  // Entries from the extra registry named by the environment variable are appended after the base
  // file. Because keyed() keeps the last entry of each key, an extra entry replaces a base entry
  // with the same key.
  std::vector<IonRegistryEntry> entries = VORN_TRY(parse_ion_registry_file(path::join(pack_data_directory(), "ions.json")));
  if (const char* extra = std::getenv("VORN_MD_ION_REGISTRY")) {
    std::vector<IonRegistryEntry> more = VORN_TRY(parse_ion_registry_file(extra));
    for (auto& e : more) entries.push_back(std::move(e));
  }
  return entries;
}

PResult<std::vector<SaltRegistryEntry>> base_salt_registry_entries() {
  std::vector<SaltRegistryEntry> entries =
      VORN_TRY(parse_salt_registry_file(path::join(pack_data_directory(), "salts.json")));
  if (const char* extra = std::getenv("VORN_MD_SALT_REGISTRY")) {
    std::vector<SaltRegistryEntry> more = VORN_TRY(parse_salt_registry_file(extra));
    for (auto& e : more) entries.push_back(std::move(e));
  }
  return entries;
}

// ---------------------------------------------------------------- building

PResult<IonRegistry> build_ion_registry(std::vector<IonRegistryEntry> entries) {
  auto by_key = VORN_TRY(keyed(std::move(entries), [](const IonRegistryEntry& e) -> const std::string& { return e.species; },
                               "ion registry species names cannot be empty"));
  IonRegistry reg;
  for (auto& [key, e] : by_key) {
    const std::string head = "ion registry entry " + quoted(e.species);
    if (is_blank(e.template_)) return Err(invalid(head + " is missing template"));
    if (!exists(e.template_)) return Err(invalid(head + " template does not exist: " + e.template_));
    if (is_blank(e.formula_symbol)) return Err(invalid(head + " is missing formula_symbol"));
    // Charge is an integer count of elementary charges; a neutral species is rejected.
    if (e.charge_e == 0) return Err(invalid(head + " must define non-zero charge_e"));
    // Written as !(x > 0) so that NaN is rejected along with zero and negative masses.
    if (!(e.mass_amu > 0.0)) return Err(invalid(head + " must define positive mass_amu"));
    if (e.topology_kind && *e.topology_kind != "polyatomic" && *e.topology_kind != "single_atom")
      return Err(invalid(head + " has unsupported topology_kind " + quoted(*e.topology_kind)));
    if (e.atom_count && *e.atom_count == 0) return Err(invalid(head + " atom_count must be > 0"));
    // The same info is stored under every alias and under the species name itself.
    const IonSpeciesInfo info{e.species, e.template_, e.formula_symbol, e.mass_amu, e.charge_e};
    reg.species_names.push_back(e.species);
    std::vector<std::string> names = e.aliases;
    names.push_back(e.species);
    for (const std::string& name : names) {
      const std::string k = key_of(name);
      if (k.empty()) return Err(invalid(head + " has an empty alias"));
      // Seeing one key twice for the same species (for instance an alias equal to the species
      // name) is allowed. Only a key shared by two different species fails, and it reports the
      // species whose key sorts first as the earlier owner.
      const auto it = reg.by_name.find(k);
      if (it == reg.by_name.end()) {
        reg.by_name.emplace(k, info);
      } else if (it->second.species != e.species) {
        return Err(invalid("ion registry alias " + quoted(name) + " conflicts between " + quoted(it->second.species) +
                           " and " + quoted(e.species)));
      }
    }
  }
  // Formula symbols in key order; a symbol that two species share is ambiguous.
  for (const auto& [key, e] : by_key) {
    const std::string& sym = e.formula_symbol;
    if (reg.ambiguous_formula_symbols.count(sym)) continue;
    const auto it = reg.species_by_formula_symbol.find(sym);
    if (it == reg.species_by_formula_symbol.end()) {
      reg.species_by_formula_symbol.emplace(sym, e.species);
    } else if (it->second != e.species) {
      reg.species_by_formula_symbol.erase(it);
      reg.ambiguous_formula_symbols.insert(sym);
    }
  }
  return reg;
}

// Needs the finished ion registry, because every salt's species map is checked against it.
PResult<SaltRegistry> build_salt_registry(std::vector<SaltRegistryEntry> entries, const IonRegistry& ions) {
  auto by_key = VORN_TRY(keyed(std::move(entries), [](const SaltRegistryEntry& e) -> const std::string& { return e.name; },
                               "salt registry names cannot be empty"));
  SaltRegistry reg;
  for (auto& [key, e] : by_key) {
    if (is_blank(e.formula)) return Err(invalid("salt registry entry " + quoted(e.name) + " is missing formula"));
    VORN_TRY(validate_salt_species_map_with(ions, e.species));
    const NormalizedSaltSpec spec{e.name, e.formula, std::nullopt, e.species};
    reg.salt_names.push_back(e.name);
    std::vector<std::string> names = e.aliases;
    names.push_back(e.name);
    for (const std::string& name : names) {
      const std::string k = key_of(name);
      if (k.empty()) return Err(invalid("salt registry entry " + quoted(e.name) + " has an empty alias"));
      const auto it = reg.by_name.find(k);
      if (it == reg.by_name.end()) {
        reg.by_name.emplace(k, spec);
      } else if (it->second.name != e.name) {
        return Err(invalid("salt registry alias " + quoted(name) + " conflicts between " +
                           quoted(it->second.name.value_or("")) + " and " + quoted(e.name)));
      }
    }
    // Unlike aliases, two salts whose normalized formulas collide raise no error; the one whose
    // name key sorts last wins.
    reg.by_formula_key.insert_or_assign(normalize_salt_formula_key(e.formula), spec);
  }
  return reg;
}

// ---------------------------------------------------------------- process-wide registries

const std::variant<IonRegistry, std::string>& process_ion_registry() {
  // Built once per process, on the first call. A failure is kept as its message, so later calls
  // return the same failure without retrying, and environment changes after the first call are not
  // seen.
  static const std::variant<IonRegistry, std::string> cell = []() -> std::variant<IonRegistry, std::string> {
    auto entries = base_ion_registry_entries();
    if (!entries.ok()) return entries.error().to_string();
    auto reg = build_ion_registry(std::move(*entries));
    if (!reg.ok()) return reg.error().to_string();
    return std::move(*reg);
  }();
  return cell;
}

// Not cached itself. A failed process ion registry turns into an InvalidConfig error carrying that
// registry's message.
PResult<SaltRegistry> load_salt_registry() {
  std::vector<SaltRegistryEntry> entries = VORN_TRY(base_salt_registry_entries());
  const auto& ions = process_ion_registry();
  if (const auto* failure = std::get_if<std::string>(&ions)) return Err(invalid(*failure));
  return build_salt_registry(std::move(entries), std::get<IonRegistry>(ions));
}

const std::variant<SaltRegistry, std::string>& process_salt_registry() {
  static const std::variant<SaltRegistry, std::string> cell = []() -> std::variant<SaltRegistry, std::string> {
    auto reg = load_salt_registry();
    if (!reg.ok()) return reg.error().to_string();
    return std::move(*reg);
  }();
  return cell;
}

// ---------------------------------------------------------------- lookups

std::optional<IonSpeciesInfo> ion_species_info_with(const IonRegistry& ions, std::string_view name) {
  // Case- and whitespace-insensitive on the outer ends, through the same key_of used when
  // building.
  const auto it = ions.by_name.find(key_of(name));
  if (it == ions.by_name.end()) return std::nullopt;
  return it->second;
}

// Drops every Unicode whitespace character and lowercases ASCII A–Z only; bytes of multi-byte
// characters keep their value. " Na Cl " becomes "nacl".
std::string normalize_salt_formula_key(std::string_view formula) {
  std::string out;
  std::size_t i = 0;
  while (i < formula.size()) {
    char32_t c = 0;
    std::size_t n = vorn_support::unicode::decode_at(formula, i, c);
    // A byte that does not decode is copied unchanged, one byte at a time, so malformed input
    // still yields a key.
    if (n == 0) {
      out.push_back(formula[i]);
      ++i;
      continue;
    }
    if (!vorn_support::is_unicode_whitespace(c)) {
      for (std::size_t k = 0; k < n; ++k) {
        const char b = formula[i + k];
        out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      }
    }
    i += n;
  }
  return out;
}

PStatus validate_salt_species_map_with(const IonRegistry& ions, const SpeciesMap& species) {
  if (species.empty()) return Err(invalid("salt.species must include at least one ion species"));
  std::int32_t sum = 0;
  bool pos = false, neg = false;
  for (const auto& [name, count] : species) {
    if (count == 0) return Err(invalid("salt.species counts must be > 0"));
    const auto info = ion_species_info_with(ions, name);
    if (!info) return Err(invalid("unsupported ion species " + quoted(name)));
    // The sum is kept in unsigned 32-bit arithmetic, so negative charges wrap around instead of
    // overflowing a signed integer. One Na+ (charge 1) plus one Cl- (charge -1) gives 1 +
    // 0xFFFFFFFF, which wraps to 0.
    sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) +
                                    static_cast<std::uint32_t>(count) * static_cast<std::uint32_t>(info->charge_e));
    pos = pos || info->charge_e > 0;
    neg = neg || info->charge_e < 0;
  }
  // Checked before neutrality, so a one-sign salt reports this message even if its sum is zero.
  if (!pos || !neg) return Err(invalid("salt must include at least one cation and one anion"));
  if (sum != 0) return Err(invalid("salt formula/species must be charge neutral"));
  return {};
}

}  // namespace vorn_pack::agent
