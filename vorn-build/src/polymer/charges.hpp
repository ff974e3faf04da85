#pragma once
// Charges of a built polymer: the charge manifest (one record, read by the
// packer too), the manifest a build run writes, and the net charge derived
// from the training oligomer's topology or charge manifest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/polymer/templates.hpp"
#include "vorn-pack/src/charge.hpp"

namespace vorn_build::polymer {

using vorn_pack::charge::ChargeAtom;
using vorn_pack::charge::ChargeManifest;
using vorn_pack::charge::load_charge_manifest;

// A net charge and the rule it came from; both present or both absent.
struct DerivedNetCharge {
  std::optional<std::string> derivation;
  std::optional<float> net_charge_e;
  bool operator==(const DerivedNetCharge&) const = default;
};

// Mean charge of a residue of each name; residue k owns the next
// len(atoms of k) charges (missing ones count 0).
std::map<std::string, float> template_charge_map(const std::vector<ResidueTemplate>& residues,
                                                 const std::vector<float>& charges);

vorn_pack::PResult<DerivedNetCharge> compute_sequence_polymer_net_charge_from_prmtop(
    const std::string& training_structure_path, const std::vector<std::string>& residue_sequence,
    const std::string& prmtop_path, std::uint64_t training_residue_count);

vorn_pack::PResult<DerivedNetCharge> compute_sequence_polymer_net_charge_from_source(
    const ChargeManifest& source_manifest, const std::string& training_structure_path,
    const std::vector<std::string>& residue_sequence, std::uint64_t training_residue_count);

// Where a build run sought the net charge of its polymer.
enum class NetChargeSource { SourceChargeManifest, SourceTopology, None };

// The charge manifest a build run writes: eight keys, sorted. A derivation
// that gives none is named after the source it was sought from.
struct WrittenChargeManifest {
  std::uint64_t atom_count = 0;
  NetChargeSource source = NetChargeSource::None;
  DerivedNetCharge net;
  std::optional<std::string> forcefield_ref;
  std::string solute_path;
  std::optional<std::string> source_topology_ref;
  std::optional<std::string> target_topology_ref;
};
vorn_json::Value written_charge_manifest_value(const WrittenChargeManifest& m);
// Pretty, sorted keys, one trailing newline.
std::string written_charge_manifest_text(const WrittenChargeManifest& m);

}  // namespace vorn_build::polymer
