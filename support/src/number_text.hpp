#pragma once
// Number text: how this system writes and reads numbers.
//
// Writing. Every "shortest" form uses the fewest significant digits that read
// back as exactly the same value of the given width (a float is judged as a
// float: 0.1f gives "0.1"; widen it to double first and it gives
// "0.10000000149011612"). The layouts:
//
//   json        shortest, plain notation inside a window, exponent outside;
//               integral values keep ".0"; not finite -> "null".
//                 double: plain for 1e-5 <= |v| < 1e16   ("1e16", "1.5e-7", "0.00001")
//                 float:  plain for 1e-6 <= |v| < 1e13   ("1e13", "0.000001")
//   display     shortest digits, always plain notation, no ".0" on integral
//               values ("1", "0.1", "10000000000000000", "0.0000001").
//   debug       shortest digits, plain with ".0" for 1e-4 <= |v| < 1e16 or 0,
//               else exponent form ("1.0", "1e16", "1e-5").
//   exp         shortest digits in exponent form ("2.5e-1", "1e0").
//   fixed(p)    exactly p digits after the point, correctly rounded from the
//               exact binary value, ties to even (like "%.{p}f").
//   exp(p)      one digit, point, p digits, "e" and exponent: 0.25 with p = 3
//               is "2.500e-1"; with upper case "1.20000005E0".
//
// When a value lies exactly halfway between two shortest candidates, json
// keeps the one with the even last digit and the other forms the one of
// larger magnitude (164402.125f: json "164402.12", display "164402.13").
//
// Exponents are written with a "-" when negative, no "+" and no leading zeros,
// unless a function says otherwise. Outside JSON, a NaN is written "NaN" (never
// signed) and infinities "inf" / "-inf". Negative zero keeps its sign
// ("-0", "-0.0", "-0.000").
//
// Every function has an append_ form that writes into a caller's buffer, for
// writers that emit many numbers without allocating per value.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/src/result.hpp"

namespace vorn_support::num {

// ---------------------------------------------------------------- writing

// Shortest decimal digits of a finite value: `digits` holds 1..17 significant
// digits without a point (no leading or trailing zeros except for zero itself,
// which is "0"), and the value is 0.d1d2d3... x 10^(exponent + 1), that is
// d1.d2d3... x 10^exponent. `negative` is the sign bit. Halfway cases keep
// the even last digit (the json digits).
struct ShortestDigits {
  char digits[24];
  int n_digits;
  int exponent;
  bool negative;
};
ShortestDigits shortest_digits(double v);
ShortestDigits shortest_digits(float v);

// JSON number text (see the layouts above). Non-finite values give "null".
// With `exp_plus` the exponent of the exponent form carries "+" when it is
// positive ("1e+16") for the writers that use that form.
std::string json(double v, bool exp_plus = false);
std::string json(float v, bool exp_plus = false);
void append_json(std::string& out, double v, bool exp_plus = false);
void append_json(std::string& out, float v, bool exp_plus = false);

// Plain shortest text, no exponent, no ".0" on integral values.
std::string display(double v);
std::string display(float v);
void append_display(std::string& out, double v);
void append_display(std::string& out, float v);

// Shortest text with ".0" on integral values in [1e-4, 1e16), exponent form
// outside it.
std::string debug(double v);
std::string debug(float v);
void append_debug(std::string& out, double v);
void append_debug(std::string& out, float v);

// Shortest digits in exponent form: "2.5e-1", "1e16", "-3e0"; `upper` gives "E".
std::string exp_shortest(double v, bool upper = false);
std::string exp_shortest(float v, bool upper = false);

// Fixed notation with `precision` digits after the point (0 -> no point);
// `plus` writes "+" before non-negative values (NaN stays "NaN").
// Precision is capped at 400.
std::string fixed(double v, int precision, bool plus = false);
void append_fixed(std::string& out, double v, int precision, bool plus = false);
inline std::string fixed(float v, int precision, bool plus = false) {
  return fixed(static_cast<double>(v), precision, plus);
}

// Exponent notation with `precision` digits after the point:
// exp_fixed(0.25, 3) == "2.500e-1", exp_fixed(1.2f, 8, true) == "1.20000005E0",
// exp_fixed(1.0, 16) == "1.0000000000000000e0". Precision is capped at 400.
std::string exp_fixed(double v, int precision, bool upper = false);
void append_exp_fixed(std::string& out, double v, int precision, bool upper = false);
inline std::string exp_fixed(float v, int precision, bool upper = false) {
  return exp_fixed(static_cast<double>(v), precision, upper);
}

// Integers in decimal (no allocation beyond the string itself).
std::string integer(int64_t v);
std::string integer(uint64_t v);
void append_integer(std::string& out, int64_t v);
void append_integer(std::string& out, uint64_t v);

// ---------------------------------------------------------------- reading
//
// The whole text must be the number: no blanks around it (trim first where
// blanks are allowed), no hexadecimal, no digit separators.

enum class ParseIntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };
struct ParseIntError {
  ParseIntErrorKind kind;
  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type", "number too small to fit in target type".
  std::string_view message() const;
};

