#pragma once
// Helpers shared by the structure format readers and writers.
#include <string>
#include <string_view>
#include <vector>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "support/src/unicode.hpp"
#include "vorn-structure/src/error.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_structure::io {

using vorn_support::unicode::is_valid_utf8;

// The first character of a non-empty text (U+FFFD for an invalid byte).
char32_t first_char(std::string_view s);

// White-space tokens of a line (Unicode White_Space separates), into a
// reused vector.
void split_tokens(std::string_view line, std::vector<std::string_view>& out);

// The box written by the GRO and GROMOS96 writers: the rows of `box_matrix`
// when present (rectangular when every off-diagonal entry is within 1e-8 of
// zero, the fix then added to the diagonal), else the diagonal box_lengths +
// fix; every entry times scale.
Box3 scaled_output_box(const PackOutput& out, float scale, float box_sides_fix);
// The box the PDB and PQR writers put in CRYST1 (unscaled): the rows of
// `box_matrix` as given, else the diagonal box_lengths + box_sides_fix.
Box3 output_box_rows(const PackOutput& out, float box_sides_fix);
// Whether a writer with a cell record (CRYST1 in PDB and PQR, _cell in mmCIF)
// writes it: when box sides are asked for (Packmol's add_box_sides, which its
// pbc implies) and the output has a box (a matrix, or three positive
// lengths). Without them the box is only the packing region, not a periodic
// cell, and peers take any cell they read as periodic.
bool writes_cell(const PackOutput& out, bool add_box_sides);
bool off_diagonal_small(const Box3& b, float tol = 1e-8f);

// The output's note on one line: its line breaks and tabs made blanks.
std::string note_line(const PackOutput& out);
// The title line of a writer (without its line end): `title`, then ": " and
// the output's note on one line, when it has one.
std::string titled(std::string_view title, const PackOutput& out);
// The output's note as "REMARK" lines of at most 80 columns, broken at
// blanks; nothing when there is no note.
void append_note_remarks(std::string& o, const PackOutput& out);

// An atom of residue 1 "MOL" from a line's tokens: its name (also its element)
// at tok[at], then x, y and z; Parse axis_errors[k] when a coordinate is not
// a number. The caller checks that the tokens are there.
SResult<AtomRecord> name_xyz_atom(const std::vector<std::string_view>& tok, size_t at,
                                  const char* const (&axis_errors)[3]);

// Right-aligned fixed-point number "{:>w.p}", formatted in place.
inline void append_fixed_right(std::string& out, double v, int precision, size_t width) {
  const size_t start = out.size();
  vorn_support::num::append_fixed(out, v, precision);
  const size_t len = out.size() - start;  // ASCII only
  if (len < width) out.insert(start, width - len, ' ');
}

}  // namespace vorn_structure::io
