#pragma once
// Field alignment as the system's text formats use it: a value is padded with
// blanks to a minimum width counted in characters (Unicode scalar values of
// UTF-8 text, not bytes); a longer value is written in full, never cut.
//   "{:>5}" -> append_right(out, s, 5)     "{:<5}" -> append_left(out, s, 5)
#include <cstddef>
#include <string>
#include <string_view>

#include "support/src/unicode.hpp"

namespace vorn_support::pad {

namespace unicode = vorn_support::unicode;

// Characters in s; ASCII text (the common case) is counted without decoding.
inline size_t char_count(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return unicode::char_count(s);
  return s.size();
}

// Right-aligned: blanks first.
inline void append_right(std::string& out, std::string_view s, size_t width) {
  const size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

// Left-aligned: blanks after.
inline void append_left(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  const size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
}

// Centred; an odd remainder goes to the right.
inline void append_center(std::string& out, std::string_view s, size_t width) {
  const size_t n = char_count(s);
  const size_t fill = n < width ? width - n : 0;
  out.append(fill / 2, ' ');
  out.append(s);
  out.append(fill - fill / 2, ' ');
}

// The first `max_chars` characters of s (whole characters only).
inline std::string_view first_chars(std::string_view s, size_t max_chars) noexcept {
  if (s.size() <= max_chars) return s;
  for (size_t i = 0; i <= max_chars; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return unicode::take_chars(s, max_chars);
  return s.substr(0, max_chars);
}

}  // namespace vorn_support::pad
