/*
 * Derives the net charge of a polymer sequence from its training oligomer's templates, using
 * either AMBER prmtop atom charges or a source charge manifest. Each entry point tries its rules
 * in a fixed order and returns the first that applies, labelled with that rule's name. When no
 * rule applies, it returns an empty DerivedNetCharge. template_charge_map supplies the per-name
 * mean residue charges that the first rule of each entry point uses. The written charge manifest
 * is serialised to a value tree here.
 */
#include "vorn-build/src/polymer/charges.hpp"

#include <set>

#include "vorn-structure/src/io/amber.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::Err;
using vorn_pack::PackError;

bool all_known(const std::vector<std::string>& sequence, const std::map<std::string, float>& map) {
  for (const auto& name : sequence)
    if (!map.count(name)) return false;
  return true;
}

// Calls map.at, so it must only run after all_known has confirmed every name.
float sum_over(const std::vector<std::string>& sequence, const std::map<std::string, float>& map) {
  float net = 0.0f;
  for (const auto& name : sequence) net += map.at(name);
  return net;
}

DerivedNetCharge derived(const char* rule, float net) { return {std::string(rule), net}; }

}  // namespace

// Charges are consumed in order across residues, and pos keeps advancing past the end so missing
// charges count as 0. Example: residues A(2 atoms), B(1), A(2) with charges [0.1, 0.2, -0.5, 0.3,
// 0.1] give totals A 0.3 and 0.4, so A means 0.35, and B gets -0.5.
std::map<std::string, float> template_charge_map(const std::vector<ResidueTemplate>& residues,
                                                 const std::vector<float>& charges) {
  std::map<std::string, std::pair<float, std::size_t>> sums;
  std::size_t pos = 0;
  for (const auto& r : residues) {
    float q = 0.0f;
    for (std::size_t k = 0; k < r.atoms.size(); ++k, ++pos) q += pos < charges.size() ? charges[pos] : 0.0f;
    auto& s = sums[r.resname];
    s.first += q;
    s.second += 1;
  }
  std::map<std::string, float> map;
  for (const auto& [name, s] : sums) map[name] = s.first / static_cast<float>(s.second);
  return map;
}

// Rules in order: an empty sequence gives 0; a sequence whose names all have template charges
// gives the sum of their means; a sequence as long as the training oligomer gives the total of all
// prmtop charges. Any other sequence gets no charge. Template and prmtop load errors are returned
// as errors.
vorn_pack::PResult<DerivedNetCharge> compute_sequence_polymer_net_charge_from_prmtop(
    const std::string& training_structure_path, const std::vector<std::string>& sequence,
    const std::string& prmtop_path, std::uint64_t training_residue_count) {
  const auto residues = VORN_TRY(load_training_templates(training_structure_path));
  auto charges = vorn_structure::io::amber::read_prmtop_atom_charges(prmtop_path);
  if (!charges.ok()) return Err(PackError::from(charges.error()));
  const auto map = template_charge_map(residues, charges.value());
  constexpr const char* kMapRule = "prmtop.atom_charges.sequence_template_map";
  if (sequence.empty()) return derived(kMapRule, 0.0f);
  if (all_known(sequence, map)) return derived(kMapRule, sum_over(sequence, map));
  if (sequence.size() == training_residue_count) {
    float total = 0.0f;
    for (const float q : charges.value()) total += q;
    return derived("prmtop.total_charge", total);
  }
  return DerivedNetCharge{};
}