enum class ParseFloatErrorKind { Empty, Invalid };
struct ParseFloatError {
  ParseFloatErrorKind kind;
  // "cannot parse float from empty string", "invalid float literal".
  std::string_view message() const;
};

// Decimal integer: an optional "+" (or "-" for signed types) then at least one
// ASCII digit, leading zeros allowed. Unsigned types refuse "-" (even "-0":
// InvalidDigit). Out of range: PosOverflow / NegOverflow.
template <class T>
Result<T, ParseIntError> parse_int(std::string_view s);

// Decimal float: optional sign ("+" or "-"), then digits with an optional
// point (at least one digit: "1.", ".5" and "1.e3" read, "." does not), then an
// optional exponent "e"/"E" with optional sign and at least one digit; or
// "inf", "infinity", "nan" in any letter case after the optional sign. The
// value is correctly rounded to the target type; too large gives infinity,
// too small gives zero (with the sign).
Result<double, ParseFloatError> parse_f64(std::string_view s);
Result<float, ParseFloatError> parse_f32(std::string_view s);

extern template Result<int8_t, ParseIntError> parse_int<int8_t>(std::string_view);
extern template Result<int16_t, ParseIntError> parse_int<int16_t>(std::string_view);
extern template Result<int32_t, ParseIntError> parse_int<int32_t>(std::string_view);
extern template Result<int64_t, ParseIntError> parse_int<int64_t>(std::string_view);
extern template Result<uint8_t, ParseIntError> parse_int<uint8_t>(std::string_view);
extern template Result<uint16_t, ParseIntError> parse_int<uint16_t>(std::string_view);
extern template Result<uint32_t, ParseIntError> parse_int<uint32_t>(std::string_view);
extern template Result<uint64_t, ParseIntError> parse_int<uint64_t>(std::string_view);

inline Result<int64_t, ParseIntError> parse_i64(std::string_view s) { return parse_int<int64_t>(s); }
inline Result<int32_t, ParseIntError> parse_i32(std::string_view s) { return parse_int<int32_t>(s); }
inline Result<uint64_t, ParseIntError> parse_u64(std::string_view s) { return parse_int<uint64_t>(s); }
inline Result<uint32_t, ParseIntError> parse_u32(std::string_view s) { return parse_int<uint32_t>(s); }
inline Result<uint8_t, ParseIntError> parse_u8(std::string_view s) { return parse_int<uint8_t>(s); }
// size_t is uint64_t on every platform this builds for.
inline Result<uint64_t, ParseIntError> parse_usize(std::string_view s) { return parse_int<uint64_t>(s); }

}  // namespace vorn_support::num
