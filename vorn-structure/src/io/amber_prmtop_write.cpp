// The minimal prmtop writer.
#include <algorithm>
#include <cmath>
#include <set>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace vorn_structure::io::amber {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

// Charges are kept in elementary charges and multiplied by this factor on output, since the prmtop
// CHARGE field uses AMBER's internal charge scale.
constexpr float kChargeUnit = 18.2223f;
// 109.5 degrees, in radians: the field is read as radians.
constexpr float kDefaultAngleEquil = 1.91113553f;

// Writes the two header lines of a section. A section with no values consists of just these lines.
SStatus begin_section(TextWriter& f, std::string_view name, const char* format) {
  std::string& o = f.buf();
  o += "%FLAG ";
  o.append(name);
  o += '\n';
  o += format;
  o += '\n';
  return f.flush_if_full();
}

// Ends a line after every `per_line` values and after the last one, then flushes. An empty vector
// writes no data lines.
template <class T, class Append>
SStatus write_values(TextWriter& f, const std::vector<T>& values, size_t per_line, Append append) {
  std::string& o = f.buf();
  for (size_t i = 0; i < values.size(); ++i) {
    append(o, values[i]);
    if ((i + 1) % per_line == 0 || i + 1 == values.size()) {
      o += '\n';
      VORN_TRY(f.flush_if_full());
    }
  }
  return {};
}

}  // namespace

// Unsigned integers, ten per line, each right-aligned in 8 columns.
SStatus write_int_section(TextWriter& f, std::string_view name, const std::vector<uint64_t>& values) {
  VORN_TRY(begin_section(f, name, "%FORMAT(10I8)"));
  std::string t;
  return write_values(f, values, 10, [&](std::string& o, uint64_t v) {
    t.clear();
    num::append_integer(t, v);
    pad::append_right(o, t, 8);
  });
}

// Same layout as write_int_section but for signed values, which the dihedral lists need for their
// negated atom offsets.
SStatus write_isize_section(TextWriter& f, std::string_view name, const std::vector<int64_t>& values) {
  VORN_TRY(begin_section(f, name, "%FORMAT(10I8)"));
  std::string t;
  return write_values(f, values, 10, [&](std::string& o, int64_t v) {
    t.clear();
    num::append_integer(t, v);
    pad::append_right(o, t, 8);
  });
}

// Floats in exponent form, five per line, 16 columns each.
SStatus write_float_section(TextWriter& f, std::string_view name, const std::vector<float>& values) {
  VORN_TRY(begin_section(f, name, "%FORMAT(5E16.8)"));
  std::string t;
  return write_values(f, values, 5, [&](std::string& o, float v) {
    t.clear();
    num::append_exp_fixed(t, v, 8, true);
    pad::append_right(o, t, 16);
  });
}

// Labels are cut to 4 characters and padded to 4 columns, twenty per line.
SStatus write_label_section(TextWriter& f, std::string_view name, const std::vector<std::string>& values) {
  VORN_TRY(begin_section(f, name, "%FORMAT(20a4)"));
  return write_values(f, values, 20, [&](std::string& o, const std::string& v) {
    pad::append_left(o, pad::first_chars(v, 4), 4);
  });
}

// A bond with one end at or beyond `atom_count` still lists that end under the in-range atom.
// Lists are sorted and deduplicated, so a bond given twice counts once.
std::vector<std::vector<uint64_t>> bonded_neighbours(const std::vector<std::pair<uint64_t, uint64_t>>& bonds,
                                                    size_t atom_count) {
  std::vector<std::vector<uint64_t>> adj(atom_count);
  for (const auto& [i, j] : bonds) {
    if (i < atom_count) adj[i].push_back(j);
    if (j < atom_count) adj[j].push_back(i);
  }
  for (auto& l : adj) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return adj;
}

