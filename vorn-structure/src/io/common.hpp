#pragma once
// Helpers shared by the structure format readers and writers.
#include <string>
#include <string_view>
#include <vector>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "support/src/unicode.hpp"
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
bool off_diagonal_small(const Box3& b, float tol = 1e-8f);

// Right-aligned fixed-point number "{:>w.p}", formatted in place.
inline void append_fixed_right(std::string& out, double v, int precision, size_t width) {
  const size_t start = out.size();
  vorn_support::num::append_fixed(out, v, precision);
  const size_t len = out.size() - start;  // ASCII only
  if (len < width) out.insert(start, width - len, ' ');
}

}  // namespace vorn_structure::io
