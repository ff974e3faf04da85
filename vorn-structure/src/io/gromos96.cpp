/*
 * Reads and writes GROMOS96 coordinate files. The reader walks the text line by line, with Block
 * tracking which keyword section is open. POSITION and POSITIONRED lines become atoms and BOX
 * lines the box, while lines of the other listed sections are skipped. Coordinates and box values
 * are converted from nanometres to Angstrom. The writer emits TITLE and POSITION, then a BOX
 * section through write_box_section and scaled_output_box.
 */
#include "vorn-structure/src/io/gromos96.hpp"

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "zodi-core/src/elements.hpp"

namespace vorn_structure::io::gromos96 {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

// The section whose data lines are being read; None means lines are ignored until the next
// recognised keyword.
enum class Block { None, Position, PositionRed, Box };

// Parses one coordinate and converts nm to Angstrom; axis only names the field in the error
// message.
SResult<float> coord(std::string_view tok, const char* axis) {
  auto v = num::parse_f32(tok);
  if (!v) return Err(StructureError::Parse(std::string("bad gromos96 ") + axis));
  return *v * 10.0f;
}

}  // namespace

SResult<MoleculeData> read_gromos96(const std::string& path) {
  const std::string text = VORN_TRY(read_text_file(path));
  MoleculeData mol;
  Block block = Block::None;
  std::vector<std::string_view> tok;
  LineSplitter lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = vorn_support::trim(raw);
    if (line.empty()) continue;
    if (line == "POSITION") { block = Block::Position; continue; }
    if (line == "POSITIONRED") { block = Block::PositionRed; continue; }
    if (line == "BOX") { block = Block::Box; continue; }
    // These keywords close the current data section, so their contents are never read as atoms or
    // box values.
    if (line == "TITLE" || line == "END" || line == "TIMESTEP" || line == "VELOCITY" || line == "VELOCITYRED") {
      block = Block::None;
      continue;
    }
    if (block == Block::None) continue;
    split_tokens(line, tok);
    if (block == Block::Position) {
      // The columns are residue number, residue name, atom name, atom number (not used), then x, y
      // and z.
      if (tok.size() < 7) return Err(StructureError::Parse("invalid gromos96 POSITION line: " + std::string(line)));
      auto resid = num::parse_i32(tok[0]);
      if (!resid) return Err(StructureError::Parse("bad gromos96 residue id"));
      AtomRecord a;
      a.resid = *resid;
      a.resname = std::string(tok[1]);
      a.name = std::string(tok[2]);
      a.position[0] = VORN_TRY(coord(tok[4], "x"));
      a.position[1] = VORN_TRY(coord(tok[5], "y"));
      a.position[2] = VORN_TRY(coord(tok[6], "z"));
      a.element = zodi_core::elements::infer_element_from_atom_name(a.name, a.resname).value_or("X");
      mol.atoms.push_back(std::move(a));
    } else if (block == Block::PositionRed) {
      if (tok.size() < 3) return Err(StructureError::Parse("invalid gromos96 POSITIONRED line: " + std::string(line)));
      AtomRecord a;
      a.position[0] = VORN_TRY(coord(tok[0], "x"));
      a.position[1] = VORN_TRY(coord(tok[1], "y"));
      a.position[2] = VORN_TRY(coord(tok[2], "z"));
      // Names run X1, X2 and so on, counted over every atom read so far, so they continue after
      // any POSITION atoms.
      a.name = "X" + std::to_string(mol.atoms.size() + 1);
      a.element = "X";
      a.resname = "MOL";
      a.resid = 1;
      mol.atoms.push_back(std::move(a));
    } else {
      float vals[9];
      size_t n = 0;
      // Every token is parsed but only the first nine are kept; n still counts all of them, so the
      // check below rejects extra values.
      for (auto t : tok) {
        auto v = num::parse_f32(t);
        if (!v) return Err(StructureError::Parse("bad gromos96 box value"));
        if (n < 9) vals[n] = *v * 10.0f;
        ++n;
      }
      // Each BOX line must carry all 3 or 9 values on its own, and a later BOX line replaces the
      // box from an earlier one.
      if (n != 3 && n != 9) return Err(StructureError::Parse("gromos96 BOX section must have 3 or 9 values"));
      Box3 b{};
      b[0][0] = vals[0];
      b[1][1] = vals[1];
      b[2][2] = vals[2];
      if (n == 9) {
        b[0][1] = vals[3];
        b[0][2] = vals[4];
        b[1][0] = vals[5];
        b[1][2] = vals[6];
        b[2][0] = vals[7];
        b[2][1] = vals[8];
      }
      mol.box_matrix = b;
    }
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in gromos96"));
  return mol;
}

SStatus write_box_section(TextWriter& w, const PackOutput& output, float scale, float fix) {
  const Box3 b = scaled_output_box(output, scale, fix);
  std::string& o = w.buf();
  o += "BOX\n";
  append_fixed_right(o, b[0][0], 9, 15);
  append_fixed_right(o, b[1][1], 9, 15);
  append_fixed_right(o, b[2][2], 9, 15);
  // The six off-diagonal entries are written only for a skewed box, in the order the reader maps
  // back into b.
  if (!off_diagonal_small(b)) {
    for (float v : {b[0][1], b[0][2], b[1][0], b[1][2], b[2][0], b[2][1]}) append_fixed_right(o, v, 9, 15);
  }
  o += "\nEND\n";
  return w.flush_if_full();
}

SStatus write_gromos96(const PackOutput& output, const std::string& path, float scale, float fix) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += "TITLE\n";
  o += titled("vorn_pack", output);
  o += "\nEND\nPOSITION\n";
  std::string field;
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    // Residue numbers wrap into five digits as in the GRO writer, so -1 becomes 99999.
    const int64_t resid = ((static_cast<int64_t>(a.resid) % 100000) + 100000) % 100000;
    field.clear();
    num::append_integer(field, resid);
    pad::append_right(o, field, 5);
    o += ' ';
    // Names are trimmed and cut to their first 5 characters so every field keeps its columns.
    pad::append_left(o, pad::first_chars(vorn_support::trim(a.resname), 5), 5);
    o += ' ';
    pad::append_left(o, pad::first_chars(vorn_support::trim(a.name), 5), 5);
    field.clear();
    // The atom number wraps at 10000000 to fit its 7-column field.
    num::append_integer(field, static_cast<uint64_t>((i + 1) % 10000000));
    pad::append_right(o, field, 7);
    for (int k = 0; k < 3; ++k) append_fixed_right(o, a.position[k] * scale, 9, 15);
    o += '\n';
    VORN_TRY(w.flush_if_full());
  }
  o += "END\n";
  VORN_TRY(write_box_section(w, output, scale, fix));
  return w.finish();
}

}  // namespace vorn_structure::io::gromos96
