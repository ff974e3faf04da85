/*
 * Checks the vorn_support::unicode helpers and pad: full case mapping, lossy UTF-8 decoding,
 * counting and cutting by code point, white-space splitting, padding measured in characters, and
 * UTF-8 encoding of code points. Case rows compare whole strings in both directions, and the lossy
 * rows count replacement characters. The last test chains padding calls into one buffer, so each
 * call's exact width shows up in the final string.
 */
#include "support/src/unicode.hpp"
#include "support/src/pad.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uc = vorn_support::unicode;

// Expected case mappings and lossy conversions printed by Rust's standard
// library (str::to_uppercase / to_lowercase, String::from_utf8_lossy).
TEST(Unicode, FullCaseMapping) {
  struct Case { const char* in; const char* upper; const char* lower; };
  // Case mapping can change the length, as in the row whose upper form is STRASSE. Lowercasing a
  // capital can also depend on its neighbours: the same two-byte capital lowers to different bytes
  // when a letter comes before it than when it stands alone or follows a space.
  const Case cases[] = {
      {"abc", "ABC", "abc"},
      {"stra\xC3" "\x9F" "e", "STRASSE", "stra\xC3" "\x9F" "e"},
      {"\xC4" "\xB0" "stanbul", "\xC4" "\xB0" "STANBUL", "i\xCC" "\x87" "stanbul"},
      {"\xCE" "\x9F" "\xCE" "\x94" "\xCE" "\x9F" "\xCE" "\xA3" "", "\xCE" "\x9F" "\xCE" "\x94" "\xCE" "\x9F" "\xCE" "\xA3" "", "\xCE" "\xBF" "\xCE" "\xB4" "\xCE" "\xBF" "\xCF" "\x82" ""},
      {"\xCE" "\x9F" "\xCE" "\x94" "\xCE" "\x9F" "\xCE" "\xA3" ".", "\xCE" "\x9F" "\xCE" "\x94" "\xCE" "\x9F" "\xCE" "\xA3" ".", "\xCE" "\xBF" "\xCE" "\xB4" "\xCE" "\xBF" "\xCF" "\x82" "."},
      {"\xCE" "\xA3" "\xCE" "\x91" "", "\xCE" "\xA3" "\xCE" "\x91" "", "\xCF" "\x83" "\xCE" "\xB1" ""},
      {"\xCE" "\xA3" "", "\xCE" "\xA3" "", "\xCF" "\x83" ""},
      {"A \xCE" "\xA3" "", "A \xCE" "\xA3" "", "a \xCF" "\x83" ""},
      {"A\xCE" "\xA3" "'", "A\xCE" "\xA3" "'", "a\xCF" "\x82" "'"},
      {"\xC7" "\x85" "", "\xC7" "\x84" "", "\xC7" "\x86" ""},
      {"\xEF" "\xAC" "\x81" "", "FI", "\xEF" "\xAC" "\x81" ""},
      {"\xC5" "\x89" "", "\xCA" "\xBC" "N", "\xC5" "\x89" ""},
      {"\xE2" "\x85" "\xAB" "", "\xE2" "\x85" "\xAB" "", "\xE2" "\x85" "\xBB" ""},
      {"\xCE" "\x91" "\xCE" "\xA3" "\xCC" "\x88" "\xCE" "\x91" "", "\xCE" "\x91" "\xCE" "\xA3" "\xCC" "\x88" "\xCE" "\x91" "", "\xCE" "\xB1" "\xCF" "\x83" "\xCC" "\x88" "\xCE" "\xB1" ""},
      {"x.GRO", "X.GRO", "x.gro"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(uc::to_lower(c.in), c.lower) << c.in;
  }
}

TEST(Unicode, LossyAndCounts) {
  const char* fffd = "\xEF\xBF\xBD";
  struct Case { std::string in; int n_fffd; size_t count; };
  // Bytes that begin a valid sequence and then stop become one replacement, while a byte that
  // cannot belong to any valid sequence gets its own. So an overlong, surrogate or out-of-range
  // form gives one replacement per byte.
  const Case cases[] = {
      {"a\xF0\x9F\x98" "b", 1, 3},       // truncated 4-byte sequence: one replacement
      {"\xFF\xFE", 2, 2},
      {"\xC0\xAF", 2, 2},                // overlong form
      {"\xED\xA0\x80", 3, 3},            // surrogate
      {"\xE0\x80", 2, 2},
      {"\xF4\x90\x80\x80", 4, 4},        // above U+10FFFF
      {"ok\xE2\x82", 1, 3},
      {"\xE2\x82\xAC", 0, 1},
      {"\xF0\x9F\x98\x80x", 0, 2},
  };
  for (const auto& c : cases) {
    const std::string out = uc::from_utf8_lossy(c.in);
    int n = 0;
    // The search advances by 3, the byte length of the replacement character.
    for (size_t p = out.find(fffd); p != std::string::npos; p = out.find(fffd, p + 3)) ++n;
    EXPECT_EQ(n, c.n_fffd) << c.in;
    EXPECT_EQ(uc::char_count(out), c.count) << c.in;
    // char_count of the raw input matches the count after replacement, so each invalid unit counts
    // as one character.
    EXPECT_EQ(uc::char_count(c.in), c.count) << c.in;
    EXPECT_EQ(uc::is_valid_utf8(c.in), c.n_fffd == 0) << c.in;
  }
  EXPECT_EQ(uc::from_utf8_lossy("a\xF0\x9F\x98" "b"), std::string("a") + fffd + "b");
}

TEST(Unicode, CutsSplitsAndPadding) {
  const std::string s = "\xC3\xA9t\xC3\xA9" "x";  // "étéx"
  EXPECT_EQ(uc::char_count(s), 4u);
  // take_chars counts code points, not bytes: 3 characters are 5 bytes here, and asking for more
  // characters than exist returns the whole string.
  EXPECT_EQ(uc::take_chars(s, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(uc::take_chars(s, 10), s);
  EXPECT_EQ(uc::skip_chars(s, 1), "t\xC3\xA9" "x");
  // Character 2 starts at byte 3: two bytes for the first character plus one for t.
  EXPECT_EQ(uc::byte_offset_of_char(s, 2), 3u);

  using V = std::vector<std::string_view>;
  EXPECT_EQ(uc::split_whitespace("  a\xC2\xA0" "b\xE3\x80\x80\tc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(uc::split_whitespace(" \xE2\x80\xA8 "), V{});
  EXPECT_EQ(uc::split_whitespace("a\xE2\x80\x8B" "b"), V{"a\xE2\x80\x8B" "b"});  // ZWSP is not white space
  EXPECT_EQ(uc::remove_whitespace(" Ca Cl\xE2\x80\x83" "2 "), "CaCl2");

  std::string out;
  vorn_support::pad::append_right(out, "\xC3\xA9t", 4);
  vorn_support::pad::append_left(out, "ab", 4);
  vorn_support::pad::append_right(out, "abcdef", 4);
  vorn_support::pad::append_center(out, "x", 4);
  // Width counts characters. The two-character text gets 2 spaces on its left and ab gets 2 on its
  // right. abcdef is longer than 4, so it is neither padded nor cut, and centring x leaves 1 space
  // before it and 2 after.
  EXPECT_EQ(out, "  \xC3\xA9tab  abcdef x  ");

  std::string enc;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}}) uc::append_utf8(enc, c);
  // 0xD800 is a surrogate, which UTF-8 cannot encode, so append_utf8 writes the replacement
  // character in its place.
  EXPECT_EQ(enc, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(uc::to_u32(enc), (std::u32string{U'A', U'\u00E9', U'\u20AC', U'\U0001F600', 0xFFFD}));
}
