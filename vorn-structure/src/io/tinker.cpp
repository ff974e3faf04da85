/*
 * Reads Tinker XYZ files. The first token of the header is the atom count, and an optional
 * six-number cell line may follow. Each atom line goes to `name_xyz_atom` starting from token 1,
 * which skips the serial. Lines are checked for UTF-8 one by one, and reading stops once the count
 * is reached.
 */
#include "vorn-structure/src/io/tinker.hpp"

#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/cryst1.hpp"
#include "zodi-core/src/pdb_gro.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::tinker {

namespace num = vorn_support::num;

SResult<MoleculeData> read_tinker_xyz(const std::string& path) {
  const std::string data = VORN_TRY(read_file(path));
  LineSplitter lines(data);
  std::string_view line;
  if (!lines.next(line)) return Err(StructureError::Parse("tinker xyz missing header"));
  // UTF-8 is checked per line, so bytes after the last line that is read are never checked.
  if (!is_valid_utf8(line)) return Err(invalid_utf8_error());
  std::vector<std::string_view> tok;
  split_tokens(line, tok);
  if (tok.empty()) return Err(StructureError::Parse("tinker xyz missing atom count"));
  // Only the first header token is read; the rest of the header line is ignored.
  auto count = num::parse_u64(tok[0]);
  if (!count) return Err(StructureError::Parse("invalid tinker xyz count"));
  const uint64_t n = *count;
  MoleculeData mol;
  static const char* const kAxis[3] = {"bad tinker x", "bad tinker y", "bad tinker z"};
  bool first = true;
  // A count of 0 never enters the loop and returns a molecule with no atoms.
  while (mol.atoms.size() < n && lines.next(line)) {
    if (!is_valid_utf8(line)) return Err(invalid_utf8_error());
    split_tokens(line, tok);
    // Periodic files carry the cell (a, b, c, alpha, beta, gamma) on the
    // line after the header; an atom line names its atom.
    if (first && tok.size() == 6) {
      // Only the first line after the header is tried as a cell, and only if all six tokens parse,
      // as in "10 10 10 90 90 90". Otherwise the line falls through to be read as an atom.
      double v[6];
      bool cell_line = true;
      for (size_t k = 0; k < 6 && cell_line; ++k) {
        auto x = num::parse_f32(tok[k]);
        cell_line = x.ok();
        if (cell_line) v[k] = *x;
      }
      if (cell_line) {
        first = false;
        auto cell = zodi_core::pdb_gro::cell_from_lengths_angles(v[0], v[1], v[2], v[3], v[4], v[5]);
        // When the lengths and angles give no cell, or the call fails, the box is left unset
        // without an error.
        if (cell.ok() && *cell) mol.box_matrix = box_rows(**cell);
        continue;
      }
    }
    first = false;
    // Lines with fewer than 5 tokens are skipped and do not count toward `n`.
    if (tok.size() < 5) continue;
    mol.atoms.push_back(VORN_TRY(name_xyz_atom(tok, 1, kAxis)));
  }
  // The count is not met only when the file runs out of lines first.
  if (mol.atoms.size() != n)
    return Err(StructureError::Parse("tinker xyz expected " + std::to_string(n) + " atoms, found " +
                                     std::to_string(mol.atoms.size())));
  return mol;
}

}  // namespace vorn_structure::io::tinker
