/*
 * Parses an AMBER prmtop text file into an AmberTopology. Each "%FLAG" line picks the current
 * section and ends the term group in progress. A "%FORMAT" line gives a fixed field width for text
 * sections, and every other line is cut into tokens that `Reader::token` routes to that section's
 * list. Bond, angle and dihedral sections are collected in fixed-size groups that become terms.
 * After the parse, missing data is filled in and padded to `n` atoms, and exclusion lists are
 * split by their counts. The result is then checked against the POINTERS counts. The public
 * readers call `parse_prmtop` with n = 0 and keep the whole topology, only the charges, or their
 * sum.
 */
#include "vorn-structure/src/io/amber.hpp"

#include <algorithm>
#include <unordered_map>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"

namespace vorn_structure::io::amber {

namespace num = vorn_support::num;

namespace {

// Each CHARGE value read from the file is divided by this before it is stored.
constexpr float kChargeUnit = 18.2223f;

enum class Sec {
  None, Pointers, AtomName, Charge, AtomicNumber, Mass, AtomTypeIndex, NumberExcluded, NonbondedParmIndex,
  ResidueLabel, ResiduePointer, BondK, BondEq, AngleK, AngleEq, DihK, DihPer, DihPhase, Scee, Scnb, Solty,
  LjA, LjB, Lj14A, Lj14B, BondsH, BondsNoH, AnglesH, AnglesNoH, DihH, DihNoH, ExcludedList, HbA, HbB, Hbcut,
  AmberType, TreeChain, JoinArray, Irotat, SolventPointers, AtomsPerMolecule, BoxDims, RadiusSet, Ipol, Radii, Screen
};

// An unknown name maps to Sec::None, and the data lines of that section are skipped.
Sec section_of(std::string_view name) {
  static const std::unordered_map<std::string_view, Sec> kMap = {
      {"POINTERS", Sec::Pointers}, {"ATOM_NAME", Sec::AtomName}, {"CHARGE", Sec::Charge},
      {"ATOMIC_NUMBER", Sec::AtomicNumber}, {"MASS", Sec::Mass}, {"ATOM_TYPE_INDEX", Sec::AtomTypeIndex},
      {"NUMBER_EXCLUDED_ATOMS", Sec::NumberExcluded}, {"NONBONDED_PARM_INDEX", Sec::NonbondedParmIndex},
      {"RESIDUE_LABEL", Sec::ResidueLabel}, {"RESIDUE_POINTER", Sec::ResiduePointer},
      {"BOND_FORCE_CONSTANT", Sec::BondK}, {"BOND_EQUIL_VALUE", Sec::BondEq},
      {"ANGLE_FORCE_CONSTANT", Sec::AngleK}, {"ANGLE_EQUIL_VALUE", Sec::AngleEq},
      {"DIHEDRAL_FORCE_CONSTANT", Sec::DihK}, {"DIHEDRAL_PERIODICITY", Sec::DihPer},
      {"DIHEDRAL_PHASE", Sec::DihPhase}, {"SCEE_SCALE_FACTOR", Sec::Scee}, {"SCNB_SCALE_FACTOR", Sec::Scnb},
      {"SOLTY", Sec::Solty}, {"LENNARD_JONES_ACOEF", Sec::LjA}, {"LENNARD_JONES_BCOEF", Sec::LjB},
      {"LENNARD_JONES_14_ACOEF", Sec::Lj14A}, {"LENNARD_JONES_14_BCOEF", Sec::Lj14B},
      {"BONDS_INC_HYDROGEN", Sec::BondsH}, {"BONDS_WITHOUT_HYDROGEN", Sec::BondsNoH},
      {"ANGLES_INC_HYDROGEN", Sec::AnglesH}, {"ANGLES_WITHOUT_HYDROGEN", Sec::AnglesNoH},
      {"DIHEDRALS_INC_HYDROGEN", Sec::DihH}, {"DIHEDRALS_WITHOUT_HYDROGEN", Sec::DihNoH},
      {"EXCLUDED_ATOMS_LIST", Sec::ExcludedList}, {"HBOND_ACOEF", Sec::HbA}, {"HBOND_BCOEF", Sec::HbB},
      {"HBCUT", Sec::Hbcut}, {"AMBER_ATOM_TYPE", Sec::AmberType},
      {"TREE_CHAIN_CLASSIFICATION", Sec::TreeChain}, {"JOIN_ARRAY", Sec::JoinArray}, {"IROTAT", Sec::Irotat},
      {"SOLVENT_POINTERS", Sec::SolventPointers}, {"ATOMS_PER_MOLECULE", Sec::AtomsPerMolecule},
      {"BOX_DIMENSIONS", Sec::BoxDims}, {"RADIUS_SET", Sec::RadiusSet}, {"IPOL", Sec::Ipol},
      {"RADII", Sec::Radii}, {"SCREEN", Sec::Screen}};
  auto it = kMap.find(name);
  return it == kMap.end() ? Sec::None : it->second;
}

// Parse state for one file: `t` collects the results, and `sec`, `text_width` and `group` describe
// the section being read.
struct Reader {
  AmberTopology t;
  // `pointers` keeps the POINTERS values in file order for the checks by position; the exclusion
  // counts and values are paired only after the parse.
  std::vector<uint64_t> pointers, excluded_counts, excluded_values;
  // Counts the bonds kept from the hydrogen and non-hydrogen bond sections; self-bonds are not
  // counted.
  uint64_t nbonh = 0, mbona = 0;
  Sec sec = Sec::None;
  size_t text_width = 0;       // fixed field width of a text section ("%FORMAT(20a4)"), 0: tokens
  std::vector<int64_t> group;  // unfinished term group of the current block

