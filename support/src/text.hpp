#pragma once
// Text helpers with the semantics the rest of the system relies on:
// trimming uses the Unicode White_Space property over UTF-8 text, and
// case folding for names and keywords is ASCII-only.
#include <string>
#include <string_view>

namespace vorn_support {

// True for every code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Strips leading and trailing Unicode white space from UTF-8 text.
// Bytes that are not valid UTF-8 are never treated as white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only case mapping; other bytes pass through unchanged.
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace vorn_support
