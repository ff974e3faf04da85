/*
 * Reads and writes PQR files, which are PDB-like atom lines that carry a charge and a radius per
 * atom. `read_pqr` walks the lines of a UTF-8 file. A CRYST1 line sets the box, a TER line marks
 * the last atom read so far as a chain end, and each ATOM or HETATM line is split into whitespace
 * tokens by `parse_atom_line`. `write_pqr` emits the note as remarks, an optional CRYST1,
 * fixed-width atom lines, a TER line after each atom listed in `ter_after`, and a closing END. It
 * flushes its buffer as the buffer grows.
 */
#include "vorn-structure/src/io/pqr.hpp"

#include <algorithm>
#include <cctype>

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/cryst1.hpp"
#include "vorn-structure/src/io/text_file.hpp"
#include "zodi-core/src/elements.hpp"

namespace vorn_structure::io::pqr {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

// Expects "record serial name resname [chain] resid x y z charge radius": 10 tokens without a
// chain, 11 with one. `tok` is a buffer the caller reuses between lines.
SResult<AtomRecord> parse_atom_line(std::string_view line, std::vector<std::string_view>& tok) {
  split_tokens(line, tok);
  if (tok.size() < 10) return Err(StructureError::Parse("invalid pqr atom line: " + std::string(line)));
  if (tok.size() > 11) return Err(StructureError::Parse("unsupported pqr atom layout: " + std::string(line)));
  // The serial must parse, but its value is not kept: atoms take their order from the file.
  if (!num::parse_i32(tok[1])) return Err(StructureError::Parse("invalid pqr serial '" + std::string(tok[1]) + "'"));
  AtomRecord a;
  if (tok[0] == "ATOM") a.record_kind = RecordKind::Atom;
  else if (tok[0] == "HETATM") a.record_kind = RecordKind::Hetatm;
  else return Err(StructureError::Parse("unsupported pqr record type: " + std::string(tok[0])));
  a.name = std::string(tok[2]);
  a.resname = std::string(tok[3]);
  size_t k = 4;
  // Only the 11-token layout has a chain token at index 4. `k` then moves on, so the residue
  // number is at index 4 or 5.
  if (tok.size() == 11) a.chain = first_char(tok[k++]);
  // PDB2PQR writes an insertion code right after the number ("36A").
  std::string_view number = tok[k];
  std::optional<char32_t> insertion;
  // Given "36A", the insertion code becomes 'A' and the number becomes "36". A lone letter such as
  // "A" is too short to split, so it fails as a residue id.
  if (number.size() > 1 && std::isalpha(static_cast<unsigned char>(number.back()))) {
    insertion = static_cast<char32_t>(number.back());
    number.remove_suffix(1);
  }
  auto resid = num::parse_i32(number);
  // The error message quotes the whole token, suffix included, not the trimmed number.
  if (!resid) return Err(StructureError::Parse("invalid pqr residue id '" + std::string(tok[k]) + "'"));
  a.resid = *resid;
  ++k;
  // The five values after the residue number are parsed in this order, and an error names the
  // column that failed.
  static const char* const kCols[5] = {"x", "y", "z", "charge", "radius"};
  float v[5];
  for (int c = 0; c < 5; ++c, ++k) {
    auto x = num::parse_f32(tok[k]);
    if (!x) return Err(StructureError::Parse(std::string("invalid pqr ") + kCols[c] + " '" + std::string(tok[k]) + "'"));
    v[c] = *x;
  }
  a.position = {v[0], v[1], v[2]};
  a.charge = v[3];
  // Extras are always attached, so a radius of 0 read from the file is kept as a value rather than
  // left absent.
  a.extras = AtomExtras{};
  a.extras->radius = v[4];
  a.extras->insertion_code = insertion;
  // When no element can be inferred from the atom and residue names, the element is set to "X".
  a.element = zodi_core::elements::infer_element_from_atom_name(a.name, a.resname).value_or("X");
  return a;
}

}  // namespace