  static bool is_term(Sec s) {
    return s == Sec::BondsH || s == Sec::BondsNoH || s == Sec::AnglesH || s == Sec::AnglesNoH ||
           s == Sec::DihH || s == Sec::DihNoH;
  }
  // Group length: bonds take 3 values (two atoms and a type), angles 4, dihedrals 5.
  static size_t group_size(Sec s) {
    if (s == Sec::BondsH || s == Sec::BondsNoH) return 3;
    if (s == Sec::AnglesH || s == Sec::AnglesNoH) return 4;
    return 5;
  }

  // Atom values are divided by 3, so 9 becomes atom 3. A bond from one atom to itself is dropped.
  // A short group at the end of a block still gives a term when it has enough atoms, with type 1;
  // groups with fewer atoms are discarded.
  void emit_group() {
    const size_t n = group.size();
    if (sec == Sec::BondsH || sec == Sec::BondsNoH) {
      if (n >= 2) {
        const uint64_t a = static_cast<uint64_t>(group[0]) / 3, b = static_cast<uint64_t>(group[1]) / 3;
        if (a != b) {
          // The smaller atom index is stored first, so (5, 2) and (2, 5) give the same pair.
          t.bonds.emplace_back(std::min(a, b), std::max(a, b));
          t.bond_type_indices.push_back(n >= 3 ? static_cast<uint64_t>(group[2]) : 1);
          (sec == Sec::BondsH ? nbonh : mbona) += 1;
        }
      }
    } else if (sec == Sec::AnglesH || sec == Sec::AnglesNoH) {
      if (n >= 3) {
        t.angles.push_back({static_cast<uint64_t>(group[0]) / 3, static_cast<uint64_t>(group[1]) / 3,
                            static_cast<uint64_t>(group[2]) / 3});
        t.angle_type_indices.push_back(n >= 4 ? static_cast<uint64_t>(group[3]) : 1);
      }
    } else if (n >= 4) {
      // The sign marks are removed before dividing by 3, so -12 and 12 both give atom 4.
      const auto at = [&](size_t k) { return static_cast<uint64_t>(group[k] < 0 ? -group[k] : group[k]) / 3; };
      const std::array<uint64_t, 4> q{at(0), at(1), at(2), at(3)};
      // A negative type or a missing type becomes 1.
      const uint64_t type = n >= 5 ? static_cast<uint64_t>(group[4] < 0 ? 1 : group[4]) : 1;
      // A negative fourth atom marks an improper; a negative third atom
      // alone marks a proper dihedral whose 1-4 pair is not computed.
      if (group[3] < 0) {
        t.impropers.push_back(q);
        t.improper_type_indices.push_back(type);
      } else {
        t.dihedrals.push_back(q);
        t.dihedral_type_indices.push_back(type);
        t.dihedral_skip_14.push_back(group[2] < 0);
      }
    }
    group.clear();
  }

  // Flushes a partial group left at the end of a term section, so no values carry into the next
  // section.
  void end_block() {
    if (is_term(sec) && !group.empty()) emit_group();
    group.clear();
  }

