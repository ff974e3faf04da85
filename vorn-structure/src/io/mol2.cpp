/*
 * Reads the atoms and bonds of the first molecule in a Tripos MOL2 file, and writes a packed
 * structure back as one molecule. The reader is a single line loop: two flags say whether the
 * current lines belong to the ATOM or the BOND section, and any other section header clears both.
 * Bond atom ids are 1-based in the file and become 0-based atom indices. They are checked against
 * the atom table only after every line is read. The writer puts each atom's element into the atom
 * type column, so element_of_atom_type recovers it on reading.
 */
#include "vorn-structure/src/io/mol2.hpp"

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/text_file.hpp"
#include "zodi-core/src/elements.hpp"

namespace vorn_structure::io::mol2 {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

std::optional<std::string> element_of_atom_type(std::string_view type) {
  // Example: "C.ar" gives "C", and a type without a dot is taken whole. A type such as ".x" gives
  // an empty base and no element.
  const std::string_view base = type.substr(0, type.find('.'));
  if (base.empty()) return std::nullopt;
  // GAFF types are lower case: the first letter is the element (c3, ca, hc,
  // n, na, os, p5, s6), except the halogens cl and br.
  bool lower = true;
  // True only when the base has no ASCII capital letter.
  for (char c : base) lower = lower && !(c >= 'A' && c <= 'Z');
  // The GAFF branch covers lower-case bases starting with c, h, n, o, s, p, f or i. For example,
  // "ca" gives "C", "hc" gives "H" and "cl" gives "Cl".
  if (lower && std::string_view("chnospfi").find(base[0]) != std::string_view::npos) {
    if (base.starts_with("cl")) return std::string("Cl");
    if (base.starts_with("br")) return std::string("Br");
    return std::string(1, static_cast<char>(base[0] - 'a' + 'A'));
  }
  // SYBYL types: the element before the dot (C.ar, N.am, S.o2, Cl, Na).
  return zodi_core::elements::normalize_element(base);
}

SResult<MoleculeData> read_mol2(const std::string& path) {
  const std::string text = VORN_TRY(read_text_file(path));
  MoleculeData mol;
  bool in_atoms = false, in_bonds = false;
  bool seen_molecule = false;
  std::vector<std::string_view> tok;
  LineSplitter lines(text);
  std::string_view raw;
  static const char* const kAxis[3] = {"bad mol2 x", "bad mol2 y", "bad mol2 z"};
  while (lines.next(raw)) {
    const std::string_view line = vorn_support::trim(raw);
    // Only the first molecule is read: later ones number their atoms and
    // bonds from 1 again.
    if (line.starts_with("@<TRIPOS>MOLECULE")) {
      // A second MOLECULE header stops the read, so only the first molecule's rows are kept.
      if (seen_molecule) break;
      seen_molecule = true;
    }
    if (line.starts_with("@<TRIPOS>ATOM")) { in_atoms = true; in_bonds = false; continue; }
    if (line.starts_with("@<TRIPOS>BOND")) { in_atoms = false; in_bonds = true; continue; }
    // Any other section header ends both sections, so rows such as SUBSTRUCTURE lines are not read
    // as atoms.
    if (line.starts_with("@<TRIPOS>")) { in_atoms = in_bonds = false; continue; }
    if (line.empty()) continue;
    if (in_atoms) {
      split_tokens(line, tok);
      // Row layout: id, name, x, y, z, type, then optional subst_id, subst_name and charge. The id
      // column is not used, because atoms are numbered by their order. Rows with fewer than six
      // tokens are skipped.
      if (tok.size() < 6) continue;
      AtomRecord a;
      a.name = std::string(tok[1]);
      for (int k = 0; k < 3; ++k) {
        auto v = num::parse_f32(tok[2 + k]);
        if (!v) return Err(StructureError::Parse(kAxis[k]));
        a.position[k] = *v;
      }
      // Element lookup: from the atom type first, then inferred from the atom name, and "X" when
      // neither gives one.
      auto el = element_of_atom_type(tok[5]);
      if (!el) el = zodi_core::elements::infer_element_from_atom_name(a.name);
      a.element = el.value_or("X");
      // The residue number defaults to 1, including when subst_id does not parse.
      a.resid = 1;
      if (tok.size() >= 7) {
        if (auto r = num::parse_i32(tok[6])) a.resid = *r;
      }
      a.resname = tok.size() >= 8 ? std::string(tok[7]) : std::string("MOL");
      if (tok.size() >= 9) {
        if (auto q = num::parse_f32(tok[8])) a.charge = *q;
      }
      mol.atoms.push_back(std::move(a));
    } else if (in_bonds) {
      split_tokens(line, tok);
      // Bond rows are "bond_id atom1 atom2 type". Shorter rows are skipped.
      if (tok.size() < 4) continue;
      auto i = num::parse_u64(tok[1]);
      if (!i) return Err(StructureError::Parse("bad mol2 bond atom id"));
      auto j = num::parse_u64(tok[2]);
      if (!j) return Err(StructureError::Parse("bad mol2 bond atom id"));
      // Zero is rejected before subtracting 1, which would otherwise wrap the unsigned id.
      if (*i == 0 || *j == 0) return Err(StructureError::Parse("mol2 bond atom ids must be >= 1"));
      mol.bonds.emplace_back(*i - 1, *j - 1);
    }
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in mol2"));
  // The range check runs after the loop against the final atom count. For example, with 3 atoms, a
  // bond "1 1 4 1" becomes index 3 and fails.
  for (const auto& [a, b] : mol.bonds)
    if (a >= mol.atoms.size() || b >= mol.atoms.size())
      return Err(StructureError::Parse("mol2 bond references atom outside atom table"));
  return mol;
}

// The header line gives the atom and bond counts, then zero substructure, feature and set counts;
// the molecule type is SMALL and charges are USER_CHARGES.
SStatus write_mol2(const PackOutput& output, const std::string& path, float scale) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += "@<TRIPOS>MOLECULE\n";
  o += titled("vorn_pack", output);
  o += '\n';
  num::append_integer(o, static_cast<uint64_t>(output.atoms.size()));
  o += ' ';
  num::append_integer(o, static_cast<uint64_t>(output.bonds.size()));
  o += " 0 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n";
  std::string f;
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    f.clear();
    // Columns: 1-based serial padded to 7, name padded to 4, coordinates at 4 decimals in 10
    // columns, element in the type column, resid, resname, and charge at 4 decimals.
    num::append_integer(f, static_cast<uint64_t>(i + 1));
    pad::append_right(o, f, 7);
    o += ' ';
    pad::append_left(o, a.name, 4);
    for (int k = 0; k < 3; ++k) {
      o += ' ';
      append_fixed_right(o, a.position[k] * scale, 4, 10);
    }
    o += ' ';
    pad::append_left(o, a.element, 6);
    o += ' ';
    f.clear();
    num::append_integer(f, static_cast<int64_t>(a.resid));
    pad::append_right(o, f, 4);
    o += ' ';
    pad::append_left(o, a.resname, 6);
    o += ' ';
    append_fixed_right(o, a.charge, 4, 7);
    o += '\n';
    VORN_TRY(w.flush_if_full());
  }
  if (!output.bonds.empty()) {
    o += "@<TRIPOS>BOND\n";
    for (size_t k = 0; k < output.bonds.size(); ++k) {
      const auto& [a, b] = output.bonds[k];
      // Each bond is written as its 1-based number and two 1-based atom serials, each padded to 6,
      // then bond type 1. For example, the first bond (0, 2) becomes "1 1 3 1" with padding.
      for (uint64_t v : {static_cast<uint64_t>(k + 1), a + 1, b + 1}) {
        f.clear();
        num::append_integer(f, v);
        pad::append_right(o, f, 6);
        o += ' ';
      }
      o += "1\n";
      VORN_TRY(w.flush_if_full());
    }
  }
  return w.finish();
}

}  // namespace vorn_structure::io::mol2