SResult<MoleculeData> read_pqr(const std::string& path) {
  const std::string text = VORN_TRY(read_text_file(path));
  MoleculeData mol;
  std::vector<std::string_view> tok;
  LineSplitter lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.size() > 5 && line.starts_with("CRYST1")) {
      // Each CRYST1 line replaces the box, so the last one in the file wins.
      mol.box_matrix = VORN_TRY(read_cryst1_box(line));
      continue;
    }
    // A line shorter than 3 bytes cannot start with TER, ATOM or HETATM.
    if (line.size() < 3) continue;
    if (line.starts_with("TER")) {
      // A TER line that comes before any atom is dropped.
      if (!mol.atoms.empty()) mol.ter_after.push_back(mol.atoms.size() - 1);
      continue;
    }
    // The first bad atom line aborts the whole read.
    if (line.starts_with("ATOM") || line.starts_with("HETATM")) mol.atoms.push_back(VORN_TRY(parse_atom_line(line, tok)));
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in pqr"));
  // Consecutive TER lines record the same index twice: two TER lines after atom 4 give [4, 4],
  // which becomes [4].
  std::sort(mol.ter_after.begin(), mol.ter_after.end());
  mol.ter_after.erase(std::unique(mol.ter_after.begin(), mol.ter_after.end()), mol.ter_after.end());
  return mol;
}

namespace {

// Residue name, chain and residue number as the atom and TER lines write them.
void append_residue(std::string& o, const AtomRecord& a, std::string& f) {
  // The trimmed residue name is cut to 4 characters and padded to a width of 4.
  pad::append_right(o, pad::first_chars(vorn_support::trim(a.resname), 4), 4);
  // The chain stands in its own column, apart from the residue name, so a
  // four-character residue name never fuses with it.
  o += ' ';
  // A blank chain is written as 'A'.
  model::append_utf8(o, a.chain == U' ' ? U'A' : a.chain);
  f.clear();
  // The id is taken modulo 10000 so a non-negative id fits 4 columns: 12345 is written as 2345.
  // `f` is a scratch buffer the caller shares.
  num::append_integer(f, static_cast<int64_t>(a.resid % 10000));
  pad::append_right(o, f, 4);
}

}  // namespace

SStatus write_pqr(const PackOutput& output, const std::string& path, bool add_box_sides, float scale, float fix) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  append_note_remarks(o, output);
  // The cell comes from the box rows with the side fix applied, scaled by `scale`.
  if (writes_cell(output, add_box_sides)) append_cryst1_record(o, cell_params(output_box_rows(output, fix), scale));
  std::string f;
  // `ter_pos` walks `ter_after` in step with the atoms, so the list must be ascending and free of
  // duplicates, as `read_pqr` leaves it. An entry out of order blocks every entry after it.
  size_t ter_pos = 0;
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    pad::append_left(o, model::record_kind_text(a.record_kind), 6);
    f.clear();
    // The serial is the 1-based index wrapped at 100000 to fit 5 columns: atom index 99999 gets
    // serial 0.
    num::append_integer(f, static_cast<uint64_t>((i + 1) % 100000));
    pad::append_right(o, f, 5);
    o += ' ';
    pad::append_left(o, pad::first_chars(vorn_support::trim(a.name), 4), 4);
    append_residue(o, a, f);
    for (int k = 0; k < 3; ++k) {
      o += ' ';
      // Only the coordinates are scaled. Charge and radius are written as they are.
      append_fixed_right(o, a.position[k] * scale, 3, 8);
    }
    o += ' ';
    append_fixed_right(o, a.charge, 2, 6);
    o += ' ';
    // Atoms without a radius are written with 0.00.
    const float radius = a.extras && a.extras->radius ? *a.extras->radius : 0.0f;
    append_fixed_right(o, radius, 2, 6);
    o += '\n';
    if (ter_pos < output.ter_after.size() && output.ter_after[ter_pos] == i) {
      ++ter_pos;
      o += "TER   ";
      f.clear();
      // The TER serial is i + 2, the number right after the serial of the atom it follows.
      num::append_integer(f, static_cast<uint64_t>((i + 2) % 100000));
      pad::append_right(o, f, 5);
      o += "      ";
      // A TER line repeats the residue fields of the atom it closes.
      append_residue(o, a, f);
      o += '\n';
    }
    // The buffer is written out once it holds 64 KiB, so memory use stays bounded however many
    // atoms there are.
    VORN_TRY(w.flush_if_full());
  }
  o += "END\n";
  return w.finish();
}

}  // namespace vorn_structure::io::pqr
