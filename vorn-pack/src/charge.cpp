/*
 * Declares the JSON layout of charge manifests for the vorn_json reader, parses manifest text with
 * a version check, and loads a file by reading it whole and passing the text to the same parser. A
 * manifest may carry charge data in several forms, and a helper reports which ones are present.
 * The solute's net charge can instead be read from an AMBER prmtop file through the structure
 * library, paired with a label naming that source.
 */
#include "vorn-pack/src/charge.hpp"

#include "vorn-pack/src/file_text.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace vorn_pack::charge {

namespace {
// Passed as the third argument of field(); every manifest field carries it, while the two
// ChargeAtom fields do not.
constexpr unsigned kD = vorn_json::kDefault;
}

// The descriptor is a function-local static, built on the first call and returned by reference
// afterwards.
const vorn_json::RecordDesc<ChargeAtom>& json_record(vorn_json::Tag<ChargeAtom>) {
  static const auto d = vorn_json::RecordBuilder<ChargeAtom>("ChargeAtom")
                            .field("index", &ChargeAtom::index)
                            .field("charge_e", &ChargeAtom::charge_e)
                            .build();
  return d;
}

const vorn_json::RecordDesc<ChargeManifest>& json_record(vorn_json::Tag<ChargeManifest>) {
  using M = ChargeManifest;
  static const auto d = vorn_json::RecordBuilder<M>("ChargeManifest")
                            .field("schema_version", &M::schema_version, kD)
                            .alias("version")
                            .field("solute_path", &M::solute_path, kD)
                            .field("topology_ref", &M::topology_ref, kD)
                            .field("source_topology_ref", &M::source_topology_ref, kD)
                            .field("target_topology_ref", &M::target_topology_ref, kD)
                            .field("forcefield_ref", &M::forcefield_ref, kD)
                            .field("charge_derivation", &M::charge_derivation, kD)
                            .field("net_charge_e", &M::net_charge_e, kD)
                            .field("atom_count", &M::atom_count, kD)
                            .field("partial_charges", &M::partial_charges, kD)
                            .field("atom_charges", &M::atom_charges, kD)
                            .field("head_charge_e", &M::head_charge_e, kD)
                            .field("repeat_charge_e", &M::repeat_charge_e, kD)
                            .field("tail_charge_e", &M::tail_charge_e, kD)
                            .build();
  return d;
}

PResult<ChargeManifest> parse_charge_manifest(std::string_view text) {
  vorn_json::ReadOptions opts;
  // Refuses text that goes on after the manifest's JSON value.
  opts.reject_trailing = true;
  auto r = vorn_json::read<ChargeManifest>(text, opts);
  // Reader errors are flattened into a parse error holding the reader's message text.
  if (!r.ok()) return Err(PackError::Parse(r.error().to_string()));
  ChargeManifest m = std::move(r).value();
  // The tag must equal one of the two known tags exactly, with no case folding.
  if (m.schema_version != kBuildManifestTag && m.schema_version != kPackManifestTag)
    return Err(PackError::InvalidConfig("unsupported charge manifest version '" + m.schema_version + "'"));
  return m;
}

PResult<ChargeManifest> load_charge_manifest(const std::string& path) {
  auto text = file_text::read_all(path);
  // Only the OS code and the not-regular-file flag are carried into the packer's I/O error.
  if (!text.ok()) return Err(PackError::Io(zodi_core::IoError{text.error().os_code, text.error().not_regular}));
  return parse_charge_manifest(text.value());
}

std::vector<std::string> charge_manifest_field_kinds(const ChargeManifest& m) {
  std::vector<std::string> kinds;
  // partial_charges is never reported; e.g. net_charge_e plus tail_charge_e gives {"net_charge_e",
  // "repeat_scalars"}, and any one of head, repeat or tail is enough for "repeat_scalars".
  if (m.net_charge_e) kinds.emplace_back("net_charge_e");
  if (m.atom_charges) kinds.emplace_back("atom_charges");
  if (m.head_charge_e || m.repeat_charge_e || m.tail_charge_e) kinds.emplace_back("repeat_scalars");
  return kinds;
}

vorn_structure::error::SResult<std::pair<std::string, float>> compute_solute_net_charge_from_prmtop(
    const std::string& path) {
  auto total = vorn_structure::io::amber::read_prmtop_total_charge(path);
  // The structure library's error is passed on as it is.
  if (!total.ok()) return Err(std::move(total).error());
  return std::pair<std::string, float>("prmtop.total_charge", total.value());
}

}  // namespace vorn_pack::charge
