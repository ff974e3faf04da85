/*
 * Trims UTF-8 text by Unicode white space and provides ASCII-only case helpers. trim_start decodes
 * forward with unicode::decode_at. trim_end steps back to the start of the last code point and
 * decodes from there. trim applies both ends.
 */
#include "support/src/text.hpp"

#include <cstdint>

#include "support/src/unicode.hpp"

namespace vorn_support {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of spaces U+2000 to U+200A is covered by this range test rather than by case
      // labels.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

size_t decode_at(std::string_view s, size_t i, char32_t& out) { return unicode::decode_at(s, i, out); }

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decode_at(s, i, cp);
    // Bytes that fail to decode stop the trim, so invalid bytes are never removed.
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back over continuation bytes to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const size_t n = decode_at(s, start, cp);
    // The decoded length must reach exactly to end. For "a\xE3\x80\x80" (U+3000), start backs up
    // to 1 and the length is 3 = 4 - 1, so end becomes 1. A stray continuation byte fails this
    // check and stops the trim.
    if (n != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string to_ascii_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  // ASCII folding keeps the byte count, so texts of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vorn_support
