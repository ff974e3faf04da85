/*
 * Reads the _atom_site table of a PDBx/mmCIF file, and writes one with optional cell and symmetry
 * items and _struct_conn bonds. The reader tokenises every loop's data lines into a queue of
 * values. Only when a loop declares an _atom_site column does it cut the queue into rows of the
 * column count and pass each to atom_from_row. Semicolon text blocks are joined into one value
 * before entering the queue, and a row may span several lines. The writer adds _struct_conn only
 * when bonds_addressable finds every atom's chain, residue name, residue number and atom name
 * unique, because those four fields are how a bond names its partners.
 */
#include "vorn-structure/src/io/pdbx.hpp"

#include <deque>
#include <unordered_set>

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/cryst1.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::pdbx {

namespace num = vorn_support::num;

namespace {

// Whitespace is tested across all of Unicode, not just ASCII.
bool is_ws(char32_t c) { return vorn_support::is_unicode_whitespace(c); }

// Values of one data line (quotes, blanks), as the loop reader splits them.
void split_values(std::string_view r, std::vector<std::string>& out) {
  // Example: ATOM 1 'O 1' 2.0 gives ATOM, 1, "O 1" and 2.0. A quote starts a new value even in the
  // middle of a token: ab'c d' gives "ab" and "c d". An invalid UTF-8 byte advances by one and is
  // classed as the replacement character, but the raw byte is what gets copied.
  std::string cur;
  char quote = 0;
  size_t i = 0;
  while (i < r.size()) {
    char32_t cp;
    size_t len = vorn_support::unicode::decode_at(r, i, cp);
    if (len == 0) {
      len = 1;
      cp = vorn_support::unicode::kReplacement;
    }
    if (quote) {
      if (cp == static_cast<char32_t>(quote)) {
        quote = 0;
        if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
      } else {
        cur.append(r.substr(i, len));
      }
    } else if (is_ws(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else if (cp == '\'' || cp == '"') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
      quote = static_cast<char>(cp);
    } else {
      cur.append(r.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
}

// Uses the first column with this name. Returns null when the loop does not declare the column or
// the row is shorter than the column list.
const std::string* column(const std::vector<std::string>& row, const std::vector<std::string>& cols,
                          std::string_view name) {
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return i < row.size() ? &row[i] : nullptr;
  return nullptr;
}

// Looks up column a, falling back to column b when a is absent.
const std::string* column2(const std::vector<std::string>& row, const std::vector<std::string>& cols,
                           std::string_view a, std::string_view b) {
  const std::string* v = column(row, cols, a);
  return v ? v : column(row, cols, b);
}

// A value as written in a row: bare when it can be, else quoted so that a
// reader takes it back as one value.
void append_value(std::string& o, std::string_view v) {
  // A value must be quoted when it is empty, contains a blank or newline, or contains a quote
  // character.
  bool needs = v.empty();
  bool has_single = false, has_double = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') needs = true;
    if (c == '\'') has_single = needs = true;
    if (c == '"') has_double = needs = true;
  }
  if (!needs) {
    o.append(v);
    return;
  }
  // Double quotes are used only when the value has single quotes and no double quotes; otherwise
  // single quotes are used. For example, O' becomes "O'" and an empty value becomes ''.
  const char q = has_single && !has_double ? '"' : '\'';
  o += q;
  o.append(v);
  o += q;
}

}  // namespace

// A row without three parseable Cartesian columns yields nothing, and the caller drops it. Other
// fields prefer the label_ column, then the auth_ column, then a default: name "X", element from
// the name, resname "MOL", chain 'A', resid 1.
std::optional<AtomRecord> atom_from_row(const std::vector<std::string>& row, const std::vector<std::string>& cols) {
  AtomRecord a;
  static const char* const kCart[3] = {"_atom_site.Cartn_x", "_atom_site.Cartn_y", "_atom_site.Cartn_z"};
  for (int k = 0; k < 3; ++k) {
    const std::string* v = column(row, cols, kCart[k]);
    if (!v) return std::nullopt;
    auto x = num::parse_f32(*v);
    if (!x) return std::nullopt;
    a.position[k] = *x;
  }
  const std::string* name = column2(row, cols, "_atom_site.label_atom_id", "_atom_site.auth_atom_id");
  a.name = name ? *name : "X";
  const std::string* el = column(row, cols, "_atom_site.type_symbol");
  a.element = el ? *el : a.name;
  const std::string* res = column2(row, cols, "_atom_site.label_comp_id", "_atom_site.auth_comp_id");
  a.resname = res ? *res : "MOL";
  const std::string* ch = column2(row, cols, "_atom_site.label_asym_id", "_atom_site.auth_asym_id");
  a.chain = U'A';
  if (ch && !ch->empty()) a.chain = first_char(*ch);
  // label_seq_id numbers polymer residues only; waters and ligands have "."
  // there and their number in auth_seq_id.
  std::optional<int32_t> resid;
  // Example: label_seq_id "." with auth_seq_id "101" gives 101. A label value that is neither a
  // number nor "." or "?" stops the search, leaving resid 1.
  for (const char* col : {"_atom_site.label_seq_id", "_atom_site.auth_seq_id"}) {
    const std::string* seq = column(row, cols, col);
    if (!seq) continue;
    auto v = num::parse_i32(*seq);
    if (v.ok()) resid = *v;
    if (resid || (*seq != "." && *seq != "?")) break;
  }
  a.resid = resid.value_or(1);
  const std::string* group = column(row, cols, "_atom_site.group_PDB");
  // HETATM is matched case-insensitively; any other group stays at the default record kind.
  if (group && vorn_support::to_ascii_upper(*group) == "HETATM") a.record_kind = RecordKind::Hetatm;
  return a;
}

SResult<MoleculeData> read_pdbx(const std::string& path) {
  // All lines are gathered first, so a semicolon block can read ahead and move the cursor past its
  // lines.
  const std::string text = VORN_TRY(read_text_file(path));
  std::vector<std::string_view> lines;
  {
    LineSplitter sp(text);
    std::string_view l;
    while (sp.next(l)) lines.push_back(l);
  }
  MoleculeData mol;
  // columns and pending belong to the current loop; atom_table marks a loop whose rows become
  // atoms.
  bool in_loop = false, atom_table = false;
  std::vector<std::string> columns;
  std::deque<std::string> pending;
  std::vector<std::string> values, row;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i++];
    const std::string_view t = vorn_support::trim(line);
    if (t.empty() || t.front() == '#') continue;
    // A new loop discards the previous loop's columns and any values that never completed a row.
    if (t.starts_with("loop_")) {
      columns.clear();
      pending.clear();
      in_loop = true;
      atom_table = false;
      continue;
    }
    if (!in_loop) continue;
    // The column name runs to the first whitespace. One _atom_site. column is enough to treat the
    // whole loop as the atom table.
    if (t.front() == '_') {
      size_t end = 0;
      while (end < t.size() && !is_ws(static_cast<unsigned char>(t[end]))) ++end;
      std::string name(t.substr(0, end));
      if (name.size() > 10 && name.starts_with("_atom_site.")) atom_table = true;
      columns.push_back(std::move(name));
      continue;
    }
    const std::string_view r = vorn_support::trim_end(line);
    values.clear();
    // Lines after the opening one are joined with newlines until a line that starts with ';'. Only
    // a closed block moves the cursor past its lines.
    if (r.front() == ';') {
      std::string value;
      size_t j = i;
      bool closed = false;
      for (; j < lines.size(); ++j) {
        if (!lines[j].empty() && lines[j].front() == ';') { closed = true; break; }
        if (j > i) value += '\n';
        value.append(vorn_support::trim_end(lines[j]));
      }
      values.push_back(std::move(value));
      if (closed) i = j + 1;
    } else {
      split_values(r, values);
    }
    for (auto& v : values) pending.push_back(std::move(v));
    // Values of other loops just wait in the queue until the next loop_ clears them.
    if (atom_table && !columns.empty()) {
      // Example: with 11 columns, a line of 22 values yields two rows; a remainder waits for the
      // next line.
      while (pending.size() >= columns.size()) {
        row.assign(std::make_move_iterator(pending.begin()),
                   std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(columns.size())));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(columns.size()));
        if (auto a = atom_from_row(row, columns)) mol.atoms.push_back(std::move(*a));
      }
    }
  }
  // A file with no readable atom rows is an error rather than an empty structure.
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in pdbx"));
  return mol;
}