// Flags are decided in list order, so the first dihedral over a pair of end atoms keeps its 1-4
// pair and later ones lose it.
std::vector<bool> dihedral_skip_14_flags(const std::vector<std::array<uint64_t, 4>>& dihedrals,
                                         const std::vector<std::vector<uint64_t>>& adj) {
  const size_t n = adj.size();
  std::vector<bool> skip14(dihedrals.size(), false);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  // True when d is a direct neighbour of a, or a neighbour of one of a's neighbours: a 4- or
  // 5-membered ring, where the 1-4 pair is already 1-2 or 1-3.
  const auto close = [&](uint64_t a, uint64_t d) {
    if (a >= n) return false;
    for (uint64_t x : adj[a]) {
      if (x == d) return true;
      // binary_search needs each neighbour list to be sorted, as bonded_neighbours returns it.
      if (x < n && std::binary_search(adj[x].begin(), adj[x].end(), d)) return true;
    }
    return false;
  };
  for (size_t k = 0; k < dihedrals.size(); ++k) {
    const auto& q = dihedrals[k];
    // Ordering the end atoms makes a-b-c-d and d-c-b-a share one key. A close pair is never
    // inserted into `seen`, but every later dihedral with those ends is also close and is flagged
    // anyway.
    const auto key = std::minmax(q[0], q[3]);
    skip14[k] = close(q[0], q[3]) || !seen.insert({key.first, key.second}).second;
  }
  return skip14;
}

// Type indices are 1-based. A list of the wrong length becomes all 1s, and zeros are raised to 1,
// so {2,0,3} gives {2,1,3}.
std::vector<uint64_t> type_indices_or_default(const std::vector<uint64_t>& values, uint64_t count) {
  if (values.size() != count) return std::vector<uint64_t>(count, 1);
  std::vector<uint64_t> r(values);
  for (auto& v : r)
    if (v == 0) v = 1;
  return r;
}