  void term_value(int64_t v) {
    group.push_back(v);
    if (group.size() == group_size(sec)) emit_group();
  }

  void data_line(std::string_view line, std::vector<std::string_view>& tok) {
    // The tokens of each RADIUS_SET line are joined with single spaces; a later non-empty line
    // replaces an earlier one.
    if (sec == Sec::RadiusSet) {
      split_tokens(line, tok);
      std::string joined;
      for (size_t i = 0; i < tok.size(); ++i) {
        if (i) joined += ' ';
        joined.append(tok[i]);
      }
      if (!joined.empty()) t.radius_set = std::move(joined);
      return;
    }
    const bool text_section = sec == Sec::AtomName || sec == Sec::ResidueLabel || sec == Sec::AmberType ||
                              sec == Sec::TreeChain;
    if (text_section && text_width > 0) {
      // Labels stand in fixed fields and may touch ("HD11HD12"): read by field.
      std::string_view rest = line;
      while (!rest.empty()) {
        const std::string_view field = vorn_support::unicode::take_chars(rest, text_width);
        rest.remove_prefix(field.size());
        const std::string_view v = vorn_support::trim(field);
        if (!v.empty()) token(v);
      }
      return;
    }
    split_tokens(line, tok);
    for (std::string_view s : tok) token(s);
  }