namespace {

// How a "_struct_conn" row names an atom, as "_atom_site" gives it:
// chain, residue name, residue number, atom name.
void append_address(std::string& o, const AtomRecord& a, std::string& chain) {
  // Each field goes through append_value, so names with blanks or quotes stay single values; chain
  // is scratch space reused by the caller.
  chain.clear();
  model::append_utf8(chain, a.chain);
  append_value(o, chain);
  o += ' ';
  append_value(o, a.resname);
  o += ' ';
  num::append_integer(o, static_cast<int64_t>(a.resid));
  o += ' ';
  append_value(o, a.name);
}

// Rows get ids covale1, covale2 and so on. Atom indices are not checked here, because write_pdbx
// calls this only after bonds_addressable succeeds.
SStatus append_struct_conn(TextWriter& w, const PackOutput& output) {
  std::string& o = w.buf();
  o += "loop_\n_struct_conn.id\n_struct_conn.conn_type_id\n"
       "_struct_conn.ptnr1_label_asym_id\n_struct_conn.ptnr1_label_comp_id\n"
       "_struct_conn.ptnr1_label_seq_id\n_struct_conn.ptnr1_label_atom_id\n"
       "_struct_conn.ptnr2_label_asym_id\n_struct_conn.ptnr2_label_comp_id\n"
       "_struct_conn.ptnr2_label_seq_id\n_struct_conn.ptnr2_label_atom_id\n";
  std::string chain;
  uint64_t id = 0;
  for (const auto& [p, q] : output.bonds) {
    o += "covale";
    num::append_integer(o, ++id);
    o += " covale ";
    append_address(o, output.atoms[p], chain);
    o += ' ';
    append_address(o, output.atoms[q], chain);
    o += '\n';
    VORN_TRY(w.flush_if_full());
  }
  return {};
}

}  // namespace