// Checks the required columns, fills defaults for the optional ones, derives any missing terms and
// exclusions, builds the parameter tables and POINTERS, then writes the sections in a fixed order.
SStatus write_minimal_prmtop(const std::string& path, const AmberTopology& t) {
  const size_t n = t.atom_names.size();
  if (n == 0) return Err(StructureError::InvalidStructure("prmtop writer requires at least one atom"));
  if (t.residue_labels.empty() || t.residue_pointers.empty())
    return Err(StructureError::InvalidStructure("prmtop writer requires residue labels and pointers"));
  if (t.atomic_numbers.size() != n || t.charges.size() != n)
    return Err(StructureError::InvalidStructure(
        "prmtop writer requires atom_names, atomic_numbers, and charges lengths to match"));

  // A column from the record is used only when it has exactly one entry per atom; otherwise the
  // fallback is used.
  const auto per_atom = [n](const auto& v, auto fallback) { return v.size() == n ? v : fallback; };
  const std::vector<float> masses = per_atom(t.masses, std::vector<float>(n, 12.0f));
  std::vector<uint64_t> default_types(n);
  // By default each atom gets its own type, 1..n, so ntypes becomes n.
  for (size_t i = 0; i < n; ++i) default_types[i] = i + 1;
  const std::vector<uint64_t> type_idx = per_atom(t.atom_type_indices, default_types);
  std::vector<std::string> default_amber_types;
  for (const auto& name : t.atom_names) default_amber_types.emplace_back(pad::first_chars(name, 4));
  const std::vector<std::string> amber_types = per_atom(t.amber_atom_types, default_amber_types);
  const std::vector<float> radii = per_atom(t.radii, std::vector<float>(n, 1.5f));
  const std::vector<float> screen = per_atom(t.screen, std::vector<float>(n, 0.8f));

  const std::vector<std::vector<uint64_t>> adj = bonded_neighbours(t.bonds, n);

  std::vector<std::array<uint64_t, 3>> angles = t.angles;
  // Every pair of neighbours around a centre forms one angle. An atom with 3 neighbours yields 3
  // angles.
  if (angles.empty() && t.derive_missing_terms)
    for (size_t b = 0; b < n; ++b)
      for (size_t p = 0; p < adj[b].size(); ++p)
        for (size_t q = p + 1; q < adj[b].size(); ++q) angles.push_back({adj[b][p], b, adj[b][q]});

  std::vector<std::array<uint64_t, 4>> dihedrals = t.dihedrals;
  std::vector<bool> skip14 = t.dihedral_skip_14;
  if (dihedrals.empty() && t.derive_missing_terms) {
    for (const auto& [b, c] : t.bonds) {
      // Only the direction in which each bond is stored is expanded. `d != a` drops three-membered
      // rings, and the sort and unique steps remove repeated quadruples.
      if (b >= n || c >= n || adj[b].empty()) continue;
      for (uint64_t a : adj[b]) {
        if (a == c) continue;
        for (uint64_t d : adj[c])
          if (d != b && d != a) dihedrals.push_back({a, b, c, d});
      }
    }
    std::sort(dihedrals.begin(), dihedrals.end());
    dihedrals.erase(std::unique(dihedrals.begin(), dihedrals.end()), dihedrals.end());
    // 1-4 flags are computed only for derived dihedrals; a given list keeps the record's own
    // flags.
    skip14 = dihedral_skip_14_flags(dihedrals, adj);
  }
  // Missing flags default to false, meaning the 1-4 pair is computed.
  skip14.resize(dihedrals.size(), false);

  std::vector<std::array<uint64_t, 4>> impropers = t.impropers;
  // Each atom with three or more neighbours yields one improper per triple of neighbours, with the
  // centre second. Four neighbours give 4 impropers.
  if (impropers.empty() && t.derive_missing_terms) {
    for (size_t c = 0; c < n; ++c) {
      const auto& l = adj[c];
      if (l.size() <= 2) continue;
      for (size_t p = 0; p < l.size(); ++p)
        for (size_t q = p + 1; q < l.size(); ++q)
          for (size_t r = q + 1; r < l.size(); ++r) impropers.push_back({l[p], c, l[q], l[r]});
    }
    std::sort(impropers.begin(), impropers.end());
    impropers.erase(std::unique(impropers.begin(), impropers.end()), impropers.end());
  }

  // Exclusions as AMBER engines expect them: each pair once, listed by its
  // lower atom, covering 1-2, 1-3 and 1-4 partners; an atom without higher
  // partners lists the placeholder 0.
  std::vector<std::vector<uint64_t>> excl;
  // Given exclusions are used only when there is exactly one list per atom.
  if (t.excluded_atoms.size() == n) {
    excl = t.excluded_atoms;
  } else {
    excl.resize(n);
    std::set<uint64_t> partners;
    // Collects partners up to three bonds away, excluding i itself. Neighbours that are out of
    // range are recorded but not expanded further.
    for (size_t i = 0; i < n; ++i) {
      partners.clear();
      for (uint64_t j : adj[i]) {
        if (j != i) partners.insert(j);
        if (j >= n) continue;
        for (uint64_t k : adj[j]) {
          if (k != i) partners.insert(k);
          if (k >= n) continue;
          for (uint64_t l : adj[k])
            if (l != i) partners.insert(l);
        }
      }
      for (uint64_t j : partners)
        if (j > i) excl[i].push_back(j + 1);
      if (excl[i].empty()) excl[i].push_back(0);
    }
  }

  // Each term list gets one type index per term, defaulting to 1.
  const auto bond_types = type_indices_or_default(t.bond_type_indices, t.bonds.size());
  const auto angle_types = type_indices_or_default(t.angle_type_indices, angles.size());
  const auto dih_types = type_indices_or_default(t.dihedral_type_indices, dihedrals.size());
  const auto imp_types = type_indices_or_default(t.improper_type_indices, impropers.size());

  const auto max_of = [](const std::vector<uint64_t>& v) {
    return v.empty() ? uint64_t{0} : *std::max_element(v.begin(), v.end());
  };
  // A parameter table keeps every entry of the record's own table, also
  // those that no term of the record uses (a topology cut from a larger one
  // keeps its source's tables); type indices beyond it get default entries.
  const uint64_t numbnd =
      std::max<uint64_t>(max_of(bond_types), std::max(t.bond_force_constants.size(), t.bond_equil_values.size()));
  const uint64_t numang =
      std::max<uint64_t>(max_of(angle_types), std::max(t.angle_force_constants.size(), t.angle_equil_values.size()));
  const uint64_t nptra = std::max<uint64_t>(
      std::max(max_of(dih_types), max_of(imp_types)),
      std::max({t.dihedral_force_constants.size(), t.dihedral_periodicities.size(), t.dihedral_phases.size(),
                t.scee_scale_factors.size(), t.scnb_scale_factors.size()}));
  // `count` is never below the size of `v` here, so this only pads with the default; an empty
  // table becomes all defaults.
  const auto table = [](const std::vector<float>& v, uint64_t count, float def) {
    if (v.empty()) return std::vector<float>(count, def);
    std::vector<float> r(v);
    r.resize(count, def);
    return r;
  };
  const auto bond_k = table(t.bond_force_constants, numbnd, 300.0f);
  const auto bond_eq = table(t.bond_equil_values, numbnd, 1.5f);
  const auto angle_k = table(t.angle_force_constants, numang, 40.0f);
  const auto angle_eq = table(t.angle_equil_values, numang, kDefaultAngleEquil);
  const auto dih_k = table(t.dihedral_force_constants, nptra, 0.5f);
  const auto dih_per = table(t.dihedral_periodicities, nptra, 3.0f);
  const auto dih_phase = table(t.dihedral_phases, nptra, 0.0f);
  const auto scee = table(t.scee_scale_factors, nptra, 1.2f);
  const auto scnb = table(t.scnb_scale_factors, nptra, 2.0f);

  // The type count is also that of a given nonbonded index table (NTYPES x
  // NTYPES), which readers index with it even when some type has no atom.
  uint64_t ntypes = max_of(type_idx);
  if (const size_t m = t.nonbonded_parm_index.size(); m > 0) {
    const auto side = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(m))));
    if (side * side == m && side > ntypes) ntypes = side;
  }
  // Default SOLTY has one zero per type, and at least one entry.
  const std::vector<float> solty = !t.solty.empty() ? t.solty : std::vector<float>(std::max<uint64_t>(ntypes, 1), 0.0f);
  // Nonbonded parameters of the AMBER layout: an NTYPES x NTYPES index into
  // triangular LJ tables of NTYPES (NTYPES + 1) / 2 pair entries.
  if (ntypes > (1u << 16)) return Err(StructureError::InvalidStructure("prmtop writer: too many atom types"));
  std::vector<uint64_t> nb_index = t.nonbonded_parm_index;
  if (nb_index.empty()) {
    nb_index.resize(ntypes * ntypes);
    for (uint64_t i = 1; i <= ntypes; ++i)
      for (uint64_t j = 1; j <= ntypes; ++j) {
        const uint64_t hi = std::max(i, j), lo = std::min(i, j);
        // Maps the unordered type pair to a 1-based triangular slot. With 3 types, (1,1)→1,
        // (2,1)→2, (2,2)→3, (3,1)→4 and (3,3)→6, matching n_pairs = 6.
        nb_index[ntypes * (i - 1) + (j - 1)] = hi * (hi - 1) / 2 + lo;
      }
  }
  const uint64_t n_pairs = ntypes * (ntypes + 1) / 2;
  const std::vector<float> lj_a = !t.lennard_jones_acoef.empty() ? t.lennard_jones_acoef : std::vector<float>(n_pairs, 1.0f);
  const std::vector<float> lj_b = !t.lennard_jones_bcoef.empty() ? t.lennard_jones_bcoef : std::vector<float>(n_pairs, 1.0f);
  // Without their own tables, the 1-4 LJ coefficients repeat the regular ones.
  const std::vector<float> lj14_a = !t.lennard_jones_14_acoef.empty() ? t.lennard_jones_14_acoef : lj_a;
  const std::vector<float> lj14_b = !t.lennard_jones_14_bcoef.empty() ? t.lennard_jones_14_bcoef : lj_b;
  const std::vector<std::string> tree = per_atom(t.tree_chain_classification, std::vector<std::string>(n, "M"));
  const std::vector<uint64_t> join = per_atom(t.join_array, std::vector<uint64_t>(n, 0));
  const std::vector<uint64_t> irotat = per_atom(t.irotat, std::vector<uint64_t>(n, 0));
  // By default all atoms form one molecule.
  const std::vector<uint64_t> apm = !t.atoms_per_molecule.empty() ? t.atoms_per_molecule : std::vector<uint64_t>{n};
  const uint64_t nres = t.residue_labels.size();
  const std::vector<uint64_t> solvent =
      !t.solvent_pointers.empty() ? t.solvent_pointers : std::vector<uint64_t>{nres, apm.size(), apm.size() + 1};
  const std::string radius_set = t.radius_set ? *t.radius_set : "modified Bondi radii";

  std::vector<float> charges(n);
  for (size_t i = 0; i < n; ++i) charges[i] = t.charges[i] * kChargeUnit;
  std::vector<uint64_t> atomic(n);
  for (size_t i = 0; i < n; ++i) atomic[i] = static_cast<uint64_t>(static_cast<int64_t>(t.atomic_numbers[i]));
  // Atoms out of range do not count as hydrogen; a term goes to the _INC_HYDROGEN list if any of
  // its atoms is hydrogen.
  const auto is_h = [&](uint64_t i) { return i < n && t.atomic_numbers[i] == 1; };

  std::vector<uint64_t> bonds_h, bonds_n, angles_h, angles_n;
  std::vector<int64_t> dih_h, dih_n;
  for (size_t k = 0; k < t.bonds.size(); ++k) {
    const auto [i, j] = t.bonds[k];
    auto& dst = is_h(i) || is_h(j) ? bonds_h : bonds_n;
    // Atoms are written as offsets into the coordinate array, 3 × index, so atom 4 becomes 12.
    dst.insert(dst.end(), {3 * i, 3 * j, bond_types[k]});
  }
  for (size_t k = 0; k < angles.size(); ++k) {
    const auto& a = angles[k];
    auto& dst = is_h(a[0]) || is_h(a[1]) || is_h(a[2]) ? angles_h : angles_n;
    dst.insert(dst.end(), {3 * a[0], 3 * a[1], 3 * a[2], angle_types[k]});
  }
  const auto s = [](uint64_t v) { return static_cast<int64_t>(v); };
  for (size_t k = 0; k < dihedrals.size(); ++k) {
    const auto& d = dihedrals[k];
    auto& dst = is_h(d[0]) || is_h(d[1]) || is_h(d[2]) || is_h(d[3]) ? dih_h : dih_n;
    // A negated third offset marks a dihedral whose 1-4 pair is skipped.
    const int64_t third = skip14[k] ? -s(3 * d[2]) : s(3 * d[2]);
    dst.insert(dst.end(), {s(3 * d[0]), s(3 * d[1]), third, s(3 * d[3]), s(dih_types[k])});
  }
  for (size_t k = 0; k < impropers.size(); ++k) {
    const auto& d = impropers[k];
    auto& dst = is_h(d[0]) || is_h(d[1]) || is_h(d[2]) || is_h(d[3]) ? dih_h : dih_n;
    // A negated fourth offset marks an improper; its third offset is negated as well, so it
    // contributes no 1-4 pair.
    dst.insert(dst.end(), {s(3 * d[0]), s(3 * d[1]), -s(3 * d[2]), -s(3 * d[3]), s(imp_types[k])});
  }
  std::vector<uint64_t> n_excl, excl_list;
  // NUMBER_EXCLUDED_ATOMS holds each atom's list length, placeholder included, and
  // EXCLUDED_ATOMS_LIST holds the lists joined end to end.
  for (const auto& l : excl) {
    n_excl.push_back(l.size());
    excl_list.insert(excl_list.end(), l.begin(), l.end());
  }
  // Finds the largest residue, with the last one ending at n + 1. Pointers {1,4} with n = 5 give
  // sizes 3 and 2, so the largest is 3.
  uint64_t nmxrs = 0;
  for (size_t k = 0; k < t.residue_pointers.size(); ++k) {
    const uint64_t p = t.residue_pointers[k];
    const uint64_t end = k + 1 < t.residue_pointers.size() ? t.residue_pointers[k + 1] : n + 1;
    nmxrs = std::max(nmxrs, end >= p ? end - p : 0);
  }
  const uint64_t mbona = bonds_n.size() / 3, mtheta = angles_n.size() / 4, mphia = dih_n.size() / 5;
  // 31 counts. Bond, angle and dihedral entries take 3, 4 and 5 integers, hence the divisions. The
  // box flag is 1 only when box dimensions are given.
  const std::vector<uint64_t> pointers = {
      n, ntypes, bonds_h.size() / 3, mbona, angles_h.size() / 4, mtheta, dih_h.size() / 5, mphia, 0, 0,
      excl_list.size(), nres, mbona, mtheta, mphia, bond_k.size(), angle_k.size(), dih_k.size(), solty.size(),
      t.hbond_acoef.size(), 0, 0, 0, 0, 0, 0, 0, t.box_dimensions.empty() ? 0u : 1u, nmxrs, 0, 0};

  TextWriter f = VORN_TRY(TextWriter::create(path));
  // The version line comes first, before any section.
  f.buf() += "%VERSION  VERSION_STAMP = V0001.000\n";
  VORN_TRY(write_int_section(f, "POINTERS", pointers));
  VORN_TRY(write_label_section(f, "ATOM_NAME", t.atom_names));
  VORN_TRY(write_label_section(f, "RESIDUE_LABEL", t.residue_labels));
  VORN_TRY(write_int_section(f, "RESIDUE_POINTER", t.residue_pointers));
  VORN_TRY(write_int_section(f, "ATOMIC_NUMBER", atomic));
  VORN_TRY(write_float_section(f, "MASS", masses));
  VORN_TRY(write_float_section(f, "CHARGE", charges));
  VORN_TRY(write_int_section(f, "ATOM_TYPE_INDEX", type_idx));
  VORN_TRY(write_label_section(f, "AMBER_ATOM_TYPE", amber_types));
  VORN_TRY(write_float_section(f, "BOND_FORCE_CONSTANT", bond_k));
  VORN_TRY(write_float_section(f, "BOND_EQUIL_VALUE", bond_eq));
  VORN_TRY(write_int_section(f, "BONDS_INC_HYDROGEN", bonds_h));
  VORN_TRY(write_int_section(f, "BONDS_WITHOUT_HYDROGEN", bonds_n));
  VORN_TRY(write_float_section(f, "ANGLE_FORCE_CONSTANT", angle_k));
  VORN_TRY(write_float_section(f, "ANGLE_EQUIL_VALUE", angle_eq));
  VORN_TRY(write_int_section(f, "ANGLES_INC_HYDROGEN", angles_h));
  VORN_TRY(write_int_section(f, "ANGLES_WITHOUT_HYDROGEN", angles_n));
  VORN_TRY(write_float_section(f, "DIHEDRAL_FORCE_CONSTANT", dih_k));
  VORN_TRY(write_float_section(f, "DIHEDRAL_PERIODICITY", dih_per));
  VORN_TRY(write_float_section(f, "DIHEDRAL_PHASE", dih_phase));
  VORN_TRY(write_float_section(f, "SCEE_SCALE_FACTOR", scee));
  VORN_TRY(write_float_section(f, "SCNB_SCALE_FACTOR", scnb));
  VORN_TRY(write_float_section(f, "SOLTY", solty));
  VORN_TRY(write_isize_section(f, "DIHEDRALS_INC_HYDROGEN", dih_h));
  VORN_TRY(write_isize_section(f, "DIHEDRALS_WITHOUT_HYDROGEN", dih_n));
  VORN_TRY(write_int_section(f, "NUMBER_EXCLUDED_ATOMS", n_excl));
  VORN_TRY(write_int_section(f, "EXCLUDED_ATOMS_LIST", excl_list));
  VORN_TRY(write_int_section(f, "NONBONDED_PARM_INDEX", nb_index));
  VORN_TRY(write_float_section(f, "LENNARD_JONES_ACOEF", lj_a));
  VORN_TRY(write_float_section(f, "LENNARD_JONES_BCOEF", lj_b));
  VORN_TRY(write_float_section(f, "LENNARD_JONES_14_ACOEF", lj14_a));
  VORN_TRY(write_float_section(f, "LENNARD_JONES_14_BCOEF", lj14_b));
  VORN_TRY(write_float_section(f, "HBOND_ACOEF", t.hbond_acoef));
  VORN_TRY(write_float_section(f, "HBOND_BCOEF", t.hbond_bcoef));
  VORN_TRY(write_float_section(f, "HBCUT", t.hbcut));
  VORN_TRY(write_label_section(f, "TREE_CHAIN_CLASSIFICATION", tree));
  VORN_TRY(write_int_section(f, "JOIN_ARRAY", join));
  VORN_TRY(write_int_section(f, "IROTAT", irotat));
  // These sections are written only with a box, matching the box flag in POINTERS.
  if (!t.box_dimensions.empty()) {
    VORN_TRY(write_int_section(f, "SOLVENT_POINTERS", solvent));
    VORN_TRY(write_int_section(f, "ATOMS_PER_MOLECULE", apm));
    VORN_TRY(write_float_section(f, "BOX_DIMENSIONS", t.box_dimensions));
  }
  std::string& o = f.buf();
  // The radius set name is a single 80-column line.
  o += "%FLAG RADIUS_SET\n%FORMAT(1a80)\n";
  pad::append_left(o, radius_set, 80);
  o += '\n';
  VORN_TRY(write_float_section(f, "RADII", radii));
  VORN_TRY(write_float_section(f, "SCREEN", screen));
  // IPOL is written as a one-value section.
  VORN_TRY(write_int_section(f, "IPOL", std::vector<uint64_t>{t.ipol}));
  return f.finish();
}

}  // namespace vorn_structure::io::amber
