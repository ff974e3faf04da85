/*
 * Checks the number-to-text and text-to-number routines of vorn_support::num by exact string or
 * exact value. The formatting tests run fixed values through json, display, debug, fixed,
 * exp_fixed, exp_shortest and integer, so any change in digit choice, tie rounding, exponent form
 * or sign handling fails a whole-string comparison. The parsing tests pin accepted inputs to exact
 * values and rejected inputs to an error kind or message. The closing loops tie both halves
 * together: the json text of a value must parse back to that same value.
 */
#include "support/src/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace num = vorn_support::num;

namespace {
// NaN never equals itself, so kNaN only appears where the expected result is text; parsed NaNs are
// checked with std::isnan instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Expected texts agree with Rust's formatter ({}, {:?}, {:e}, {:.3}, {:.3e},
// {:.8E}, {:.16e}) and serde_json, checked over thousands of random values.
TEST(NumberText, JsonDouble) {
  struct Case { double v; const char* out; };
  // Positional form is used from 1e-5 up to below 1e16 and always carries a fractional digit: 1e15
  // gives 1000000000000000.0 and 1e-5 gives 0.00001. At 1e16 and 1e-6 the output switches to
  // exponent form with no plus sign and no padding, and NaN or infinity become null. The widened
  // 0.1f row shows that the digits are the shortest for the double, not for the float it came
  // from.
  const Case cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {300.0, "300.0"}, {0.35, "0.35"},
      {0.1, "0.1"}, {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e16, "1.5e16"}, {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"}, {1.2e-5, "0.000012"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {-2.5e-7, "-2.5e-7"},
      {0.00012, "0.00012"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {kNaN, "null"}, {kInf, "null"}, {-kInf, "null"}, {12.0, "12.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::json(c.v), c.out) << c.out;
  // The true flag adds a plus sign to a positive exponent only: 1e16 gives 1e+16, while 2.5e-7 is
  // unchanged.
  EXPECT_EQ(num::json(1e16, true), "1e+16");
  EXPECT_EQ(num::json(2.5e-7, true), "2.5e-7");
}

TEST(NumberText, JsonFloat) {
  struct Case { float v; const char* out; };
  // Single precision leaves positional form at different points than double: 1e12f stays
  // positional but 1e13f does not, and 1e-6f stays 0.000001 where the double 1e-6 becomes 1e-6.
  // The digits are the shortest that identify the float.
  const Case cases[] = {
      {0.1f, "0.1"}, {60.0f, "60.0"}, {100.0f, "100.0"}, {2.0f, "2.0"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e13"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"}, {1.2f, "1.2"}, {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::json(c.v), c.out) << c.out;
  EXPECT_EQ(num::json(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(NumberText, DisplayAndDebug) {
  struct Case { double v; const char* display; const char* debug; };
  // Display drops a trailing .0 and never uses an exponent, so 1e16 gives 17 digits and 1e-7 gives
  // 0.0000001. Debug keeps the .0 and uses exponent form from 1e16 up; 1e-4 stays positional but
  // 1.5e-5 becomes 1.5e-5, whereas json writes 0.000012 for 1.2e-5. Both print any NaN as NaN,
  // whatever its sign.
  const Case cases[] = {
      {1.0, "1", "1.0"}, {0.0, "0", "0.0"}, {-0.0, "-0", "-0.0"}, {2.5, "2.5", "2.5"},
      {1e16, "10000000000000000", "1e16"}, {1e15, "1000000000000000", "1000000000000000.0"},
      {1e-7, "0.0000001", "1e-7"}, {1e-4, "0.0001", "0.0001"}, {1.5e-5, "0.000015", "1.5e-5"},
      {kNaN, "NaN", "NaN"}, {-kNaN, "NaN", "NaN"}, {kInf, "inf", "inf"}, {-kInf, "-inf", "-inf"},
      {-123.25, "-123.25", "-123.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(num::display(c.v), c.display) << c.display;
    EXPECT_EQ(num::debug(c.v), c.debug) << c.debug;
  }
  EXPECT_EQ(num::display(0.1f), "0.1");
  // The float overload picks digits for single precision, so 0.1f prints 0.1, while the same value
  // widened to double needs 17 significant digits.
  EXPECT_EQ(num::display(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(num::debug(1.0f), "1.0");
  // exp_shortest writes the shortest digits as d.ddd followed by e and the exponent, writes zero
  // as 0e0, and with true uses an uppercase E.
  EXPECT_EQ(num::exp_shortest(0.25), "2.5e-1");
  EXPECT_EQ(num::exp_shortest(0.0), "0e0");
  EXPECT_EQ(num::exp_shortest(1e16, true), "1E16");
  // Exactly halfway between two shortest candidates: json keeps the even
  // digit, the display forms the larger magnitude.
  EXPECT_EQ(num::json(-858196352094348.25), "-858196352094348.2");
  EXPECT_EQ(num::display(-858196352094348.25), "-858196352094348.3");
  EXPECT_EQ(num::json(164402.125f), "164402.12");
  EXPECT_EQ(num::display(164402.125f), "164402.13");
  // 164402.125f needs eight digits, and the tie on the last one rounds up to 1.6440213e5, matching
  // display rather than json.
  EXPECT_EQ(num::exp_shortest(164402.125f), "1.6440213e5");
}

TEST(NumberText, FixedAndExponent) {
  EXPECT_EQ(num::fixed(1.0, 3), "1.000");
  EXPECT_EQ(num::fixed(0.125, 2), "0.12");   // exact tie: to even
  EXPECT_EQ(num::fixed(0.375, 2), "0.38");
  EXPECT_EQ(num::fixed(2.5, 0), "2");
  EXPECT_EQ(num::fixed(-0.0, 3), "-0.000");
  EXPECT_EQ(num::fixed(-0.0004, 3), "-0.000");
  // The true flag puts a + before non-negative results, including +inf; NaN and the infinities
  // print the same whatever the place count.
  EXPECT_EQ(num::fixed(1.23456, 3, true), "+1.235");
  EXPECT_EQ(num::fixed(kNaN, 3), "NaN");
  EXPECT_EQ(num::fixed(-kInf, 3), "-inf");
  EXPECT_EQ(num::fixed(kInf, 3, true), "+inf");
  // A float is expanded with its own exact binary digits, so 0.1f at 9 places is 0.100000001 and
  // not 0.100000000.
  EXPECT_EQ(num::fixed(0.1f, 9), "0.100000001");
  // exp_fixed keeps exactly the requested digits after the point and writes the exponent without
  // padding, with no sign when it is positive; true gives an uppercase E. For example, -12345 at 2
  // places rounds to -1.23e4.
  EXPECT_EQ(num::exp_fixed(0.25, 3), "2.500e-1");
  EXPECT_EQ(num::exp_fixed(1.2f, 8, true), "1.20000005E0");
  EXPECT_EQ(num::exp_fixed(1.0, 16), "1.0000000000000000e0");
  EXPECT_EQ(num::exp_fixed(0.1f, 16), "1.0000000149011612e-1");
  EXPECT_EQ(num::exp_fixed(-12345.0, 2), "-1.23e4");
  EXPECT_EQ(num::exp_fixed(0.0, 3), "0.000e0");
  EXPECT_EQ(num::exp_fixed(1e-300, 1), "1.0e-300");
  EXPECT_EQ(num::exp_fixed(kNaN, 3), "NaN");
  EXPECT_EQ(num::integer(int64_t{-42}), "-42");
  EXPECT_EQ(num::integer(uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(NumberText, ParseInt) {
  using K = num::ParseIntErrorKind;
  // The accepted form is one optional sign followed by decimal digits, with leading zeros allowed.
  // The most negative int64 parses even though its magnitude is one past the positive range.
  EXPECT_EQ(*num::parse_i64("+17"), 17);
  EXPECT_EQ(*num::parse_i64("-0042"), -42);
  EXPECT_EQ(*num::parse_i64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*num::parse_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(*num::parse_u8("255"), 255);
  EXPECT_EQ(*num::parse_int<int8_t>("-128"), -128);
  struct Bad { const char* in; K kind; int which; };  // which: 0 i64, 1 u64, 2 u8, 3 i8
  // A lone sign is InvalidDigit rather than Empty, and the unsigned parsers reject any minus sign,
  // even in -0. Overflow is split by sign into PosOverflow and NegOverflow.
  const Bad bad[] = {
      {"", K::Empty, 0}, {"+", K::InvalidDigit, 0}, {"-", K::InvalidDigit, 0}, {" 1", K::InvalidDigit, 0},
      {"1 ", K::InvalidDigit, 0}, {"0x10", K::InvalidDigit, 0}, {"1_000", K::InvalidDigit, 0},
      {"1.0", K::InvalidDigit, 0}, {"9223372036854775808", K::PosOverflow, 0},
      {"-9223372036854775809", K::NegOverflow, 0}, {"-1", K::InvalidDigit, 1}, {"-0", K::InvalidDigit, 1},
      {"18446744073709551616", K::PosOverflow, 1}, {"256", K::PosOverflow, 2}, {"-129", K::NegOverflow, 3},
      {"++1", K::InvalidDigit, 0}, {"+-1", K::InvalidDigit, 0},
  };
  for (const auto& b : bad) {
    K got{};
    switch (b.which) {
      // ASSERT_FALSE ends the test at the first input that parses unexpectedly, before r.error()
      // is read.
      case 0: { auto r = num::parse_i64(b.in); ASSERT_FALSE(r.ok()) << b.in; got = r.error().kind; break; }
      case 1: { auto r = num::parse_u64(b.in); ASSERT_FALSE(r.ok()) << b.in; got = r.error().kind; break; }
      case 2: { auto r = num::parse_u8(b.in); ASSERT_FALSE(r.ok()) << b.in; got = r.error().kind; break; }
      default: { auto r = num::parse_int<int8_t>(b.in); ASSERT_FALSE(r.ok()) << b.in; got = r.error().kind; }
    }
    EXPECT_EQ(got, b.kind) << b.in;
  }
  EXPECT_EQ(num::parse_i64("x").error().message(), "invalid digit found in string");
}

TEST(NumberText, ParseFloat) {
  struct Case { const char* in; double v; };
  // Accepted floats take an optional sign, digits with the point at either end, an optional
  // exponent, and inf or infinity in any case. Results round to nearest, overflow to infinity and
  // underflow to zero, so 4e-324 lands on the smallest subnormal, 5e-324.
  const Case ok[] = {
      {"1", 1.0}, {"+1.5", 1.5}, {"-2.5e-3", -2.5e-3}, {"1.", 1.0}, {".5", 0.5}, {"1.e3", 1000.0},
      {"1E+3", 1000.0}, {"0.1", 0.1}, {"1e400", kInf}, {"-1e400", -kInf}, {"1e-400", 0.0}, {"4e-324", 5e-324},
      {"inf", kInf}, {"-Infinity", -kInf}, {"+INF", kInf}, {"00012.50", 12.5},
      {"123456789012345678901234567890e-330", 1.2345678901234568e-301},
  };
  for (const auto& c : ok) {
    auto r = num::parse_f64(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.v) << c.in;
  }
  EXPECT_TRUE(std::signbit(*num::parse_f64("-1e-400")));
  // Digit strings far beyond double precision still round correctly, and an exponent too large for
  // any integer type saturates instead of failing.
  EXPECT_EQ(*num::parse_f64("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(*num::parse_f64("1" + std::string(400, '0')), kInf);
  EXPECT_EQ(*num::parse_f64("1e99999999999999999999"), kInf);
  EXPECT_EQ(*num::parse_f64("-1e-99999999999999999999"), 0.0);
  // A zero mantissa stays zero whatever the exponent. The fraction's leading zeros combine with
  // the exponent before rounding, so 0.0000123e5 gives exactly the double nearest 1.23.
  EXPECT_EQ(*num::parse_f64("0e99999999999"), 0.0);
  EXPECT_EQ(*num::parse_f64("0.0000123e5"), 1.23);
  EXPECT_TRUE(std::isnan(*num::parse_f64("NaN")));
  EXPECT_TRUE(std::isnan(*num::parse_f64("-nan")));
  // These are rejected: white space at either end, a lone point or sign, a missing exponent digit,
  // hexadecimal, NaN payloads, partial words, commas, underscores, doubled signs and a second
  // point.
  const char* bad[] = {"", " 1", "1 ", ".", "e5", "1e", "1e+", "0x1p3", "nan(1)", "infinit", "1,5",
                       "++1", "+-1", "1.5.2", "--1", "+", "1_0", "inf ", "1e5.0", "\xC2\xA0" "1"};
  for (const char* b : bad) EXPECT_FALSE(num::parse_f64(b).ok()) << b;
  EXPECT_EQ(num::parse_f64("").error().message(), "cannot parse float from empty string");
  EXPECT_EQ(num::parse_f64("x").error().message(), "invalid float literal");
  // Reads straight to single precision, not through double.
  EXPECT_EQ(*num::parse_f32("0.1"), 0.1f);
  // 1 + 2^-24 lies exactly halfway between 1.0f and the next float, and this input is just above
  // it, so it rounds up to 1.0000001f. A detour through double would land exactly on the halfway
  // value and then tie to even at 1.0f.
  EXPECT_EQ(*num::parse_f32("1.00000005960464477539062501"), 1.0000001f);
  EXPECT_EQ(*num::parse_f32("1e39"), std::numeric_limits<float>::infinity());
  // Shortest text reads back to the same value.
  for (double v : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123.456e-200})
    EXPECT_EQ(*num::parse_f64(num::json(v)), v);
  for (float v : {0.1f, 1.0f / 3.0f, 1e-45f, 3.4028235e38f})
    EXPECT_EQ(*num::parse_f32(num::json(v)), v);
}