// Returns false for an empty bond list, for any bond index out of range, or for two atoms sharing
// one address. For example, two waters both in chain A, HOH 1, named O, block all _struct_conn
// output.
bool bonds_addressable(const PackOutput& output) {
  if (output.bonds.empty()) return false;
  const size_t n = output.atoms.size();
  for (const auto& [p, q] : output.bonds)
    if (p >= n || q >= n) return false;
  std::unordered_set<std::string> seen;
  seen.reserve(n);
  std::string key;
  for (const AtomRecord& a : output.atoms) {
    key.clear();
    model::append_utf8(key, a.chain);
    // NUL separators keep fields apart, so resname "AB" with name "C" and resname "A" with name
    // "BC" give different keys.
    key += '\0';
    key += a.resname;
    key += '\0';
    num::append_integer(key, static_cast<int64_t>(a.resid));
    key += '\0';
    key += a.name;
    if (!seen.insert(key).second) return false;
  }
  return true;
}

SStatus write_pdbx(const PackOutput& output, const std::string& path, bool add_box_sides, float scale,
                   float box_sides_fix, bool write_conect) {
  // Bonds that were requested but cannot be addressed are left out without an error.
  const bool bonds = write_conect && bonds_addressable(output);
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += "data_vorn_pack\n";
  // The title is written only when the output carries a note.
  if (!output.note.empty()) {
    o += "_struct.title ";
    append_value(o, note_line(output));
    o += '\n';
  }
  if (writes_cell(output, add_box_sides)) {
    // Cell lengths are written with 3 decimals and angles with 2. The space group is always P 1.
    const CellParams c = cell_params(output_box_rows(output, box_sides_fix), scale);
    const std::pair<const char*, std::pair<float, int>> items[] = {
        {"_cell.length_a", {c.a, 3}},         {"_cell.length_b", {c.b, 3}},        {"_cell.length_c", {c.c, 3}},
        {"_cell.angle_alpha", {c.alpha, 2}}, {"_cell.angle_beta", {c.beta, 2}}, {"_cell.angle_gamma", {c.gamma, 2}}};
    for (const auto& [key, value] : items) {
      o += key;
      o += ' ';
      num::append_fixed(o, value.first, value.second);
      o += '\n';
    }
    o += "_symmetry.space_group_name_H-M 'P 1'\n_symmetry.Int_Tables_number 1\n";
  }
  // The row values below must follow this column order: group, id, element, atom name, residue
  // name, chain, residue number, x, y, z, alt id.
  o += "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
       "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
       "_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
       // mmCIF readers such as gemmi need the alternate-location column.
       "_atom_site.label_alt_id\n";
  std::string chain;
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    o += a.record_kind == RecordKind::Hetatm ? "HETATM " : "ATOM ";
    num::append_integer(o, static_cast<uint64_t>(i + 1));
    o += ' ';
    append_value(o, a.element);
    o += ' ';
    append_value(o, a.name);
    o += ' ';
    append_value(o, a.resname);
    o += ' ';
    chain.clear();
    model::append_utf8(chain, a.chain);
    append_value(o, chain);
    o += ' ';
    num::append_integer(o, static_cast<int64_t>(a.resid));
    for (int k = 0; k < 3; ++k) {
      o += ' ';
      num::append_fixed(o, a.position[k] * scale, 3);
    }
    // Every atom gets "." in the alternate-location column.
    o += " .\n";
    VORN_TRY(w.flush_if_full());
  }
  // The bond loop comes after the atom table and is written to the same buffer before finish.
  if (bonds) VORN_TRY(append_struct_conn(w, output));
  return w.finish();
}

}  // namespace vorn_structure::io::pdbx