  // A token that does not parse as its section's number type is dropped without an error.
  void token(std::string_view s) {
    const auto u = [&](std::vector<uint64_t>& v) {
      if (auto x = num::parse_u64(s)) v.push_back(*x);
    };
    const auto r = [&](std::vector<float>& v) {
      if (auto x = num::parse_f32(s)) v.push_back(*x);
    };
    switch (sec) {
      case Sec::None: case Sec::RadiusSet: break;
      case Sec::Pointers: u(pointers); break;
      case Sec::AtomName: t.atom_names.emplace_back(s); break;
      case Sec::Charge:
        if (auto x = num::parse_f32(s)) t.charges.push_back(*x / kChargeUnit);
        break;
      case Sec::AtomicNumber:
        if (auto x = num::parse_i32(s)) t.atomic_numbers.push_back(*x);
        break;
      case Sec::Mass: r(t.masses); break;
      case Sec::AtomTypeIndex: u(t.atom_type_indices); break;
      case Sec::NumberExcluded: u(excluded_counts); break;
      case Sec::NonbondedParmIndex: u(t.nonbonded_parm_index); break;
      case Sec::ResidueLabel: t.residue_labels.emplace_back(s); break;
      case Sec::ResiduePointer: u(t.residue_pointers); break;
      case Sec::BondK: r(t.bond_force_constants); break;
      case Sec::BondEq: r(t.bond_equil_values); break;
      case Sec::AngleK: r(t.angle_force_constants); break;
      case Sec::AngleEq: r(t.angle_equil_values); break;
      case Sec::DihK: r(t.dihedral_force_constants); break;
      case Sec::DihPer: r(t.dihedral_periodicities); break;
      case Sec::DihPhase: r(t.dihedral_phases); break;
      case Sec::Scee: r(t.scee_scale_factors); break;
      case Sec::Scnb: r(t.scnb_scale_factors); break;
      case Sec::Solty: r(t.solty); break;
      case Sec::LjA: r(t.lennard_jones_acoef); break;
      case Sec::LjB: r(t.lennard_jones_bcoef); break;
      case Sec::Lj14A: r(t.lennard_jones_14_acoef); break;
      case Sec::Lj14B: r(t.lennard_jones_14_bcoef); break;
      case Sec::BondsH: case Sec::BondsNoH: case Sec::AnglesH: case Sec::AnglesNoH:
        // Bond and angle values above INT64_MAX are dropped, so the cast to int64 keeps its value.
        if (auto x = num::parse_u64(s); x && *x <= static_cast<uint64_t>(INT64_MAX)) term_value(static_cast<int64_t>(*x));
        break;
      case Sec::DihH: case Sec::DihNoH:
        // INT64_MIN is refused so that the negation in `emit_group` cannot overflow.
        if (auto x = num::parse_i64(s); x && *x != INT64_MIN) term_value(*x);
        break;
      case Sec::ExcludedList: u(excluded_values); break;
      case Sec::HbA: r(t.hbond_acoef); break;
      case Sec::HbB: r(t.hbond_bcoef); break;
      case Sec::Hbcut: r(t.hbcut); break;
      case Sec::AmberType: t.amber_atom_types.emplace_back(s); break;
      case Sec::TreeChain: t.tree_chain_classification.emplace_back(s); break;
      case Sec::JoinArray: u(t.join_array); break;
      case Sec::Irotat: u(t.irotat); break;
      case Sec::SolventPointers: u(t.solvent_pointers); break;
      case Sec::AtomsPerMolecule: u(t.atoms_per_molecule); break;
      case Sec::BoxDims: r(t.box_dimensions); break;
      case Sec::Ipol:
        if (auto x = num::parse_u64(s)) t.ipol = *x;
        break;
      case Sec::Radii: r(t.radii); break;
      case Sec::Screen: r(t.screen); break;
    }
  }
};

// The width w of a "%FORMAT(<n>a<w>)" text descriptor; 0 for any other.
size_t text_field_width(std::string_view line) {
  // "%FORMAT(20a4)" gives 4; "(10I8)" and "(5E16.8)" give 0, because they have no 'a'. The count
  // before 'a' must be all digits or empty, and the width must be from 1 to 80.
  const size_t open = line.find('('), close = line.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  const std::string_view d = line.substr(open + 1, close - open - 1);
  const size_t a = d.find_first_of("aA");
  if (a == std::string_view::npos) return 0;
  for (size_t i = 0; i < a; ++i)
    if (d[i] < '0' || d[i] > '9') return 0;
  auto w = num::parse_u64(d.substr(a + 1));
  return w && *w > 0 && *w <= 80 ? static_cast<size_t>(*w) : 0;
}

template <class T>
void pad_to(std::vector<T>& v, uint64_t n, const T& value) {
  if (v.size() < n) v.resize(n, value);
}

}  // namespace

// `n` is the atom count used to fill and pad the per-atom lists.
SResult<AmberTopology> parse_prmtop(const std::string& path, uint64_t n) {
  const std::string text = VORN_TRY(read_text_file(path));
  Reader rd;
  std::vector<std::string_view> tok;
  LineSplitter lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.starts_with("%FLAG")) {
      // The group of the previous section is flushed before `sec` changes, and the width is reset
      // until this section's own %FORMAT line.
      rd.end_block();
      split_tokens(line, tok);
      // The section name is the second token of the %FLAG line; a FLAG line without one selects
      // Sec::None.
      rd.sec = tok.size() >= 2 ? section_of(tok[1]) : Sec::None;
      rd.text_width = 0;
      continue;
    }
    if (line.starts_with("%FORMAT")) {
      rd.text_width = text_field_width(line);
      continue;
    }
    // Lines before the first %FLAG, or in unknown sections, are ignored.
    if (rd.sec != Sec::None) rd.data_line(line, tok);
  }
  // The last section has no following %FLAG, so its partial group is flushed here.
  rd.end_block();
  // Every prmtop starts with its counts; without them the file is not one.
  if (rd.pointers.empty()) return Err(StructureError::Parse("amber prmtop missing POINTERS section"));
  AmberTopology& t = rd.t;

  // Completion of what the file did not give.
  if (t.atom_names.empty()) t.atom_names.assign(n, "X");
  if (t.residue_labels.empty()) t.residue_labels.push_back("MOL");
  if (t.residue_pointers.empty()) t.residue_pointers.push_back(1);
  if (t.atomic_numbers.empty()) t.atomic_numbers.assign(n, 0);
  if (t.masses.empty()) t.masses.assign(n, 12.0f);
  if (t.charges.empty()) t.charges.assign(n, 0.0f);
  if (t.atom_type_indices.empty()) {
    // Each atom gets its own type index from 1 to m, where m covers both `n` and the names read.
    const uint64_t m = std::max<uint64_t>(n, t.atom_names.size());
    for (uint64_t i = 1; i <= m; ++i) t.atom_type_indices.push_back(i);
  }
  if (t.amber_atom_types.empty())
    for (const auto& name : t.atom_names) t.amber_atom_types.emplace_back(vorn_support::unicode::take_chars(name, 4));
  if (t.radii.empty()) t.radii.assign(n, 1.5f);
  if (t.screen.empty()) t.screen.assign(n, 0.8f);
  pad_to(t.atom_names, n, std::string("X"));
  pad_to(t.atomic_numbers, n, 0);
  pad_to(t.masses, n, 12.0f);
  pad_to(t.charges, n, 0.0f);
  // Padding continues the numbering, so the atom at position i gets type index i + 1.
  for (uint64_t i = t.atom_type_indices.size(); i < n; ++i) t.atom_type_indices.push_back(i + 1);
  pad_to(t.amber_atom_types, n, std::string("X"));
  pad_to(t.radii, n, 1.5f);
  pad_to(t.screen, n, 0.8f);

  // Exclusions: each count takes the next values of the list.
  size_t pos = 0;
  for (uint64_t c : rd.excluded_counts) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(c, rd.excluded_values.size() - pos));
    t.excluded_atoms.emplace_back(rd.excluded_values.begin() + static_cast<std::ptrdiff_t>(pos),
                                  rd.excluded_values.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  // Atoms without a count get empty exclusion lists; these add nothing to the NEXT total.
  if (t.excluded_atoms.size() < t.atom_names.size()) t.excluded_atoms.resize(t.atom_names.size());

  // Checks.
  const auto term_check = [](const char* word, size_t terms, size_t types) -> SStatus {
    if (terms != types)
      return Err(StructureError::Parse("amber prmtop " + std::string(word) + " term/type length mismatch: " +
                                       std::to_string(terms) + " terms, " + std::to_string(types) + " type indices"));
    return {};
  };
  VORN_TRY(term_check("bond", t.bonds.size(), t.bond_type_indices.size()));
  VORN_TRY(term_check("angle", t.angles.size(), t.angle_type_indices.size()));
  VORN_TRY(term_check("dihedral", t.dihedrals.size(), t.dihedral_type_indices.size()));
  VORN_TRY(term_check("improper", t.impropers.size(), t.improper_type_indices.size()));
  uint64_t next = 0;
  for (const auto& l : t.excluded_atoms) next += l.size();
  // NTYPES is compared with the highest type index, not with the number of distinct types.
  const uint64_t ntypes =
      t.atom_type_indices.empty() ? 0 : *std::max_element(t.atom_type_indices.begin(), t.atom_type_indices.end());
  // `pos` is the 1-based position in POINTERS. NATYP counts 1 when SOLTY is empty.
  const struct { const char* name; size_t pos; uint64_t actual; } checks[] = {
      {"NATOM", 1, t.atom_names.size()},
      {"NTYPES", 2, ntypes},
      {"NBONH", 3, rd.nbonh},
      {"MBONA", 4, rd.mbona},
      {"NRES", 12, t.residue_labels.size()},
      {"NUMBND", 16, t.bond_force_constants.size()},
      {"NUMANG", 17, t.angle_force_constants.size()},
      {"NPTRA", 18, t.dihedral_force_constants.size()},
      {"NATYP", 19, t.solty.empty() ? 1 : t.solty.size()},
      {"NPHB", 20, t.hbond_acoef.size()},
      {"NEXT", 11, next},
  };
  for (const auto& c : checks) {
    // A POINTERS list too short to hold a position skips that check.
    if (c.pos > rd.pointers.size()) continue;
    const uint64_t expected = rd.pointers[c.pos - 1];
    // An expected value of 0 disables its check.
    if (expected == 0 || expected == c.actual) continue;
    // A type that no atom uses (a topology cut from a larger one) still
    // counts: the atoms' highest type index may stay below NTYPES.
    if (c.pos == 2 && c.actual < expected) continue;
    return Err(StructureError::Parse("amber prmtop " + std::string(c.name) + " length mismatch: got " +
                                     std::to_string(c.actual) + ", expected " + std::to_string(expected)));
  }
  return std::move(rd.t);
}

// With n = 0 the lists are not padded; a missing section becomes an empty list, except the residue
// label "MOL", the residue pointer 1 and the atom types taken from the atom names.
SResult<AmberTopology> read_prmtop_topology(const std::string& path) { return parse_prmtop(path, 0); }

SResult<std::vector<float>> read_prmtop_atom_charges(const std::string& path) {
  AmberTopology t = VORN_TRY(parse_prmtop(path, 0));
  return std::move(t.charges);
}

SResult<float> read_prmtop_total_charge(const std::string& path) {
  const std::vector<float> q = VORN_TRY(read_prmtop_atom_charges(path));
  // Starting from -0.0 makes an empty charge list give -0.0.
  float sum = -0.0f;
  for (float v : q) sum += v;
  return sum;
}

}  // namespace vorn_structure::io::amber
