/*
 * Checks edge behaviour of the vorn_support::num helpers. Float-to-integer casts truncate toward
 * zero, clamp to the target range and send NaN to 0, and rounding half away from zero must match
 * std::round bit for bit. Also covered are fmax and fmin that ignore NaN, a signum taken from the
 * sign bit, a Euclidean remainder, integer powers and saturating integer arithmetic.
 */
#include "support/src/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

namespace num = vorn_support::num;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Numeric, SaturatingCast) {
  struct Case { double in; int32_t i32; uint32_t u32; int64_t i64; uint64_t u64; uint8_t u8; };
  // 2147483648.0 is one past INT32_MAX, so only the int32 column clamps, and
  // 18446744073709551616.0 is 2^64, one past UINT64_MAX. -2.9 truncates to -2 for signed targets
  // but clamps to 0 for unsigned ones.
  const Case cases[] = {
      {0.0, 0, 0, 0, 0, 0},
      {-0.9, 0, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2, 2},
      {-2.9, -2, 0, -2, 0, 0},
      {kNaN, 0, 0, 0, 0, 0},
      {kInf, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 255},
      {-kInf, INT32_MIN, 0, INT64_MIN, 0, 0},
      {300.0, 300, 300, 300, 300, 255},
      {2147483648.0, INT32_MAX, 2147483648u, 2147483648, 2147483648u, 255},
      {-2147483649.0, INT32_MIN, 0, -2147483649, 0, 0},
      {9223372036854775808.0, INT32_MAX, UINT32_MAX, INT64_MAX, 9223372036854775808u, 255},
      {18446744073709551616.0, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(num::saturating_cast<int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(num::saturating_cast<uint32_t>(c.in), c.u32) << c.in;
    EXPECT_EQ(num::saturating_cast<int64_t>(c.in), c.i64) << c.in;
    EXPECT_EQ(num::saturating_cast<uint64_t>(c.in), c.u64) << c.in;
    EXPECT_EQ(num::saturating_cast<uint8_t>(c.in), c.u8) << c.in;
  }
  EXPECT_EQ(num::saturating_cast<int32_t>(3.0e9f), INT32_MAX);
  EXPECT_EQ(num::saturating_cast<uint64_t>(-1.0f), 0u);
}

TEST(Numeric, RoundingAndNaNRules) {
  EXPECT_EQ(num::round_half_away(2.5), 3.0);
  EXPECT_EQ(num::round_half_away(-2.5), -3.0);
  // This is the largest double below 0.5. Adding 0.5 to it rounds up to 1.0 in double arithmetic,
  // so a floor(x + 0.5) approach would return 1 here instead of 0.
  EXPECT_EQ(num::round_half_away(0.49999999999999994), 0.0);
  EXPECT_EQ(num::round_half_away(1.5f), 2.0f);
  // The same bits as std::round, signed zeros and halves included.
  auto same_bits = [](double x) {
    const double a = num::round_half_away(x), b = std::round(x);
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  for (const double x : {0.0, -0.0, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994, 1e-310, -1e-310,
                         0.5000000000000001, -2.5, 4503599627370495.5, 1e300, -HUGE_VAL, HUGE_VAL, kNaN})
    EXPECT_TRUE(same_bits(x)) << x;
  for (int i = -4000; i <= 4000; ++i) {
    EXPECT_TRUE(same_bits(i * 0.000251)) << i;
    // These are the neighbours of 0.5, just below it for negative i and just above it otherwise,
    // with the sign alternating, so the halfway boundary is probed from both sides.
    EXPECT_TRUE(same_bits(std::nextafter(0.5, i < 0 ? 0.0 : 1.0) * (i % 2 ? -1 : 1)));
  }
  for (const float x : {0.0f, -0.0f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, -1e-40f})
    EXPECT_EQ(std::signbit(num::round_half_away(x)), std::signbit(std::round(x))) << x;
  // round_to rounds away from zero and then saturates: -0.5 gives -1, NaN gives 0, and 1e300
  // clamps to INT32_MAX.
  EXPECT_EQ(num::round_to<int64_t>(-0.5), -1);
  EXPECT_EQ(num::round_to<uint32_t>(kNaN), 0u);
  EXPECT_EQ(num::round_to<int32_t>(1e300), INT32_MAX);

  EXPECT_EQ(num::fmax(kNaN, 1.0), 1.0);
  EXPECT_EQ(num::fmax(1.0, kNaN), 1.0);
  EXPECT_EQ(num::fmin(kNaN, -1.0), -1.0);
  EXPECT_TRUE(std::isnan(num::fmax(kNaN, kNaN)));
  EXPECT_EQ(num::fmax(2.0f, 3.0f), 3.0f);

  // signum follows the sign bit, so 0.0 gives 1 and -0.0 gives -1.
  EXPECT_EQ(num::signum(0.0), 1.0);
  EXPECT_EQ(num::signum(-0.0), -1.0);
  EXPECT_EQ(num::signum(-3.0f), -1.0f);
  EXPECT_TRUE(std::isnan(num::signum(kNaN)));

  // The result is never negative, whatever the sign of the divisor: -7 = 3 * -3 + 2, so -7
  // rem_euclid -3 is 2.
  EXPECT_EQ(num::rem_euclid(-1.0, 360.0), 359.0);
  EXPECT_EQ(num::rem_euclid(7.0, -3.0), 1.0);
  EXPECT_EQ(num::rem_euclid(-7.0, -3.0), 2.0);

  EXPECT_EQ(num::powi(2.0, 10), 1024.0);
  EXPECT_EQ(num::powi(2.0, -2), 0.25);
  EXPECT_EQ(num::powi(3.0f, 0), 1.0f);
  EXPECT_EQ(num::powi(1.1, 3), (1.1 * (1.1 * 1.1)));  // x * (x*x): fixed product order
}

TEST(Numeric, SaturatingIntegers) {
  EXPECT_EQ(num::sat_add<uint32_t>(UINT32_MAX, 1), UINT32_MAX);
  EXPECT_EQ(num::sat_sub<uint64_t>(1, 2), 0u);
  // 2^40 * 2^40 = 2^80 does not fit in 64 bits and clamps to the maximum; with one negative factor
  // it clamps to INT64_MIN instead.
  EXPECT_EQ(num::sat_mul<uint64_t>(1ull << 40, 1ull << 40), UINT64_MAX);
  EXPECT_EQ(num::sat_add<int32_t>(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(num::sat_sub<int32_t>(INT32_MAX, -1), INT32_MAX);
  EXPECT_EQ(num::sat_mul<int64_t>(-(1ll << 40), 1ll << 40), INT64_MIN);
  EXPECT_EQ(num::sat_add<int32_t>(2, 3), 5);
}
