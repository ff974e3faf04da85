// What a box of a given size would hold: salt formula units and ions,
// counter-ions for a solute charge, water molecules, and their templates.
#include <cmath>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/agent/chemistry.hpp"

namespace vorn_pack::agent {

namespace {

// 1 Å³ = 1e-30 m³ = 1e-27 L.
constexpr double kLitresPerCubicAngstrom = 1e-27;
// The exact SI value of the Avogadro constant, in per mole.
constexpr double kAvogadro = 6.02214076e23;
constexpr double kWaterPerCubicAngstrom = 0.033422881218;
// For example, a 50 Å cube with nothing occupied gives 125000 × 0.033422881218 × 0.8 ≈ 3342.29,
// which rounds to 3342 waters.
constexpr double kWaterFill = 0.8;

PackError invalid(std::string m) { return PackError::InvalidConfig(std::move(m)); }

// An absent string becomes JSON null.
vorn_json::Value opt_string(const std::optional<std::string>& s) { return s ? vorn_json::Value(*s) : vorn_json::Value(); }

// Keys appear in the map's ascending name order.
vorn_json::Value species_value(const SpeciesMap& m) {
  vorn_json::Value o = vorn_json::Value::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// A single number gives a cube. An array must have exactly three numeric elements. Values are
// narrowed to float.
PResult<std::array<float, 3>> value_to_triplet(const vorn_json::Value& size) {
  if (size.is_number()) {
    const float v = static_cast<float>(size.number());
    return std::array<float, 3>{v, v, v};
  }
  if (size.is_array() && size.as_array().size() == 3) {
    std::array<float, 3> out{};
    for (int k = 0; k < 3; ++k) {
      const vorn_json::Value& e = size.as_array()[static_cast<std::size_t>(k)];
      if (!e.is_number()) return Err(invalid("size_angstrom[" + std::to_string(k) + "] must be numeric"));
      out[static_cast<std::size_t>(k)] = static_cast<float>(e.number());
    }
    return out;
  }
  return Err(invalid("environment.box.size_angstrom must be a number or 3-vector"));
}

PResult<vorn_json::Value> resolve_chemistry_value(const ChemistryResolveRequest& request) {
  // Only salt, catalogue and neutralize are carried over, so the legacy salt_molar, cation and
  // anion stay unset. The counter-ion fallback therefore uses the "Na+"/"Cl-" defaults.
  IonRequest ions;
  ions.salt = request.salt;
  ions.catalog = request.catalog;
  ions.neutralize = request.neutralize;
  const ChemistryCatalog catalog = VORN_TRY(chemistry_catalog_for_request(ions));

  const std::array<float, 3> box = VORN_TRY(value_to_triplet(request.box_size_angstrom));
  // Float edges are multiplied in double. A 50 Å cube gives 125000 Å³, or 1.25e-22 L.
  const double volume = static_cast<double>(box[0]) * static_cast<double>(box[1]) * static_cast<double>(box[2]);
  const double litres = volume * kLitresPerCubicAngstrom;
  double occupied = 0.0;
  if (request.occupied_volume_angstrom3) {
    occupied = static_cast<double>(*request.occupied_volume_angstrom3);
    // A negative or NaN occupied volume counts as zero.
    if (!(occupied >= 0.0)) occupied = 0.0;
  }

  const std::optional<NormalizedSaltSpec> salt = VORN_TRY(normalized_salt_with(ions, catalog));
  std::uint64_t units = 0;
  // Formula units = molar × litres × Avogadro, rounded. For example, 0.15 M in 1.25e-22 L gives
  // about 11.29, so 11 units. A salt without molar gets 0 units.
  if (salt && salt->molar) units = count_from_double(static_cast<double>(*salt->molar) * litres * kAvogadro);

  SpeciesMap salt_counts, counts;
  if (salt)
    for (const auto& [name, n] : salt->species) salt_counts[name] = n * units;
  // counts starts as the salt ions, and counter-ions are added to it; salt_counts stays salt-only
  // for salt_ion_counts.
  counts = salt_counts;

  vorn_json::Value neutralization = vorn_json::Value::object();
  const bool enabled = neutralize_enabled(request.neutralize);
  const std::optional<float> q = request.solute_net_charge_e;
  // These defaults are reported as they are when neutralisation is off or the charge is
  // effectively zero.
  neutralization["enabled"] = enabled;
  neutralization["solute_net_charge_e"] = q ? vorn_json::Value(*q) : vorn_json::Value();
  neutralization["counterion"] = vorn_json::Value();
  neutralization["counterion_count"] = std::uint64_t{0};
  neutralization["counterion_charge_e"] = vorn_json::Value();
  neutralization["applied_charge_e"] = 0.0;
  neutralization["residual_charge_e"] = q ? vorn_json::Value(*q) : vorn_json::Value();
  vorn_json::Value warnings = vorn_json::Value::array();
  if (enabled) {
    if (!q) return Err(invalid("solute_net_charge_e is required when neutralize=true"));
    // A charge below 1e-8 e in magnitude is treated as neutral: no counter-ion, and a residual of
    // 0.
    if (std::fabs(*q) < 1e-8f) {
      neutralization["residual_charge_e"] = 0.0;
    } else {
      // A negative charge needs a cation.
      const std::string counterion = VORN_TRY(counterion_for_charge_with(ions, catalog, *q < 0.0f));
      const auto info = ion_species_info_with(catalog.ions, counterion);
      if (!info) return Err(invalid("unsupported ion species '" + counterion + "'"));
      const std::uint64_t n = VORN_TRY(neutralizer_count(info->charge_e, *q));
      const float applied = static_cast<float>(info->charge_e) * static_cast<float>(n);
      // For example, q = −3 with a +1 ion gives n = 3, applied +3 and residual 0. With a +2 ion it
      // gives n = ceil(1.5 − 0.001) = 2, applied +4 and residual +1, which triggers the warning.
      const float residual = *q + applied;
      // Counter-ions of the same species as a salt ion add to its count.
      counts[counterion] += n;
      neutralization["counterion"] = counterion;
      neutralization["counterion_count"] = n;
      neutralization["counterion_charge_e"] = info->charge_e;
      neutralization["applied_charge_e"] = applied;
      neutralization["residual_charge_e"] = residual;
      // Rounding noise of summed charges (below 1e-3 e) leaves no residual worth a warning.
      if (std::fabs(residual) >= 1e-3f)
        warnings.push_back("neutralization with " + counterion + " leaves residual charge " +
                           vorn_support::num::fixed(residual, 3, true) + " e");
    }
  }

  std::uint64_t water = 0;
  // An explicit water count is used as given, regardless of occupied volume.
  if (request.water_count) {
    water = *request.water_count;
  } else {
    double free_volume = volume - occupied;
    if (!(free_volume >= 0.0)) free_volume = 0.0;
    water = count_from_double(free_volume * kWaterPerCubicAngstrom * kWaterFill);
  }

  vorn_json::Value ion_templates = vorn_json::Value::object();
  // Every species in counts gets a template, including salt species whose count came out zero.
  for (const auto& [name, n] : counts) ion_templates[name] = ion_template_path_with(catalog.ions, name);
  vorn_json::Value templates = vorn_json::Value::object();
  templates["ions"] = std::move(ion_templates);
  templates["solvent"] = water_template_path(request.solvent_model);

  vorn_json::Value custom = vorn_json::Value::object();
  // Custom ions are listed under the registry's spelling of the species, and only those the
  // registry resolves.
  for (const CustomIonSpeciesRequest& c : request.catalog.ions)
    if (const auto info = ion_species_info_with(catalog.ions, c.species))
      custom[info->species] = ion_template_path_with(catalog.ions, info->species);

  vorn_json::Value out = vorn_json::Value::object();
  out["box_size"] = vorn_json::Array{vorn_json::Value(box[0]), vorn_json::Value(box[1]), vorn_json::Value(box[2])};
  out["box_volume_angstrom3"] = volume;
  out["box_volume_liter"] = litres;
  out["custom_ions"] = std::move(custom);
  out["ion_counts"] = species_value(counts);
  out["neutralization"] = std::move(neutralization);
  if (salt) {
    vorn_json::Value s = vorn_json::Value::object();
    // The concentration actually reached after rounding. For example, 11 units in 1.25e-22 L gives
    // 11 / 6.022e23 / 1.25e-22 ≈ 0.146 M. It is null with no units or no volume.
    s["achieved_molar"] = (litres > 0.0 && units > 0)
                              ? vorn_json::Value(static_cast<double>(units) / kAvogadro / litres)
                              : vorn_json::Value();
    s["formula"] = opt_string(salt->formula);
    s["formula_units"] = units;
    s["molar"] = salt->molar ? vorn_json::Value(*salt->molar) : vorn_json::Value();
    s["name"] = opt_string(salt->name);
    s["species"] = species_value(salt->species);
    out["salt"] = std::move(s);
  } else {
    out["salt"] = vorn_json::Value();
  }
  out["salt_ion_counts"] = species_value(salt_counts);
  out["solvent_model"] = request.solvent_model;
  out["templates"] = std::move(templates);
  out["warnings"] = std::move(warnings);
  out["water_count"] = water;
  return out;
}

PResult<vorn_json::Value> resolve_chemistry_json(std::string_view text) {
  auto request = read_chemistry_resolve_request(text);
  // A malformed request text is reported as a parse error with the reader's message.
  if (!request.ok()) return Err(PackError::Parse(request.error().to_string()));
  return resolve_chemistry_value(*request);
}

}  // namespace vorn_pack::agent
