/*
 * Reads LAMMPS data files line by line, with a state machine over the header, Masses, Atoms, Bonds
 * and skipped sections. It writes them back in the full atom style. Masses lines fill a
 * type-to-name table that Atoms lines look up, so names apply only to atoms listed after their
 * Masses entry; other atoms are named "T<type>". Each atom row is cut into fields through one
 * table of column positions per style. Bonds are gathered as file atom ids and turned into atom
 * indices only after the whole file is read.
 */
#include "vorn-structure/src/io/lammps.hpp"

#include <unordered_map>

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/text_file.hpp"
#include "zodi-core/src/elements.hpp"

namespace vorn_structure::io::lammps {

namespace num = vorn_support::num;

namespace {

// Layout lists the atom styles the reader knows; Section tells which block the current lines
// belong to.
enum class Layout { Full, Molecular, Charge, Atomic };
enum class Section { Header, Masses, Atoms, Bonds, Ignored };

// Column positions of one atom style: required is the least token count, and x is the first of
// three consecutive coordinate columns. For example, full is "id mol type q x y z": seven tokens,
// with mol at 1, type at 2, charge at 3 and x at 4.
struct LayoutSpec {
  size_t required;
  int mol, type, charge, x;  // token positions; -1 when the layout has none
  const char* short_msg;
};

// Atomic leaves the switch and takes the final return. Its empty message is never produced by the
// reader, because the Atoms branch already demands five tokens.
const LayoutSpec& spec_of(Layout l) {
  static const LayoutSpec kFull{7, 1, 2, 3, 4, "bad lammps full atom line"};
  static const LayoutSpec kMolecular{6, 1, 2, -1, 3, "bad lammps molecular atom line"};
  static const LayoutSpec kCharge{6, -1, 1, 2, 3, "bad lammps charge atom line"};
  static const LayoutSpec kAtomic{5, -1, 1, -1, 2, ""};
  switch (l) {
    case Layout::Full: return kFull;
    case Layout::Molecular: return kMolecular;
    case Layout::Charge: return kCharge;
    case Layout::Atomic: break;
  }
  return kAtomic;
}

// Only the atom id and the three coordinates must parse. An unreadable molecule id or type falls
// back to 1, and an unreadable charge to 0. Styles without those columns keep the AtomRow
// defaults.
SResult<AtomRow> parse_row(std::span<const std::string_view> t, Layout layout) {
  const LayoutSpec& s = spec_of(layout);
  if (t.size() < s.required) return Err(StructureError::Parse(s.short_msg));
  AtomRow r;
  auto id = num::parse_i32(t[0]);
  if (!id) return Err(StructureError::Parse("bad atom id"));
  r.atom_id = *id;
  if (s.mol >= 0) r.mol_id = num::parse_i32(t[s.mol]).value_or(1);
  r.type = num::parse_i32(t[s.type]).value_or(1);
  if (s.charge >= 0) r.charge = num::parse_f32(t[s.charge]).value_or(0.0f);
  // Error messages indexed by axis, matching dst.
  static const char* const kAxis[3] = {"bad lammps x", "bad lammps y", "bad lammps z"};
  float* dst[3] = {&r.x, &r.y, &r.z};
  for (int k = 0; k < 3; ++k) {
    auto v = num::parse_f32(t[s.x + k]);
    if (!v) return Err(StructureError::Parse(kAxis[k]));
    *dst[k] = *v;
  }
  return r;
}

// The text between the first '#' and the next '#' (or the end).
std::string_view comment_of(std::string_view line) {
  // Example: "1 12.011 # CA # x" gives " CA ". A line with no '#' gives an empty view.
  const size_t h = line.find('#');
  if (h == std::string_view::npos) return {};
  std::string_view rest = line.substr(h + 1);
  const size_t h2 = rest.find('#');
  return h2 == std::string_view::npos ? rest : rest.substr(0, h2);
}

}  // namespace

// Public entry points that fix the style, so a caller can parse one tokenised row without a file.
SResult<AtomRow> parse_charge(std::span<const std::string_view> tokens) { return parse_row(tokens, Layout::Charge); }
SResult<AtomRow> parse_molecular(std::span<const std::string_view> tokens) {
  return parse_row(tokens, Layout::Molecular);
}

SResult<MoleculeData> read_lammps_data(const std::string& path) {
  // The text must outlive the loop, because every line and token is a view into it.
  const std::string text = VORN_TRY(read_text_file(path));
  MoleculeData mol;
  Section section = Section::Header;
  // Trimmed, lower-cased style comment of the latest Atoms line; empty when that line had none.
  std::optional<std::string> style;
  std::unordered_map<int32_t, std::string> type_names;
  // Maps a file atom id to its position in mol.atoms. For a repeated id, the later atom wins.
  std::unordered_map<int32_t, size_t> index_of_id;
  // Bond endpoints as file atom ids; they are resolved only after every atom is known.
  std::vector<std::pair<int32_t, int32_t>> bond_ids;
  std::vector<std::string_view> tok, data_tok, comment_tok;
  LineSplitter lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = vorn_support::trim(raw);
    if (line.empty()) continue;
    split_tokens(line, tok);
    const std::string_view first = tok[0];
    if (first == "Masses") { section = Section::Masses; continue; }
    if (first == "Atoms") {
      section = Section::Atoms;
      // With no comment, the style is reset so that a later Atoms section does not inherit an
      // earlier one's style.
      if (line.find('#') != std::string_view::npos)
        style = vorn_support::to_ascii_lower(vorn_support::trim(comment_of(line)));
      else
        style.reset();
      continue;
    }
    if (first == "Bonds") { section = Section::Bonds; continue; }
    if (first == "Angles" || first == "Dihedrals" || first == "Impropers" || first == "Velocities") {
      // Lines of these sections are skipped until the next recognised keyword.
      section = Section::Ignored;
      continue;
    }
    if (line.front() == '#') continue;
    // Header lines, such as counts and box bounds, are not read, so the result carries no box.
    switch (section) {
      case Section::Header:
      case Section::Ignored:
        break;
      case Section::Masses: {
        // Only the text before '#' holds the data. The name comes from the first word of the
        // comment, else from the element inferred from the mass, else "T<type>". For example, "3
        // 1.008 # HW" names type 3 "HW".
        const size_t h = line.find('#');
        split_tokens(line.substr(0, h), data_tok);
        if (data_tok.size() < 2) break;
        auto type = num::parse_i32(data_tok[0]);
        auto mass = num::parse_f32(data_tok[1]);
        if (!type || !mass) break;
        std::string name;
        split_tokens(comment_of(line), comment_tok);
        if (h != std::string_view::npos && !comment_tok.empty()) name = std::string(comment_tok[0]);
        else if (auto el = zodi_core::elements::infer_element_from_mass(*mass)) name = *el;
        else name = "T" + std::to_string(*type);
        // A repeated type number overwrites the earlier name.
        type_names[*type] = std::move(name);
        break;
      }
      case Section::Atoms: {
        // Rows with fewer than five tokens are skipped rather than reported.
        if (tok.size() < 5) break;
        Layout layout;
        // A known style comment decides the layout. Otherwise seven or more tokens mean full and
        // exactly five mean atomic. With six tokens the third decides: "1 1 2 0 0 0" has an
        // integer there and is read as molecular ("id mol type x y z"), while "1 2 -0.8 0 0 0" is
        // read as charge.
        if (style == "full") layout = Layout::Full;
        else if (style == "molecular") layout = Layout::Molecular;
        else if (style == "charge") layout = Layout::Charge;
        else if (style == "atomic") layout = Layout::Atomic;
        else if (tok.size() >= 7) layout = Layout::Full;
        else if (tok.size() == 5) layout = Layout::Atomic;
        else layout = num::parse_i32(tok[2]) ? Layout::Molecular : Layout::Charge;
        // One malformed row ends the whole read with its parse error.
        const AtomRow r = VORN_TRY(parse_row(tok, layout));
        AtomRecord a;
        auto it = type_names.find(r.type);
        // The element is set to the type name too, which may be a comment label rather than an
        // element symbol.
        a.name = it != type_names.end() ? it->second : "T" + std::to_string(r.type);
        a.element = a.name;
        // Data files carry no residue names, so every atom gets "MOL", and its molecule id serves
        // as both resid and mol_id.
        a.resname = "MOL";
        a.resid = r.mol_id;
        a.mol_id = r.mol_id;
        a.charge = r.charge;
        a.position = {r.x, r.y, r.z};
        index_of_id[r.atom_id] = mol.atoms.size();
        mol.atoms.push_back(std::move(a));
        break;
      }
      case Section::Bonds: {
        // Bond rows are "id type atom1 atom2". Rows whose endpoints do not parse are dropped.
        if (tok.size() < 4) break;
        auto i = num::parse_i32(tok[2]);
        auto j = num::parse_i32(tok[3]);
        if (i && j) bond_ids.emplace_back(*i, *j);
        break;
      }
    }
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in lammps data"));
  // Bonds naming an atom id that the Atoms section never defined are dropped silently.
  for (const auto& [i, j] : bond_ids) {
    auto a = index_of_id.find(i), b = index_of_id.find(j);
    if (a != index_of_id.end() && b != index_of_id.end()) mol.bonds.emplace_back(a->second, b->second);
  }
  return mol;
}

// Atom types are numbered from 1 by the first appearance of each element. For example, elements O,
// H, H, O give types O=1 and H=2, and atom types 1, 2, 2, 1. The keys of type_of are views into
// output.atoms.
SStatus write_lammps(const PackOutput& output, const std::string& path, float scale, float fix) {
  std::vector<std::string_view> types;
  std::unordered_map<std::string_view, size_t> type_of;
  std::vector<size_t> atom_type(output.atoms.size());
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const std::string& el = output.atoms[i].element;
    auto [it, inserted] = type_of.try_emplace(el, types.size() + 1);
    if (inserted) types.push_back(el);
    atom_type[i] = it->second;
  }
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += titled("vorn_pack lammps data", output);
  o += "\n\n";
  num::append_integer(o, static_cast<uint64_t>(output.atoms.size()));
  o += " atoms\n";
  num::append_integer(o, static_cast<uint64_t>(types.size()));
  o += " atom types\n\n";
  // Each axis runs from 0 to (length + fix) * scale; fix is added before scaling. For example,
  // length 10, fix 1 and scale 10 give "0.0 110.000000 xlo xhi".
  static const char* const kAxes[3] = {" xlo xhi\n", " ylo yhi\n", " zlo zhi\n"};
  for (int k = 0; k < 3; ++k) {
    o += "0.0 ";
    num::append_fixed(o, (output.box_lengths[k] + fix) * scale, 6);
    o += kAxes[k];
  }
  o += "\nMasses\n\n";
  for (size_t t = 0; t < types.size(); ++t) {
    num::append_integer(o, static_cast<uint64_t>(t + 1));
    o += ' ';
    // The element's mass where the element is known, else 1.0.
    const float m = zodi_core::elements::mass_for_element(types[t]);
    num::append_debug(o, m > 0.0f ? m : 1.0f);
    // The element goes after '#', so read_lammps_data takes it back as the type name.
    o += " # ";
    o += types[t];
    o += '\n';
  }
  // The "# full" tag makes the reader choose the full layout: id, mol, type, charge, x, y, z.
  o += "\nAtoms # full\n\n";
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    num::append_integer(o, static_cast<uint64_t>(i + 1));
    o += ' ';
    // Molecule ids below 1 are written as 1.
    num::append_integer(o, static_cast<int64_t>(a.mol_id < 1 ? 1 : a.mol_id));
    o += ' ';
    num::append_integer(o, static_cast<uint64_t>(atom_type[i]));
    o += ' ';
    num::append_fixed(o, a.charge, 4);
    for (int k = 0; k < 3; ++k) {
      o += ' ';
      num::append_fixed(o, a.position[k] * scale, 6);
    }
    o += '\n';
    // The writer may flush after each row; a write error ends the function.
    VORN_TRY(w.flush_if_full());
  }
  return w.finish();
}

}  // namespace vorn_structure::io::lammps