vorn_pack::PResult<DerivedNetCharge> compute_sequence_polymer_net_charge_from_source(
    const ChargeManifest& manifest, const std::string& training_structure_path,
    const std::vector<std::string>& sequence, std::uint64_t training_residue_count) {
  const auto residues = VORN_TRY(load_training_templates(training_structure_path));
  const std::size_t n = sequence.size(), m = residues.size();
  // Roles come from the training templates: the first is head, the one at index m / 2 is repeat
  // (index 2 when m is 5), and the last is tail.
  const std::string& head = residues[0].resname;
  const std::string& repeat = residues[m / 2].resname;
  const std::string& tail = residues[m - 1].resname;

  // 1. Per-name template charges from the manifest's atom charges.
  if (manifest.atom_charges) {
    std::vector<float> charges;
    for (const auto& a : *manifest.atom_charges) charges.push_back(a.charge_e);
    const auto map = template_charge_map(residues, charges);
    constexpr const char* kRule = "charge_manifest.atom_charges.sequence_template_map";
    if (n == 0) return derived(kRule, 0.0f);
    if (all_known(sequence, map)) return derived(kRule, sum_over(sequence, map));
  }
  const auto& h = manifest.head_charge_e;
  const auto& r = manifest.repeat_charge_e;
  const auto& t = manifest.tail_charge_e;
  const bool scalars = h && r && t;

  // 2. Head, repeat and tail charges by the residues' roles.
  if (scalars) {
    if (n == 0) return derived("charge_manifest.repeat_scalars.sequence_roles", 0.0f);
    bool fits = true;
    float net = 0.0f;
    if (sequence[0] == head) net += *h;
    else if (n == 1 && sequence[0] == tail) net += *t;
    else if (sequence[0] == repeat) net += *r;
    else fits = false;
    for (std::size_t k = 1; fits && k < n; ++k) {
      if (k == n - 1 && sequence[k] == tail) net += *t;
      else if (sequence[k] == repeat) net += *r;
      else fits = false;
    }
    if (fits) return derived("charge_manifest.repeat_scalars.sequence_roles", net);
  }

  // The manifest's own net charge applies only when the sequence is as long as the training
  // oligomer.
  const auto own_net = [&]() -> DerivedNetCharge {
    if (n == training_residue_count && manifest.net_charge_e)
      return derived("charge_manifest.net_charge_e", *manifest.net_charge_e);
    return DerivedNetCharge{};
  };
  // 3. Homopolymers scaled from the training oligomer.
  if (std::set<std::string>(sequence.begin(), sequence.end()).size() == 1) {
    // n = 1 gives the middle value, n = 2 gives first + last, and longer chains give middle × (n −
    // 2) + first + last. For example, n = 5 with 0.5, −1 and 0.5 gives −2.
    const auto scaled = [n](float first, float middle, float last) {
      if (n == 2) return first + last;
      if (n == 1) return middle;
      return middle * static_cast<float>(n - 2) + (first + last);
    };
    if (!manifest.atom_charges) {
      if (scalars) return derived("charge_manifest.repeat_scalars", scaled(*h, *r, *t));
      return own_net();
    }
    std::vector<float> c(m, 0.0f);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> range(m);
    std::uint64_t s = 1;
    for (std::size_t k = 0; k < m; ++k) {
      // Gives one-based atom index ranges per template residue. Sizes 3 and 2 give [1, 3] and [4,
      // 5]; a residue with no atoms gets an empty range, which the check below skips.
      range[k] = {s, s + residues[k].atoms.size() - 1};
      s += residues[k].atoms.size();
    }
    // Each manifest atom adds its charge to the first residue whose range holds its index; atoms
    // outside every range are ignored.
    for (const auto& a : *manifest.atom_charges)
      for (std::size_t k = 0; k < m; ++k)
        if (a.index >= range[k].first && a.index <= range[k].second && range[k].first <= range[k].second) {
          c[k] += a.charge_e;
          break;
        }
    // Scales from the total charges of the first, middle and last template residues, not from
    // per-name means.
    return derived("charge_manifest.atom_charges.scaled_from_training_oligomer", scaled(c[0], c[m / 2], c[m - 1]));
  }
  // 4. Any other sequence.
  return own_net();
}

vorn_json::Value written_charge_manifest_value(const WrittenChargeManifest& m) {
  using vorn_json::Value;
  Value v = Value::object();
  v["atom_count"] = Value(static_cast<std::uint64_t>(m.atom_count));
  std::string derivation;
  // An explicit derivation wins; otherwise the source the charge was sought from names it.
  if (m.net.derivation) derivation = *m.net.derivation;
  else if (m.source == NetChargeSource::SourceChargeManifest) derivation = "source_bundle_transfer";
  else if (m.source == NetChargeSource::SourceTopology) derivation = "prmtop.total_charge";
  else derivation = "unavailable";
  v["charge_derivation"] = Value(derivation);
  v["forcefield_ref"] = m.forcefield_ref ? Value(*m.forcefield_ref) : Value();
  v["net_charge_e"] = m.net.net_charge_e ? Value(static_cast<double>(*m.net.net_charge_e)) : Value();
  v["schema_version"] = Value(vorn_pack::charge::kBuildManifestTag);
  v["solute_path"] = Value(m.solute_path);
  v["source_topology_ref"] = m.source_topology_ref ? Value(*m.source_topology_ref) : Value();
  v["target_topology_ref"] = m.target_topology_ref ? Value(*m.target_topology_ref) : Value();
  return v;
}

std::string written_charge_manifest_text(const WrittenChargeManifest& m) {
  // Pretty-prints the value tree and appends exactly one newline.
  return vorn_json::to_pretty(written_charge_manifest_value(m)) + "\n";
}

}  // namespace vorn_build::polymer
