/*
 * Reads PDB files through the core parser, after a separate scan of the text for the CRYST1 cell.
 * Parsed atoms become AtomRecords with defaults for blank fields. Writing first checks that every
 * field fits its fixed columns, before the output file is opened, so a refusal creates no file. It
 * then emits REMARK notes, an optional CRYST1 line, ATOM/HETATM rows with TER records after the
 * indices in ter_after, optional CONECT records built from the bond list, and END. In hexadecimal
 * mode, serials and non-negative residue numbers are written in base 16, which lets larger systems
 * fit the same columns.
 */
#include "vorn-structure/src/io/pdb.hpp"

#include <algorithm>
#include <map>

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/cryst1.hpp"
#include "zodi-core/src/pdb_gro.hpp"

namespace vorn_structure::io::pdb {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;
namespace pg = zodi_core::pdb_gro;

namespace {

// Hex digits are collected least significant first, then copied in reverse. For example, 255 gives
// "FF" and 100000 gives "186A0". The do-while writes "0" for zero, and 24 bytes hold the 16 digits
// of any uint64_t.
void append_serial(std::string& o, uint64_t v, bool hex) {
  if (!hex) {
    num::append_integer(o, v);
    return;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v);
  while (n) o += buf[--n];
}

// Negative residue numbers stay decimal even in hex mode; for example, -5 is written "-5".
void append_resid(std::string& o, int32_t resid, bool hex) {
  if (hex && resid >= 0) append_serial(o, static_cast<uint64_t>(resid), true);
  else num::append_integer(o, static_cast<int64_t>(resid));
}

// Only ASCII letters and digits are written as alt-loc or insertion codes; anything else becomes a
// blank.
bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

}  // namespace

SResult<MoleculeData> read_pdb(const std::string& path, bool ignore_conect, bool non_standard_conect) {
  // The whole text is read once: the core parser takes the atom records and
  // the CRYST1 cell is kept as the structure's box.
  std::string text = VORN_TRY(read_file(path));
  // The CRYST1 scan must run before the text is moved into the parser below.
  std::optional<Box3> box;
  {
    LineSplitter lines(text);
    std::string_view line;
    while (lines.next(line)) {
      // When several CRYST1 records are readable, the last one sets the box.
      if (line.size() > 5 && line.starts_with("CRYST1")) {
        // An unreadable record leaves the cell as it was.
        if (auto b = read_cryst1_box(line)) box = *b;
      }
    }
  }
  // TER positions are kept for rewriting, every model is read, and strict CONECT parsing is on
  // unless non-standard CONECT is requested.
  pg::PdbParseOptions opts;
  opts.read_conect = !ignore_conect;
  opts.conect_strict = !non_standard_conect;
  opts.record_ter = true;
  opts.strict = false;
  opts.first_model_only = false;
  auto parsed = pg::parse_pdb_reader(pg::LineReader::from_text(std::move(text)), opts);
  if (!parsed) return Err(StructureError::from_core(parsed.error()));
  MoleculeData mol;
  mol.atoms.reserve(parsed->atoms.size());
  for (pg::PdbAtom& p : parsed->atoms) {
    AtomRecord a;
    a.name = std::move(p.name);
    a.element = std::move(p.element);
    a.segid = std::move(p.segid);
    // A blank residue name becomes "MOL" and a blank chain becomes 'A'. Blank alt-loc and
    // insertion codes stay unset.
    a.resname = vorn_support::trim(p.resname).empty() ? std::string("MOL") : std::move(p.resname);
    a.chain = p.chain == U' ' ? U'A' : p.chain;
    a.resid = p.resid;
    a.position = {p.x, p.y, p.z};
    a.record_kind = p.is_hetatm ? RecordKind::Hetatm : RecordKind::Atom;
    AtomExtras ex;
    if (p.altloc != U' ') ex.alt_loc = p.altloc;
    if (p.insertion_code != U' ') ex.insertion_code = p.insertion_code;
    ex.occupancy = p.occupancy;
    ex.temp_factor = p.b_factor;
    const std::string_view fc = vorn_support::trim(p.charge);
    if (!fc.empty()) ex.formal_charge = std::string(fc);
    a.extras = std::move(ex);
    mol.atoms.push_back(std::move(a));
  }
  // Bonds and TER indices are taken exactly as the parser returns them.
  mol.bonds = std::move(parsed->bonds);
  mol.ter_after = std::move(parsed->ter_indices);
  mol.box_matrix = box;
  return mol;
}

namespace {

// Refuses output the fixed columns cannot hold. In decimal mode: more than 99999 atoms, or a
// residue id outside -999..9999, which is 4 columns. Strict mode adds name, element, segid and
// charge length limits. Every mode checks the scaled coordinates.
SStatus check_columns(const PackOutput& out, float scale, bool hex, bool strict) {
  using vorn_support::trim;
  const auto bad = [](std::string s) { return Err(StructureError::InvalidStructure(std::move(s))); };
  // Strict PDB and hexadecimal indices cannot be combined.
  if (strict && hex)
    return bad("pdb-strict does not support hexadecimal atom or residue indices; use mmcif for larger systems");
  // Hex mode skips this limit, because base 16 fits up to FFFFF in the same five columns.
  if (!hex && out.atoms.size() > 99999) return bad("pdb atom count exceeds fixed-column width; use mmcif");
  static const char* const kAxis[3] = {"x", "y", "z"};
  for (const AtomRecord& a : out.atoms) {
    if (!hex) {
      if (a.resid < -999 || a.resid > 9999)
        return bad("pdb residue id '" + std::to_string(a.resid) + "' exceeds fixed-column width; use mmcif");
      if (strict) {
        if (trim(a.resname).size() > 3)
          return bad("pdb-strict residue name '" + std::string(trim(a.resname)) +
                     "' exceeds 3 characters; preserve residue templates or use mmcif");
        if (trim(a.name).size() > 4)
          return bad("pdb-strict atom name '" + std::string(trim(a.name)) + "' exceeds 4 characters; use mmcif");
        if (trim(a.element).size() > 2)
          return bad("pdb-strict element '" + std::string(trim(a.element)) + "' exceeds 2 characters; use mmcif");
        if (trim(a.segid).size() > 4)
          return bad("pdb-strict segid '" + std::string(trim(a.segid)) + "' exceeds 4 characters; use mmcif");
        if (a.extras && a.extras->formal_charge && trim(*a.extras->formal_charge).size() > 2)
          return bad("pdb-strict formal charge exceeds 2 characters; use mmcif");
        for (int k = 0; k < 3; ++k) {
          const float v = a.position[k];
          if (v < -999.999f || v > 9999.999f)
            return bad(std::string("pdb-strict ") + kAxis[k] + " coordinate '" + num::display(v) +
                       "' exceeds fixed-column width; use mmcif");
        }
      }
    }
    // Whatever the mode, a written coordinate must fit its eight columns:
    // a wider one would shift the record and corrupt the file.
    for (int k = 0; k < 3; ++k) {
      const float v = a.position[k] * scale;
      // The negated range test also rejects NaN. For example, scale 10 on x = 1200 gives 12000 and
      // is refused.
      if (!(v >= -999.999f && v <= 9999.999f))
        return bad(std::string("pdb ") + kAxis[k] + " coordinate '" + num::display(v) +
                   "' exceeds fixed-column width; use mmcif");
    }
  }
  return {};
}

// Writes at most two characters in the 2-column element field: an ASCII first letter is
// upper-cased and an ASCII second letter lower-cased. For example, " cl " gives "Cl", "FE" gives
// "Fe", and "C" is padded to " C".
void append_element(std::string& o, std::string_view el) {
  el = vorn_support::trim(el);
  std::string e;
  for (size_t i = 0; i < el.size() && e.size() < 2; ++i) {
    // Characters, not bytes: copy a whole UTF-8 sequence.
    size_t len = 1;
    const auto c = static_cast<unsigned char>(el[i]);
    // The sequence length comes from the UTF-8 lead byte; any other byte is taken alone.
    if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
    std::string ch(el.substr(i, len));
    if (len == 1) {
      char x = ch[0];
      if (e.empty() && x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (!e.empty() && x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      ch[0] = x;
    }
    e += ch;
    if (pad::char_count(e) == 2) break;
    i += len - 1;
  }
  pad::append_right(o, e, 2);
}

// The chain, blank becoming 'A', then the residue number padded to 4 columns. Atom and TER records
// share this routine.
void append_residue_tail(std::string& o, const AtomRecord& a, bool hex, std::string& f) {
  model::append_utf8(o, a.chain == U' ' ? U'A' : a.chain);
  f.clear();
  append_resid(f, a.resid, hex);
  pad::append_right(o, f, 4);
}

}  // namespace

// Each serial, the atom's own and its partners', takes 5 columns.
SStatus write_conect_line(TextWriter& out, uint64_t serial, std::span<const uint64_t> bonded, bool hex) {
  std::string& o = out.buf();
  std::string f;
  o += "CONECT";
  append_serial(f, serial, hex);
  pad::append_right(o, f, 5);
  for (uint64_t s : bonded) {
    f.clear();
    append_serial(f, s, hex);
    pad::append_right(o, f, 5);
  }
  o += '\n';
  return out.flush_if_full();
}

SStatus write_pdb(const PackOutput& output, const std::string& path, bool add_box_sides, bool write_conect,
                  float scale, float fix, bool hex, bool strict) {
  VORN_TRY(check_columns(output, scale, hex, strict));
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  append_note_remarks(o, output);
  // CRYST1 is written only when writes_cell allows it. The box rows include the side fix and are
  // scaled like the coordinates.
  if (writes_cell(output, add_box_sides)) append_cryst1_record(o, cell_params(output_box_rows(output, fix), scale));
  std::string f;
  size_t ter_pos = 0;
  const size_t n_ter = output.ter_after.size();
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    o += a.record_kind == RecordKind::Hetatm ? "HETATM" : "ATOM  ";
    f.clear();
    append_serial(f, i + 1, hex);
    pad::append_right(o, f, 5);
    o += ' ';
    // The trimmed atom name is cut to 4 characters; the residue name below is cut to 3 without
    // trimming.
    pad::append_right(o, pad::first_chars(vorn_support::trim(a.name), 4), 4);
    const AtomExtras* ex = a.extras ? &*a.extras : nullptr;
    if (ex && ex->alt_loc && is_ascii_alnum(*ex->alt_loc)) model::append_utf8(o, *ex->alt_loc);
    else o += ' ';
    pad::append_right(o, pad::first_chars(a.resname, 3), 3);
    o += ' ';
    append_residue_tail(o, a, hex, f);
    if (ex && ex->insertion_code && is_ascii_alnum(*ex->insertion_code)) model::append_utf8(o, *ex->insertion_code);
    else o += ' ';
    o += "   ";
    // Coordinates use 3 decimals in 8 columns. Occupancy defaults to 1.00 and B-factor to 0.00,
    // each in 6 columns.
    for (int k = 0; k < 3; ++k) append_fixed_right(o, a.position[k] * scale, 3, 8);
    append_fixed_right(o, ex && ex->occupancy ? *ex->occupancy : 1.0f, 2, 6);
    append_fixed_right(o, ex && ex->temp_factor ? *ex->temp_factor : 0.0f, 2, 6);
    o += "      ";
    // Segid is trimmed, cut to 4 and left-aligned, followed by the element and a 2-column formal
    // charge.
    pad::append_left(o, pad::first_chars(vorn_support::trim(a.segid), 4), 4);
    append_element(o, a.element);
    std::string_view fc = ex && ex->formal_charge ? vorn_support::trim(*ex->formal_charge) : std::string_view{};
    pad::append_right(o, pad::first_chars(fc, 2), 2);
    o += '\n';
    // Entries below the current index (out of order) are passed over so
    // they cannot hold back the ones after them.
    while (ter_pos < n_ter && output.ter_after[ter_pos] < i) ++ter_pos;
    // Only one TER is written per index: after a match the cursor moves on, and a duplicate entry
    // is passed over on the next atom. For example, ter_after {2} puts a TER after the atom with
    // serial 3 and gives it serial 4.
    if (ter_pos < n_ter && output.ter_after[ter_pos] == i) {
      ++ter_pos;
      o += "TER   ";
      f.clear();
      append_serial(f, i + 2, hex);
      pad::append_right(o, f, 5);
      o += "      ";
      pad::append_right(o, pad::first_chars(a.resname, 3), 3);
      o += ' ';
      append_residue_tail(o, a, hex, f);
      o += '\n';
    }
    VORN_TRY(w.flush_if_full());
  }
  if (write_conect && !output.bonds.empty()) {
    // Each bond is listed from both ends. The ordered map puts CONECT records in ascending atom
    // order, and partners are sorted within each atom.
    std::map<uint64_t, std::vector<uint64_t>> partners;
    for (const auto& [p, q] : output.bonds) {
      partners[p].push_back(q);
      partners[q].push_back(p);
    }
    std::vector<uint64_t> serials;
    for (auto& [atom, list] : partners) {
      std::sort(list.begin(), list.end());
      serials.clear();
      for (uint64_t x : list) serials.push_back(x + 1);
      // At most four partners per line. For example, an atom with six partners gets two lines,
      // holding 4 and 2 partners.
      for (size_t k = 0; k < serials.size(); k += 4) {
        const size_t m = std::min<size_t>(4, serials.size() - k);
        VORN_TRY(write_conect_line(w, atom + 1, std::span<const uint64_t>(serials.data() + k, m), hex));
      }
    }
  }
  // END closes the file whether or not CONECT records were written.
  o += "END\n";
  return w.finish();
}

}  // namespace vorn_structure::io::pdb
