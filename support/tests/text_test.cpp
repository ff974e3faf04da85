#include "support/src/text.hpp"

#include <gtest/gtest.h>

using vorn_support::trim;

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"  cpu\t", "cpu"},
      {"\xC2\xA0" "cuda:0" "\xE2\x80\x83", "cuda:0"},   // NBSP ... EM SPACE
      {"\xE3\x80\x80" "x y" "\xE2\x80\xA8", "x y"},      // ideographic space, line separator
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},          // zero-width space is not white space
      {"", ""},
      {" \n\r\v\f ", ""},
      {"a\xC2", "a\xC2"},                                 // truncated sequence is kept
      {"\xC0\xA0" "x", "\xC0\xA0" "x"},                 // overlong form of a space is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Case, AsciiOnly) {
  EXPECT_EQ(vorn_support::to_ascii_lower("CUDA:1 \xC3\x84"), "cuda:1 \xC3\x84");
  EXPECT_EQ(vorn_support::to_ascii_upper("ca\xC3\xA4"), "CA\xC3\xA4");
  EXPECT_TRUE(vorn_support::eq_ignore_ascii_case("CuDa", "cuda"));
  EXPECT_FALSE(vorn_support::eq_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(vorn_support::eq_ignore_ascii_case("cud", "cuda"));
}
