/*
 * Types atoms and builds receptor and ligand aromatic rings and charge centres from element,
 * residue and atom names, checks the docking plan's parameters, and returns collected events as a
 * six-column matrix. create checks the selections and the first four cutoffs, while init checks
 * the rest. init also types every atom, builds rings and centres for the selected residues,
 * indexes hydrogens by residue, and clears the event buffer and frame count. finalize reshapes
 * events_ into rows of six floats.
 */
#include "zodi-engine/src/plans/analysis/docking/docking.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "support/src/text.hpp"

namespace zodi_engine::plans::analysis::docking {

using zodi_core::ZodiError;

namespace {

// ASCII letters only; digits and symbols in element or name text are skipped.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool starts2(std::string_view s, std::string_view two) { return s.size() >= 2 && s.substr(0, 2) == two; }

// Linear search; the sets hold at most sixteen names.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Two-letter halogens are matched as upper-case symbols as returned by element_symbol.
constexpr std::array<std::string_view, 4> kHalogens{"F", "I", "CL", "BR"};
// Symbols that mark an atom both metal and positive.
constexpr std::array<std::string_view, 16> kMetals{"K",  "LI", "NA", "RB", "CS", "MG", "CA", "SR",
                                                   "BA", "ZN", "MN", "FE", "CO", "NI", "CU", "CD"};
constexpr std::array<std::string_view, 4> kHistidines{"HIS", "HID", "HIE", "HIP"};
constexpr std::array<std::string_view, 6> kPheRing{"CG", "CD1", "CD2", "CE1", "CE2", "CZ"};
constexpr std::array<std::string_view, 9> kTrpRing{"CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"};
// Tryptophan's five- and six-membered rings share CD2 and CE2, so each ring has its own set.
constexpr std::array<std::string_view, 5> kTrpFive{"CG", "CD1", "CD2", "NE1", "CE2"};
constexpr std::array<std::string_view, 6> kTrpSix{"CD2", "CE2", "CE3", "CZ2", "CZ3", "CH2"};
constexpr std::array<std::string_view, 5> kHisRing{"CG", "ND1", "CD2", "CE1", "NE2"};

struct Names {
  std::string name, resname;
};

// Names are upper-cased; an index past either name column gives an empty string.
Names names_of(const System& system, std::size_t i) {
  const auto& a = system.atoms;
  auto text = [&](const std::vector<uint32_t>& col) {
    return i < col.size() ? vorn_support::to_ascii_upper(system.interner.get(col[i])) : std::string();
  };
  return {text(a.name_id), text(a.resname_id)};
}

// A missing chain or residue number reads as 0.
ResidueKey key_of(const System& system, std::size_t i) {
  const auto& a = system.atoms;
  return {i < a.chain_id.size() ? a.chain_id[i] : 0u, i < a.resid.size() ? a.resid[i] : 0};
}

// The negated comparison rejects NaN as well as zero and negative values.
ZStatus positive_finite(double v, const char* what) {
  if (!std::isfinite(v) || !(v > 0.0))
    return vorn_support::Err(ZodiError::Parse(std::string("docking ") + what + " must be finite and > 0"));
  return {};
}

}  // namespace

// With element letters, "Cl" gives "CL", "CLA" gives "CL" and "Fe" gives "FE". With none, the name
// gives "CL" or "BR" by prefix, otherwise its first letter, so "CA" gives "C". A name without
// letters gives "C".
std::string element_symbol(std::string_view element, std::string_view name) {
  std::string letters;
  for (const char c : element)
    if (is_letter(c)) letters.push_back(c);
  letters = vorn_support::to_ascii_upper(letters);
  if (!letters.empty()) {
    if (letters.size() >= 2 && (starts2(letters, "CL") || starts2(letters, "BR"))) return letters.substr(0, 2);
    return letters;
  }
  const std::string n = vorn_support::to_ascii_upper(name);
  if (starts2(n, "CL") || starts2(n, "BR")) return n.substr(0, 2);
  for (const char c : n)
    if (is_letter(c)) return std::string(1, c);
  return "C";
}

std::vector<AtomFlags> build_atom_flags(const System& system) {
  const std::size_t n = system.n_atoms();
  std::vector<AtomFlags> out(n);
  const auto& a = system.atoms;
  for (std::size_t i = 0; i < n; ++i) {
    AtomFlags& f = out[i];
    const ResidueKey key = key_of(system, i);
    f.chain = key.first;
    f.resid = key.second;
    const Names nm = names_of(system, i);
    const std::string_view element = i < a.element_id.size() ? system.interner.get(a.element_id[i]) : "";
    const std::string sym = element_symbol(element, nm.name);
    // N, O and S atoms count as both donor and acceptor.
    if (sym == "N" || sym == "O" || sym == "S") f.donor = f.acceptor = true;
    if (sym == "C") f.hydrophobic = true;
    if (one_of(sym, kHalogens)) f.halogen = true;
    if (one_of(sym, kMetals)) f.metal = f.positive = true;
    if (sym == "H") f.hydrogen = true;

    const std::string& name = nm.name;
    // Residue-name rules apply only to three-character residue names; any other length skips them.
    const std::string_view res = nm.resname.size() == 3 ? std::string_view(nm.resname) : std::string_view();
    if (!res.empty()) {
      // Side-chain nitrogens matched by prefix, e.g. ARG NH1 and NH2 or histidine ND1 and NE2.
      if (((res == "LYS" || res == "LYN") && starts2(name, "NZ")) ||
          (res == "ARG" && (starts2(name, "NE") || starts2(name, "NH"))) ||
          (one_of(res, kHistidines) && (starts2(name, "ND") || starts2(name, "NE"))))
        f.positive = true;
      if ((res == "ASP" && starts2(name, "OD")) || (res == "GLU" && starts2(name, "OE"))) f.negative = true;
    }
    // A trailing '+' on an N name or '-' on an O name marks a charge; OXT is negative whatever its
    // element.
    if (sym == "N" && !name.empty() && name.back() == '+') f.positive = true;
    if (name == "OXT" || (sym == "O" && !name.empty() && name.back() == '-')) f.negative = true;
    // Aromatic marks only C or N atoms whose names belong to the residue's ring set.
    if ((sym == "C" || sym == "N") && !res.empty()) {
      if ((res == "PHE" || res == "TYR") && one_of(name, kPheRing)) f.aromatic = true;
      if (res == "TRP" && one_of(name, kTrpRing)) f.aromatic = true;
      if (one_of(res, kHistidines) && one_of(name, kHisRing)) f.aromatic = true;
    }
  }
  return out;
}

std::pair<std::vector<Ring>, std::vector<ChargeCenter>> build_rings_and_charge_centers(
    const System& system, const std::vector<AtomFlags>& flags, const Selection& receptor, const Selection& ligand) {
  const std::size_t n = system.n_atoms();
  std::vector<uint8_t> in_receptor(n, 0), selected(n, 0);
  // Indices past the atom count are ignored; selected marks atoms of either selection.
  for (const uint32_t i : receptor.span())
    if (i < n) in_receptor[i] = selected[i] = 1;
  for (const uint32_t i : ligand.span())
    if (i < n) selected[i] = 1;
  // Residues in key order: a fixed, reproducible order of rings and centres.
  std::map<ResidueKey, std::vector<std::size_t>> residues;
  for (std::size_t i = 0; i < n; ++i)
    if (selected[i]) residues[key_of(system, i)].push_back(i);  // ascending already

  std::vector<Ring> rings;
  std::vector<ChargeCenter> centres;
  for (const auto& [key, atoms] : residues) {
    // A residue belongs to the receptor when its lowest-index selected atom is a receptor atom.
    const bool side = in_receptor[atoms.front()] != 0;
    const std::string resname = names_of(system, atoms.front()).resname;
    std::vector<std::string> names(atoms.size());
    for (std::size_t j = 0; j < atoms.size(); ++j) names[j] = names_of(system, atoms[j]).name;
    // Keeps the residue's ascending atom order, so ring and centre atom lists are ascending.
    auto pick = [&](auto&& keep) {
      std::vector<std::size_t> out;
      for (std::size_t j = 0; j < atoms.size(); ++j)
        if (keep(j)) out.push_back(atoms[j]);
      return out;
    };
    auto named = [&](const auto& set) { return pick([&](std::size_t j) { return one_of(names[j], set); }); };
    auto add_ring = [&](std::vector<std::size_t> a) { rings.push_back(Ring{std::move(a), {}, {}, 0.0f, side}); };

    // PHE, TYR and histidine rings are kept even when some ring atoms are missing; each TRP ring
    // is kept only when complete.
    if (resname == "PHE" || resname == "TYR") {
      if (auto r = named(kPheRing); !r.empty()) add_ring(std::move(r));
    } else if (resname == "TRP") {
      if (auto r = named(kTrpFive); r.size() == kTrpFive.size()) add_ring(std::move(r));
      if (auto r = named(kTrpSix); r.size() == kTrpSix.size()) add_ring(std::move(r));
    } else if (one_of(std::string_view(resname), kHistidines)) {
      if (auto r = named(kHisRing); !r.empty()) add_ring(std::move(r));
    } else {
      // Other residues form one ring when exactly five or six of their atoms are flagged aromatic.
      auto r = pick([&](std::size_t j) { return flags[atoms[j]].aromatic; });
      if (r.size() == 5 || r.size() == 6) add_ring(std::move(r));
    }

    // An empty pick adds no centre.
    auto add_centre = [&](std::vector<std::size_t> a, bool positive) {
      if (!a.empty()) centres.push_back(ChargeCenter{std::move(a), {}, positive, side});
    };
    // The two carboxylate oxygens form one anionic centre.
    if (resname == "ASP") {
      add_centre(pick([&](std::size_t j) { return names[j] == "OD1" || names[j] == "OD2"; }), false);
    } else if (resname == "GLU") {
      add_centre(pick([&](std::size_t j) { return names[j] == "OE1" || names[j] == "OE2"; }), false);
    } else if (resname == "ARG") {
      add_centre(pick([&](std::size_t j) { return names[j] == "NH1" || names[j] == "NH2"; }), true);
    } else if (resname == "LYS" || resname == "LYN") {
      add_centre(pick([&](std::size_t j) { return starts2(names[j], "NZ"); }), true);
    } else {
      // Charged atoms are centres of their own, but a carboxy terminus (O
      // with OXT) is one anionic centre.
      std::vector<std::size_t> anionic;
      for (std::size_t j = 0; j < atoms.size(); ++j) {
        const AtomFlags& f = flags[atoms[j]];
        // Each positive atom becomes its own cationic centre.
        if (f.positive) add_centre({atoms[j]}, true);
        if (!f.negative) continue;
        if (names[j] == "OXT") {
          // Finds the residue's first atom named O to pair with OXT.
          std::size_t o = atoms.size();
          for (std::size_t k = 0; k < atoms.size(); ++k)
            if (names[k] == "O") {
              o = k;
              break;
            }
          // O and OXT join the shared anionic centre; without an O, OXT stands alone.
          if (o < atoms.size()) {
            anionic.push_back(atoms[o]);
            anionic.push_back(atoms[j]);
          } else {
            add_centre({atoms[j]}, false);
          }
        } else {
          add_centre({atoms[j]}, false);
        }
      }
      // All O and OXT pairs found form a single centre.
      add_centre(std::move(anionic), false);
    }
  }
  return {std::move(rings), std::move(centres)};
}

// Three cutoffs must be finite and positive, clash may be zero, and none may exceed
// close_contact_cutoff; e.g. close 4.0 with hydrophobic 4.5 is rejected.
ZResult<DockingAnalysisPlan> DockingAnalysisPlan::create(Selection receptor, Selection ligand,
                                                         double close_contact_cutoff, double hydrophobic_cutoff,
                                                         double hydrogen_bond_cutoff, double clash_cutoff) {
  if (receptor.empty())
    return vorn_support::Err(ZodiError::Mismatch("docking receptor selection must be non-empty"));
  if (ligand.empty()) return vorn_support::Err(ZodiError::Mismatch("docking ligand selection must be non-empty"));
  VORN_TRY(positive_finite(close_contact_cutoff, "close_contact_cutoff"));
  VORN_TRY(positive_finite(hydrophobic_cutoff, "hydrophobic_cutoff"));
  VORN_TRY(positive_finite(hydrogen_bond_cutoff, "hydrogen_bond_cutoff"));
  if (!std::isfinite(clash_cutoff) || clash_cutoff < 0.0)
    return vorn_support::Err(ZodiError::Parse("docking clash_cutoff must be finite and >= 0"));
  if (close_contact_cutoff < hydrophobic_cutoff)
    return vorn_support::Err(ZodiError::Parse("docking hydrophobic_cutoff must be <= close_contact_cutoff"));
  if (close_contact_cutoff < hydrogen_bond_cutoff)
    return vorn_support::Err(ZodiError::Parse("docking hydrogen_bond_cutoff must be <= close_contact_cutoff"));
  if (close_contact_cutoff < clash_cutoff)
    return vorn_support::Err(ZodiError::Parse("docking clash_cutoff must be <= close_contact_cutoff"));
  // Built with the private default constructor, so the other cutoffs keep their header defaults
  // until init checks them.
  DockingAnalysisPlan p;
  p.receptor = std::move(receptor);
  p.ligand = std::move(ligand);
  p.close_contact_cutoff = close_contact_cutoff;
  p.hydrophobic_cutoff = hydrophobic_cutoff;
  p.hydrogen_bond_cutoff = hydrogen_bond_cutoff;
  p.clash_cutoff = clash_cutoff;
  return p;
}

ZStatus DockingAnalysisPlan::init(const System& system, const Device&) {
  VORN_TRY(positive_finite(length_scale, "length_scale"));
  if (max_events_per_frame == 0)
    return vorn_support::Err(ZodiError::Parse("docking max_events_per_frame must be >= 1"));
  VORN_TRY(positive_finite(salt_bridge_cutoff, "salt_bridge_cutoff"));
  VORN_TRY(positive_finite(halogen_bond_cutoff, "halogen_bond_cutoff"));
  VORN_TRY(positive_finite(metal_coordination_cutoff, "metal_coordination_cutoff"));
  VORN_TRY(positive_finite(cation_pi_cutoff, "cation_pi_cutoff"));
  VORN_TRY(positive_finite(pi_pi_cutoff, "pi_pi_cutoff"));
  VORN_TRY(positive_finite(donor_hydrogen_cutoff, "donor_hydrogen_cutoff"));
  // The angle must lie in (0, 180] degrees; NaN fails the first test.
  if (!std::isfinite(hbond_min_angle_deg) || !(hbond_min_angle_deg > 0.0) || hbond_min_angle_deg > 180.0)
    return vorn_support::Err(ZodiError::Parse("docking hbond_min_angle_deg must be finite and in (0, 180]"));
  // Every selected index must name a system atom before any typing uses it.
  for (const auto* sel : {&receptor, &ligand})
    for (const uint32_t i : sel->span())
      if (i >= system.n_atoms())
        return vorn_support::Err(ZodiError::Mismatch("docking selection index out of system bounds"));

  // Flags cover every atom, not only the selected ones.
  flags_ = build_atom_flags(system);
  auto [rings, centres] = build_rings_and_charge_centers(system, flags_, receptor, ligand);
  rings_ = std::move(rings);
  centres_ = std::move(centres);
  hydrogens_.clear();
  // Hydrogens are grouped by (chain, resid) in ascending atom order.
  for (std::size_t i = 0; i < flags_.size(); ++i)
    if (flags_[i].hydrogen) hydrogens_[{flags_[i].chain, flags_[i].resid}].push_back(i);
  // Resets the event buffer and frame count so a re-run starts empty.
  events_.clear();
  frames_seen_ = 0;
  return {};
}

// Rows are the whole number of six-float records; the resize drops a trailing partial record, e.g.
// 13 floats become 2 rows.
ZResult<PlanOutput> DockingAnalysisPlan::finalize() {
  PlanOutput::Matrix m;
  m.data = events_;
  m.rows = events_.size() / 6;
  m.cols = 6;
  m.data.resize(6 * m.rows);
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::analysis::docking
