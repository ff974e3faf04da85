/*
 * Reads and writes CHARMM coordinate files. read_crd skips '*' title lines and every line before
 * the first one whose first token is an unsigned integer (the count). It then takes each line of
 * seven or more tokens as an atom. write_crd always writes the extended layout, with text fields
 * cut to 8 bytes by trim_len.
 */
#include "vorn-structure/src/io/crd.hpp"

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/text_file.hpp"
#include "zodi-core/src/elements.hpp"

namespace vorn_structure::io::crd {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

std::string trim_len(std::string_view text) {
  std::string_view t = vorn_support::trim(text);
  if (t.size() > 8) {
    size_t cut = 8;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t = t.substr(0, cut);
  }
  return std::string(t);
}

SResult<MoleculeData> read_crd(const std::string& path) {
  const std::string text = VORN_TRY(read_text_file(path));
  MoleculeData mol;
  bool seen_count = false;
  std::vector<std::string_view> tok;
  LineSplitter lines(text);
  std::string_view raw;
  static const char* const kAxis[3] = {"bad crd x", "bad crd y", "bad crd z"};
  while (lines.next(raw)) {
    const std::string_view line = vorn_support::trim(raw);
    if (line.empty() || line.front() == '*') continue;
    split_tokens(line, tok);
    if (!seen_count) {
      if (num::parse_u64(tok[0])) seen_count = true;
      continue;
    }
    // Lines with fewer than seven tokens are skipped, not rejected; the atom number in tok[0] is
    // not used.
    if (tok.size() < 7) continue;
    AtomRecord a;
    a.resid = num::parse_i32(tok[1]).value_or(1);
    a.resname = std::string(tok[2]);
    a.name = std::string(tok[3]);
    for (int k = 0; k < 3; ++k) {
      auto v = num::parse_f32(tok[4 + k]);
      if (!v) return Err(StructureError::Parse(kAxis[k]));
      a.position[k] = *v;
    }
    if (tok.size() >= 8) a.segid = std::string(tok[7]);
    // The last token is taken as the charge, and the charge is 0 when that token is not a number.
    a.charge = num::parse_f32(tok.back()).value_or(0.0f);
    a.element = zodi_core::elements::infer_element_from_atom_name(a.name, a.resname).value_or("X");
    mol.atoms.push_back(std::move(a));
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in crd"));
  return mol;
}

SStatus write_crd(const PackOutput& output, const std::string& path, float scale) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += titled("* TITLE vorn-pack", output);
  o += "\n* Packmol-style CHARMM CRD export\n*\n";
  std::string f;
  num::append_integer(f, static_cast<uint64_t>(output.atoms.size()));
  pad::append_right(o, f, 10);
  // The count is right-aligned in 10 columns, then EXT marks the extended layout.
  o += " EXT\n";
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    f.clear();
    num::append_integer(f, static_cast<uint64_t>(i + 1));
    pad::append_right(o, f, 10);
    f.clear();
    num::append_integer(f, static_cast<int64_t>(a.resid));
    pad::append_right(o, f, 10);
    const std::string resname = trim_len(a.resname);
    o += "  ";
    pad::append_left(o, resname, 8);
    o += "  ";
    pad::append_left(o, trim_len(a.name), 8);
    for (int k = 0; k < 3; ++k) append_fixed_right(o, a.position[k] * scale, 10, 20);
    o += "  ";
    // An atom with an empty segment id gets its residue name in that column.
    pad::append_left(o, a.segid.empty() ? resname : trim_len(a.segid), 8);
    o += "  ";
    // f still holds the residue number text, so this column repeats the residue number.
    pad::append_left(o, trim_len(f), 8);
    append_fixed_right(o, a.charge, 10, 20);
    o += '\n';
    // A failed flush returns its error before any more atoms are formatted.
    VORN_TRY(w.flush_if_full());
  }
  return w.finish();
}

}  // namespace vorn_structure::io::crd
