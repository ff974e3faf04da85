#pragma once
// The chemistry records of the packing contract: custom ion species and
// salts, the custom catalogue, the ion / neutralisation / salt requests, the
// chemistry resolve request and the ion and salt registry files.
//
// The records check shape only (presence and JSON types); names, charges,
// masses and concentrations are judged by the request pipeline.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_pack::agent {

// The default water model of the chemistry resolve request.
std::string default_tip3p();

// ---------------------------------------------------------------- species

struct CustomIonSpeciesRequest {
  std::string species;
  std::vector<std::string> aliases;
  std::string template_;  // key "template"
  std::string formula_symbol;
  std::int32_t charge_e = 0;
  double mass_amu = 0.0;

  friend bool operator==(const CustomIonSpeciesRequest&, const CustomIonSpeciesRequest&) = default;
};
const vorn_json::RecordDesc<CustomIonSpeciesRequest>& json_record(vorn_json::Tag<CustomIonSpeciesRequest>);

struct CustomSaltRequest {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> formula;
  std::map<std::string, std::uint64_t> species;

  friend bool operator==(const CustomSaltRequest&, const CustomSaltRequest&) = default;
};
const vorn_json::RecordDesc<CustomSaltRequest>& json_record(vorn_json::Tag<CustomSaltRequest>);

struct CustomChemistryCatalogRequest {
  std::vector<CustomIonSpeciesRequest> ions;
  std::vector<CustomSaltRequest> salts;

  friend bool operator==(const CustomChemistryCatalogRequest&, const CustomChemistryCatalogRequest&) = default;
};
const vorn_json::RecordDesc<CustomChemistryCatalogRequest>& json_record(vorn_json::Tag<CustomChemistryCatalogRequest>);

// ---------------------------------------------------------------- ion requests

struct NeutralizeConfig {
  bool enabled = true;
  std::optional<std::string> with;

  friend bool operator==(const NeutralizeConfig&, const NeutralizeConfig&) = default;
};
const vorn_json::RecordDesc<NeutralizeConfig>& json_record(vorn_json::Tag<NeutralizeConfig>);

// A plain boolean or a configuration object, told apart by the JSON type.
using NeutralizeRequest = std::variant<bool, NeutralizeConfig>;

// Reads either form; every failure that is not a syntax error of the text
// becomes "data did not match any variant of untagged enum NeutralizeRequest".
struct NeutralizeRequestCodec {
  using type = NeutralizeRequest;
  static constexpr bool is_optional = false;
  static vorn_json::Status read(vorn_json::Source& s, NeutralizeRequest& v);
  static void write(vorn_json::Writer& w, const NeutralizeRequest& v);
  static vorn_json::Value to_value(const NeutralizeRequest& v);
  static vorn_json::Value schema(vorn_json::SchemaContext& ctx);
};

struct SaltRequest {
  std::optional<std::string> name;
  std::optional<std::string> formula;
  std::optional<std::map<std::string, std::uint64_t>> species;
  std::optional<float> molar;

  friend bool operator==(const SaltRequest&, const SaltRequest&) = default;
};
const vorn_json::RecordDesc<SaltRequest>& json_record(vorn_json::Tag<SaltRequest>);

struct IonRequest {
  NeutralizeRequest neutralize{false};
  std::optional<SaltRequest> salt;
  CustomChemistryCatalogRequest catalog;
  // Legacy keys: written only when present, not part of the schema.
  std::optional<float> salt_molar;
  std::optional<std::string> cation;
  std::optional<std::string> anion;

  friend bool operator==(const IonRequest&, const IonRequest&) = default;
};
const vorn_json::RecordDesc<IonRequest>& json_record(vorn_json::Tag<IonRequest>);

// The record codec with the legacy keys left out of the schema.
struct IonRequestCodec {
  using type = IonRequest;
  static constexpr bool is_optional = false;
  static vorn_json::Status read(vorn_json::Source& s, IonRequest& v);
  static void write(vorn_json::Writer& w, const IonRequest& v);
  static vorn_json::Value to_value(const IonRequest& v);
  static vorn_json::Value schema(vorn_json::SchemaContext& ctx);
};

// ---------------------------------------------------------------- resolve request

struct ChemistryResolveRequest {
  vorn_json::Value box_size_angstrom;
  std::string solvent_model = default_tip3p();
  std::optional<SaltRequest> salt;
  std::optional<std::uint64_t> water_count;
  std::optional<float> occupied_volume_angstrom3;
  CustomChemistryCatalogRequest catalog;
  NeutralizeRequest neutralize{false};
  std::optional<float> solute_net_charge_e;
};
const vorn_json::RecordDesc<ChemistryResolveRequest>& json_record(vorn_json::Tag<ChemistryResolveRequest>);

// ---------------------------------------------------------------- registry files

struct IonRegistryEntry {
  std::string species;
  std::vector<std::string> aliases;
  std::string template_;  // key "template"
  std::string formula_symbol;
  std::int32_t charge_e = 0;
  double mass_amu = 0.0;
  std::optional<std::string> topology_kind;
  std::optional<std::uint64_t> atom_count;
};
const vorn_json::RecordDesc<IonRegistryEntry>& json_record(vorn_json::Tag<IonRegistryEntry>);

struct IonRegistryFile {
  std::vector<IonRegistryEntry> ions;
};
const vorn_json::RecordDesc<IonRegistryFile>& json_record(vorn_json::Tag<IonRegistryFile>);

struct SaltRegistryEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::string formula;
  std::map<std::string, std::uint64_t> species;
};
const vorn_json::RecordDesc<SaltRegistryEntry>& json_record(vorn_json::Tag<SaltRegistryEntry>);

struct SaltRegistryFile {
  std::vector<SaltRegistryEntry> salts;
};
const vorn_json::RecordDesc<SaltRegistryFile>& json_record(vorn_json::Tag<SaltRegistryFile>);

// ---------------------------------------------------------------- text readers
// Each reads one JSON value from the whole text (only white space may follow)
// and fails with the reader's message and position ("... at line L column C").

vorn_json::Result<ChemistryResolveRequest> read_chemistry_resolve_request(std::string_view text);
vorn_json::Result<IonRegistryFile> read_ion_registry_file(std::string_view text);
vorn_json::Result<SaltRegistryFile> read_salt_registry_file(std::string_view text);

}  // namespace vorn_pack::agent

namespace vorn_json {
template <>
struct DefaultCodecOf<vorn_pack::agent::NeutralizeRequest> {
  using type = vorn_pack::agent::NeutralizeRequestCodec;
};
template <>
struct DefaultCodecOf<vorn_pack::agent::IonRequest> {
  using type = vorn_pack::agent::IonRequestCodec;
};
}  // namespace vorn_json
