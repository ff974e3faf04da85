#pragma once
// Charge manifests as the packer reads them, and the net charge of a solute
// taken from its AMBER topology.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/error.hpp"

namespace vorn_pack::charge {

inline constexpr const char* kBuildManifestTag = "vorn-build.charge-manifest.v1";
inline constexpr const char* kPackManifestTag = "vorn-pack.charge-manifest.v1";

struct ChargeAtom {
  std::uint64_t index = 0;
  float charge_e = 0;
  bool operator==(const ChargeAtom&) const = default;
};

struct ChargeManifest {
  std::string schema_version = kBuildManifestTag;  // JSON alias "version"
  std::optional<std::string> solute_path;
  std::optional<std::string> topology_ref;
  std::optional<std::string> source_topology_ref;
  std::optional<std::string> target_topology_ref;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> charge_derivation;
  std::optional<float> net_charge_e;
  std::optional<std::uint64_t> atom_count;
  std::optional<vorn_json::Value> partial_charges;
  std::optional<std::vector<ChargeAtom>> atom_charges;
  std::optional<float> head_charge_e;
  std::optional<float> repeat_charge_e;
  std::optional<float> tail_charge_e;
};

// Reads and parses the manifest and tests its version tag: I/O errors keep
// their kind, reader errors are of the parse kind, an unknown tag is an
// invalid configuration.
PResult<ChargeManifest> load_charge_manifest(const std::string& path);
// The text form of the same (no file).
PResult<ChargeManifest> parse_charge_manifest(std::string_view text);

// "net_charge_e", "atom_charges", "repeat_scalars": the kinds of charge
// information the manifest carries, in that order.
std::vector<std::string> charge_manifest_field_kinds(const ChargeManifest& m);

// ("prmtop.total_charge", total charge in e) from the topology's CHARGE section.
vorn_structure::error::SResult<std::pair<std::string, float>> compute_solute_net_charge_from_prmtop(
    const std::string& path);

const vorn_json::RecordDesc<ChargeAtom>& json_record(vorn_json::Tag<ChargeAtom>);
const vorn_json::RecordDesc<ChargeManifest>& json_record(vorn_json::Tag<ChargeManifest>);

}  // namespace vorn_pack::charge
