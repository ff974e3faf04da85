#include "vorn-structure/src/io/xyz.hpp"

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::xyz {

namespace num = vorn_support::num;

SResult<MoleculeData> read_xyz(const std::string& path) {
  // The comment line may hold anything; every other line must be UTF-8.
  const std::string data = VORN_TRY(read_file(path));
  LineSplitter lines(data);
  std::string_view line;
  if (!lines.next(line)) return Err(StructureError::Parse("xyz missing atom count"));
  if (!is_valid_utf8(line)) return Err(invalid_utf8_error());
  const auto count = num::parse_u64(vorn_support::trim(line));
  if (!count) return Err(StructureError::Parse("invalid xyz count"));
  (void)lines.next(line);  // comment line, discarded
  MoleculeData mol;
  std::vector<std::string_view> tok;
  static const char* const kAxis[3] = {"bad xyz x", "bad xyz y", "bad xyz z"};
  // The first frame: as many atoms as the count line says (fewer when the
  // file ends first); the frames after it are not read.
  while (mol.atoms.size() < *count && lines.next(line)) {
    if (!is_valid_utf8(line)) return Err(invalid_utf8_error());
    split_tokens(line, tok);
    if (tok.size() < 4) continue;
    mol.atoms.push_back(VORN_TRY(name_xyz_atom(tok, 0, kAxis)));
  }
  if (mol.atoms.empty()) return Err(StructureError::Parse("no atoms found in xyz"));
  return mol;
}

SStatus write_xyz(const PackOutput& output, const std::string& path, float scale) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  num::append_integer(o, static_cast<uint64_t>(output.atoms.size()));
  o += '\n';
  o += titled("vorn_pack", output);
  o += '\n';
  for (const AtomRecord& a : output.atoms) {
    o += a.element;
    for (int k = 0; k < 3; ++k) {
      o += ' ';
      num::append_fixed(o, a.position[k] * scale, 6);
    }
    o += '\n';
    VORN_TRY(w.flush_if_full());
  }
  return w.finish();
}

}  // namespace vorn_structure::io::xyz
