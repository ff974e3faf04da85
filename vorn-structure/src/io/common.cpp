/*
 * Formatting and parsing helpers shared by the structure readers and writers. The note helpers
 * flatten the output's note to one line; titled puts that line on a title, and append_note_remarks
 * wraps it into REMARK lines. The box helpers build 3x3 rows from either box_matrix or
 * box_lengths. scaled_output_box and output_box_rows differ in whether a rectangular matrix gets
 * the fix and whether entries are scaled. split_tokens and first_char decode UTF-8 and fall back
 * one byte at a time on invalid input.
 */
#include "vorn-structure/src/io/common.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/text.hpp"

namespace vorn_structure::io {

std::string note_line(const PackOutput& out) {
  std::string s = out.note;
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

std::string titled(std::string_view title, const PackOutput& out) {
  std::string t(title);
  if (!out.note.empty()) t += ": " + note_line(out);
  return t;
}

void append_note_remarks(std::string& o, const PackOutput& out) {
  if (out.note.empty()) return;
  constexpr std::string_view kHead = "REMARK     ";
  // 80 columns minus the 11 of the head leaves 69 bytes of note text per line.
  constexpr size_t kRoom = 80 - kHead.size();
  const std::string text = note_line(out);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    size_t end = std::min(text.size(), i + kRoom);
    if (end < text.size()) {
      // Break at the last blank that fits; a word longer than a line is cut
      // between two characters.
      const size_t blank = text.rfind(' ', end);
      // rfind from end also finds a blank sitting exactly at end, the byte just past a full line;
      // blank > i rejects a break that would give an empty line.
      if (blank != std::string::npos && blank > i) {
        end = blank;
      } else {
        while (end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      }
    }
    o += kHead;
    o.append(text, i, end - i);
    o += '\n';
    i = end;
  }
}

char32_t first_char(std::string_view s) {
  char32_t c = vorn_support::unicode::kReplacement;
  // decode_at returns 0 for an invalid sequence, and an empty text also gives U+FFFD.
  if (!s.empty() && vorn_support::unicode::decode_at(s, 0, c) == 0) c = vorn_support::unicode::kReplacement;
  return c;
}

void split_tokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    char32_t c;
    size_t n = vorn_support::unicode::decode_at(line, i, c);
    // An undecodable byte counts as part of a token and is stepped over as a single byte.
    const bool ws = n != 0 && vorn_support::is_unicode_whitespace(c);
    if (n == 0) n = 1;
    if (ws && in_token) {
      out.push_back(line.substr(start, i - start));
      in_token = false;
    } else if (!ws && !in_token) {
      start = i;
      in_token = true;
    }
    i += n;
  }
  if (in_token) out.push_back(line.substr(start));
}

bool off_diagonal_small(const Box3& b, float tol) {
  return std::fabs(b[0][1]) <= tol && std::fabs(b[0][2]) <= tol && std::fabs(b[1][0]) <= tol &&
         std::fabs(b[1][2]) <= tol && std::fabs(b[2][0]) <= tol && std::fabs(b[2][1]) <= tol;
}

Box3 scaled_output_box(const PackOutput& out, float scale, float fix) {
  Box3 b{};
  if (out.box_matrix) {
    b = *out.box_matrix;
    // A near-diagonal matrix is rebuilt from its diagonal alone plus fix; a skewed matrix is kept
    // as given, without the fix.
    if (off_diagonal_small(b)) {
      const float ax = b[0][0], by = b[1][1], cz = b[2][2];
      b = Box3{};
      b[0][0] = ax + fix;
      b[1][1] = by + fix;
      b[2][2] = cz + fix;
    }
  } else {
    // For example, lengths 30, 30 and 30 with fix 1 and scale 0.1 give a diagonal of 3.1 each.
    b[0][0] = out.box_lengths[0] + fix;
    b[1][1] = out.box_lengths[1] + fix;
    b[2][2] = out.box_lengths[2] + fix;
  }
  for (auto& row : b)
    for (float& v : row) v *= scale;
  return b;
}

SResult<AtomRecord> name_xyz_atom(const std::vector<std::string_view>& tok, size_t at,
                                  const char* const (&axis_errors)[3]) {
  AtomRecord a;
  a.name = std::string(tok[at]);
  a.element = a.name;
  a.resname = "MOL";
  a.resid = 1;
  for (size_t k = 0; k < 3; ++k) {
    auto v = vorn_support::num::parse_f32(tok[at + 1 + k]);
    if (!v) return Err(StructureError::Parse(axis_errors[k]));
    a.position[k] = *v;
  }
  return a;
}

bool writes_cell(const PackOutput& out, bool add_box_sides) {
  return add_box_sides && (out.box_matrix || (out.box_lengths[0] > 0.0f && out.box_lengths[1] > 0.0f &&
                                              out.box_lengths[2] > 0.0f));
}

Box3 output_box_rows(const PackOutput& out, float fix) {
  // Unlike scaled_output_box, a matrix is returned unchanged, with no fix even when it is
  // rectangular.
  if (out.box_matrix) return *out.box_matrix;
  Box3 rows{};
  rows[0][0] = out.box_lengths[0] + fix;
  rows[1][1] = out.box_lengths[1] + fix;
  rows[2][2] = out.box_lengths[2] + fix;
  return rows;
}

}  // namespace vorn_structure::io
