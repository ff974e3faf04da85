#pragma once
// Unicode over UTF-8 text, with the rules this system follows everywhere:
// strict UTF-8 decoding (no overlong forms, no surrogates, nothing above
// U+10FFFF), lossy conversion that replaces each maximal invalid subsequence by
// one U+FFFD, counts and cuts by character (Unicode scalar value) rather than
// byte, splitting on the White_Space property, and full case mapping.
//
// White space itself (is_unicode_whitespace, trim) lives in text.hpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_support::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value starting at byte i (i < s.size()). Returns its byte
// length (1-4), or 0 when the bytes there are not valid UTF-8.
size_t decode_at(std::string_view s, size_t i, char32_t& out) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;
// Appends the UTF-8 form of cp (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// Decodes valid UTF-8; invalid sequences become U+FFFD each.
std::u32string to_u32(std::string_view s);

// Valid UTF-8 is returned unchanged; each maximal invalid subsequence
// becomes one U+FFFD ("a\xF0\x9F\x98b" -> "a\uFFFDb", "\xFF\xFE" -> two U+FFFD).
std::string from_utf8_lossy(std::string_view s);

// Number of characters; each maximal invalid subsequence counts as one (as
// after from_utf8_lossy).
size_t char_count(std::string_view s) noexcept;
// The first n characters (all of s when it has fewer).
std::string_view take_chars(std::string_view s, size_t n) noexcept;
// The text after the first n characters.
std::string_view skip_chars(std::string_view s, size_t n) noexcept;
// Byte offset of character index n (s.size() when n >= char_count).
size_t byte_offset_of_char(std::string_view s, size_t n) noexcept;

// Pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The text with every White_Space character removed.
std::string remove_whitespace(std::string_view s);

// Field padding by characters: see pad.hpp.

// Full case mapping of every character ("ß" -> "SS", "İ" -> "i̇"); the lower
// form maps a capital sigma to final "ς" at the end of a word and to "σ"
// elsewhere. Invalid UTF-8 bytes become U+FFFD.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// Mapping of one character: appends its upper / lower form (lower: sigma
// always "σ").
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);

}  // namespace vorn_support::unicode
