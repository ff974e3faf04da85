/*
 * Strict UTF-8 decoding and the text operations built on it. Every path goes through decode:
 * decode_at, step and for_each_unit all call it. On failure, decode reports the length of the
 * maximal invalid subsequence, so each bad run counts as one character and becomes one U+FFFD.
 * Counting, cutting, splitting and lossy conversion walk text with step or for_each_unit. Case
 * mapping first converts to code points, then looks each up by binary search in the sorted tables.
 */
#include "support/src/unicode.hpp"

#include <algorithm>

#include "support/src/text.hpp"
#include "support/src/unicode_tables.hpp"

namespace vorn_support::unicode {

namespace {

// Decodes at s[i]. On success returns the length and sets cp; on failure
// returns 0 and sets bad to the length of the maximal invalid subsequence (>= 1).
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad) noexcept {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) { cp = b0; return 1; }
  size_t n;
  // lo and hi bound only the second byte. E0 needs A0 or more to reject overlong three-byte forms,
  // and ED stops at 9F to exclude surrogates. F0 needs 90 or more to reject overlong four-byte
  // forms, and F4 stops at 8F so nothing exceeds U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; v = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3; v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    else if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4; v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and a lone continuation byte can never lead a sequence, so this single byte
    // is the invalid unit.
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // bad is set to the bytes accepted so far. In "a\xF0\x9F\x98b", the 'b' fails at k = 3, so the
    // three bytes form one invalid unit.
    if (i + k >= s.size()) { bad = k; return 0; }
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) { bad = k; return 0; }
    // Each continuation byte adds its low six bits.
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  return n;
}

// Steps over one character (valid or a maximal invalid subsequence).
size_t step(std::string_view s, size_t i) noexcept {
  char32_t cp;
  size_t bad = 1;
  const size_t n = decode(s, i, cp, bad);
  // The result is always at least 1, so loops that advance by step always make progress.
  return n ? n : bad;
}

// Calls f(pos, len, valid, cp) for every character, an invalid sequence
// (valid false, cp unset) counting as one.
template <class F>
void for_each_unit(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t bad = 1;
    const size_t n = decode(s, i, cp, bad);
    f(i, n ? n : bad, n != 0, cp);
    i += n ? n : bad;
  }
}

const detail::CaseMapping* find_mapping(const detail::CaseMapping* table, size_t size, char32_t c) {
  const auto* end = table + size;
  // Requires the table sorted by cp in ascending order with unique entries.
  const auto* it = std::lower_bound(table, end, c, [](const detail::CaseMapping& m, char32_t v) { return m.cp < v; });
  return (it != end && it->cp == c) ? it : nullptr;
}

bool in_ranges(const detail::CodeRange* table, size_t size, char32_t c) {
  const auto* end = table + size;
  // upper_bound finds the first range starting after c, so the range just before it is the only
  // candidate. This requires the ranges to be sorted and not to overlap.
  const auto* it = std::upper_bound(table, end, c, [](char32_t v, const detail::CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c >= it->first && c <= it->last;
}

bool is_cased(char32_t c) { return in_ranges(detail::kCasedRanges, detail::kCasedRangesSize, c); }
bool is_case_ignorable(char32_t c) {
  return in_ranges(detail::kCaseIgnorableRanges, detail::kCaseIgnorableRangesSize, c);
}

}  // namespace

size_t decode_at(std::string_view s, size_t i, char32_t& out) noexcept {
  size_t bad;
  return decode(s, i, out, bad);
}

bool is_valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the full decode.
    if (static_cast<uint8_t>(s[i]) < 0x80) { ++i; continue; }
    char32_t cp;
    const size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Out-of-range values are replaced, so the output is always valid UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string r;
  // A string never has more code points than bytes, so this reserve is an upper bound.
  r.reserve(s.size());
  for_each_unit(s, [&](size_t, size_t, bool valid, char32_t cp) { r.push_back(valid ? cp : kReplacement); });
  return r;
}

std::string from_utf8_lossy(std::string_view s) {
  // Valid input is copied whole, without the per-unit walk.
  if (is_valid_utf8(s)) return std::string(s);
  std::string r;
  r.reserve(s.size() + 8);
  for_each_unit(s, [&](size_t pos, size_t len, bool valid, char32_t) {
    if (valid) r.append(s.substr(pos, len));
    else append_utf8(r, kReplacement);
  });
  return r;
}

size_t char_count(std::string_view s) noexcept {
  size_t count = 0;
  // step never returns 0, so the loop ends after at most s.size() rounds.
  for (size_t i = 0; i < s.size(); i += step(s, i)) ++count;
  return count;
}

size_t byte_offset_of_char(std::string_view s, size_t n) noexcept {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += step(s, i);
  return std::min(i, s.size());
}

std::string_view take_chars(std::string_view s, size_t n) noexcept { return s.substr(0, byte_offset_of_char(s, n)); }
std::string_view skip_chars(std::string_view s, size_t n) noexcept { return s.substr(byte_offset_of_char(s, n)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  bool in_piece = false;
  for_each_unit(s, [&](size_t pos, size_t, bool valid, char32_t cp) {
    // Invalid bytes are never white space, so they stay inside a piece.
    if (valid && is_unicode_whitespace(cp)) {
      if (in_piece) parts.push_back(s.substr(start, pos - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = pos;
    }
  });
  // A piece running to the end of the text has no white space after it to close it.
  if (in_piece) parts.push_back(s.substr(start));
  return parts;
}

std::string remove_whitespace(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for_each_unit(s, [&](size_t pos, size_t len, bool valid, char32_t cp) {
    if (!(valid && is_unicode_whitespace(cp))) r.append(s.substr(pos, len));
  });
  return r;
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    // ASCII is mapped inline without a table lookup.
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return;
  }
  const auto* m = find_mapping(detail::kUpperMap, detail::kUpperMapSize, c);
  if (!m) { append_utf8(out, c); return; }
  // A mapping may expand to as many as three code points; zero entries are unused, so "ß" appends
  // "SS".
  for (uint32_t t : m->to) if (t) append_utf8(out, t);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  const auto* m = find_mapping(detail::kLowerMap, detail::kLowerMapSize, c);
  if (!m) { append_utf8(out, c); return; }
  for (uint32_t t : m->to) if (t) append_utf8(out, t);
}

std::string to_upper(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char32_t c : to_u32(s)) append_upper(r, c);
  return r;
}

std::string to_lower(std::string_view s) {
  const std::u32string u = to_u32(s);
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < u.size(); ++i) {
    const char32_t c = u[i];
    // Only capital sigma (U+03A3) needs context. Every other character is mapped on its own.
    if (c != 0x3A3) { append_lower(r, c); continue; }
    // Final sigma: a cased letter before (case-ignorable characters passed
    // over) and no cased letter after (likewise).
    size_t j = i;
    while (j > 0 && is_case_ignorable(u[j - 1])) --j;
    // In "ΟΔΟΣ" the last Σ has a cased letter before it and none after, so it becomes ς. In "ΣΑ"
    // nothing cased comes before, so it becomes σ.
    const bool cased_before = j > 0 && is_cased(u[j - 1]);
    size_t k = i + 1;
    while (k < u.size() && is_case_ignorable(u[k])) ++k;
    const bool cased_after = k < u.size() && is_cased(u[k]);
    append_utf8(r, (cased_before && !cased_after) ? char32_t{0x3C2} : char32_t{0x3C3});
  }
  return r;
}

}  // namespace vorn_support::unicode
