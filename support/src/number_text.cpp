/*
 * Formats floating-point and integer values as text in several styles and parses text back into
 * integers and floats. The float formatters start from shortest round-trip digits taken out of
 * to_chars scientific output. display, debug and exp_shortest first move exact halfway ties to the
 * larger candidate, while JSON keeps to_chars's choice. The resulting digits are laid out by
 * append_plain_form or append_exp_form, depending on each style's exponent range. Fixed forms call
 * to_chars with a precision clamped to 400. The parsers check the grammar themselves before
 * calling from_chars, and they map out-of-range results to infinity or zero.
 */
#include "support/src/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn_support::num {

namespace {

// Parses the output of to_chars(..., scientific) without precision:
// "[-]d[.ddd]e[+-]XX".
template <class F>
ShortestDigits shortest_impl(F v) {
  ShortestDigits r{};
  // signbit keeps the sign of -0.0. The digits themselves come from fabs.
  r.negative = std::signbit(v);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  int n = 0;
  // Collects the mantissa digits and skips the point: "1.25e+02" gives digits "125", and the
  // exponent 2 is read below.
  for (; p < end && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') r.digits[n++] = *p;
  int e = 0;
  bool eneg = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) eneg = (*p++ == '-');
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  // Trailing zeros cannot appear in shortest output except for zero itself,
  // but strip defensively.
  while (n > 1 && r.digits[n - 1] == '0') --n;
  r.digits[n] = '\0';
  r.n_digits = n;
  // The exponent belongs to the first digit: the value is d1.d2d3... times 10^exponent, so 125 is
  // stored as "125" with exponent 2.
  r.exponent = eneg ? -e : e;
  return r;
}

// Some values lie exactly halfway between two shortest candidates. The
// shortest-digit algorithm behind to_chars then keeps the even last digit;
// the display forms (display, debug, exp_shortest) take the candidate of
// larger magnitude instead. Detects that case and moves to the upper one.
template <class F>
ShortestDigits shortest_ties_up(F v) {
  ShortestDigits d = shortest_impl(v);
  // Zero and non-finite values have no neighbouring candidate to tie with.
  if (!std::isfinite(v) || v == 0) return d;
  // Upper candidate: last digit + 1, with carry.
  char up[24];
  std::memcpy(up, d.digits, static_cast<size_t>(d.n_digits));
  int n = d.n_digits, x = d.exponent, k = n - 1;
  while (k >= 0 && up[k] == '9') up[k--] = '0';
  if (k < 0) { up[0] = '1'; n = 1; ++x; }
  else ++up[k];
  while (n > 1 && up[n - 1] == '0') --n;
  // Does it read back as the same value?
  char text[48];
  std::memcpy(text, up, static_cast<size_t>(n));
  int len = n;
  text[len++] = 'e';
  // The read-back text uses the exponent of the last digit: digits "13" with exponent 2 are
  // written as "13e1", which is 130.
  const auto er = std::to_chars(text + len, text + sizeof text, x - (n - 1));
  len = static_cast<int>(er.ptr - text);
  F back{};
  const auto pr = std::from_chars(text, text + len, back, std::chars_format::scientific);
  // If the upper candidate does not round-trip to |v|, only the lower digits are shortest, so
  // there is nothing to move.
  if (pr.ec != std::errc() || back != std::fabs(v)) return d;
  // Exact tie when the exact expansion of |v| is the lower digits followed by a single 5.
  char exact[1100];
  // 800 digits after the point hold the whole exact expansion of any double or float, so a
  // trailing 5 is really the last digit.
  const auto xr = std::to_chars(exact, exact + sizeof exact, std::fabs(v), std::chars_format::scientific, 800);
  const char* e = std::find(exact, xr.ptr, 'e');
  int ex = 0;
  // e + 2 skips the 'e' and the sign, which is read on the next line.
  if (std::from_chars(e + 2, xr.ptr, ex).ec != std::errc()) return d;
  if (e[1] == '-') ex = -ex;
  if (ex != d.exponent) return d;
  std::string digits;
  for (const char* p = exact; p < e; ++p) if (*p != '.') digits.push_back(*p);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // For example, lower digits "12" with an exact expansion of "125" is an exact tie, so the upper
  // digits "13" replace them.
  if (digits.size() != static_cast<size_t>(d.n_digits) + 1 || digits.back() != '5' ||
      digits.compare(0, static_cast<size_t>(d.n_digits), d.digits, static_cast<size_t>(d.n_digits)) != 0)
    return d;
  std::memcpy(d.digits, up, static_cast<size_t>(n));
  d.digits[n] = '\0';
  d.n_digits = n;
  d.exponent = x;
  return d;
}

// Writes the exponent without leading zeros: 5 with `plus` gives "+5", and -12 gives "-12".
void append_exp_digits(std::string& out, int e, bool plus) {
  if (e < 0) { out.push_back('-'); e = -e; }
  else if (plus) out.push_back('+');
  char b[8];
  auto res = std::to_chars(b, b + sizeof b, e);
  out.append(b, res.ptr);
}

// Writes d1.d2d3...e<x> (no point when only one digit).
void append_exp_form(std::string& out, const ShortestDigits& d, bool upper, bool plus) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.n_digits > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.n_digits - 1));
  }
  out.push_back(upper ? 'E' : 'e');
  append_exp_digits(out, d.exponent, plus);
}

// Plain notation of shortest digits; `point_zero` appends ".0" to integral values.
void append_plain_form(std::string& out, const ShortestDigits& d, bool point_zero) {
  if (d.negative) out.push_back('-');
  const int n = d.n_digits;
  const int x = d.exponent;
  // There are three layouts. Digits "15" with x = 3 give "1500" (or "1500.0" with point_zero).
  // Digits "125" with x = 0 give "1.25". Digits "125" with x = -3 give "0.00125".
  if (x >= n - 1) {
    out.append(d.digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(x - (n - 1)), '0');
    if (point_zero) out.append(".0");
  } else if (x >= 0) {
    out.append(d.digits, static_cast<size_t>(x + 1));
    out.push_back('.');
    out.append(d.digits + x + 1, static_cast<size_t>(n - x - 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-x - 1), '0');
    out.append(d.digits, static_cast<size_t>(n));
  }
}

// Returns true once it has written the text, so the caller stops there.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) { out.append("NaN"); return true; }
  if (std::isinf(v)) { out.append(v < 0 ? "-inf" : "inf"); return true; }
  return false;
}

template <class F>
void json_impl(std::string& out, F v, bool exp_plus, int lo, int hi) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) { out.append("null"); return; }
  const ShortestDigits d = shortest_impl(v);
  // Zero takes the plain form "0.0" (or "-0.0"). For a double, 1e16 has exponent 16, above hi =
  // 15, so it is written "1e16", or "1e+16" with exp_plus.
  if (v == 0 || (d.exponent >= lo && d.exponent <= hi)) append_plain_form(out, d, true);
  else append_exp_form(out, d, false, exp_plus);
}

template <class F>
void debug_impl(std::string& out, F v) {
  if (append_non_finite(out, static_cast<double>(v))) return;
  const ShortestDigits d = shortest_ties_up(v);
  const F a = std::fabs(v);
  // The choice depends on magnitude: 0.00001 gives "1e-5", 1e16 gives "1e16", and 12345.0 gives
  // "12345.0".
  if (a != 0 && (a < static_cast<F>(1e-4) || a >= static_cast<F>(1e16))) append_exp_form(out, d, false, false);
  else append_plain_form(out, d, true);
}

// This bounds both clamped precisions and so the stack buffers sized from it.
constexpr int kMaxPrecision = 400;

}  // namespace

ShortestDigits shortest_digits(double v) { return shortest_impl(v); }
ShortestDigits shortest_digits(float v) { return shortest_impl(v); }

// Doubles stay plain for exponents -5 to 15, floats for -6 to 12.
void append_json(std::string& out, double v, bool exp_plus) { json_impl(out, v, exp_plus, -5, 15); }
void append_json(std::string& out, float v, bool exp_plus) { json_impl(out, v, exp_plus, -6, 12); }
std::string json(double v, bool exp_plus) { std::string s; append_json(s, v, exp_plus); return s; }
std::string json(float v, bool exp_plus) { std::string s; append_json(s, v, exp_plus); return s; }

void append_display(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // The exponent form is never used and no ".0" is added: 3.0 gives "3", and 1e20 gives all 21
  // digits.
  append_plain_form(out, shortest_ties_up(v), false);
}
void append_display(std::string& out, float v) {
  if (append_non_finite(out, static_cast<double>(v))) return;
  append_plain_form(out, shortest_ties_up(v), false);
}
std::string display(double v) { std::string s; append_display(s, v); return s; }
std::string display(float v) { std::string s; append_display(s, v); return s; }

void append_debug(std::string& out, double v) { debug_impl(out, v); }
void append_debug(std::string& out, float v) { debug_impl(out, v); }
std::string debug(double v) { std::string s; append_debug(s, v); return s; }
std::string debug(float v) { std::string s; append_debug(s, v); return s; }

// Always uses the exponent form, for example 1500 gives "1.5e3", or "1.5E3" with `upper`.
std::string exp_shortest(double v, bool upper) {
  std::string s;
  if (!append_non_finite(s, v)) append_exp_form(s, shortest_ties_up(v), upper, false);
  return s;
}
std::string exp_shortest(float v, bool upper) {
  std::string s;
  if (!append_non_finite(s, static_cast<double>(v))) append_exp_form(s, shortest_ties_up(v), upper, false);
  return s;
}

namespace {

// Fixed notation of a value that is a single-precision number, for small
// precisions: v * 10^p is then exact in double (24 + 27 bits), so rounding it
// to an integer (ties to even) is the correctly rounded decimal.
bool append_fixed_fast(std::string& out, double v, int precision, bool plus) {
  static constexpr double kPow10[9] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  // The fast path needs precision ≤ 8, |v| < 1e9 and a value exactly representable as a float. NaN
  // fails the negated comparison and infinity fails the bound.
  if (precision > 8 || !(std::fabs(v) < 1e9) || static_cast<double>(static_cast<float>(v)) != v) return false;
  // nearbyint rounds ties to even in the default rounding mode: 0.125 with precision 2 scales to
  // 12.5, which rounds to 12 and gives "0.12".
  const double scaled = std::nearbyint(v * kPow10[precision]);
  const bool neg = std::signbit(v);
  // q holds the scaled integer. q / p10 is the whole part and q % p10 is the fraction, zero-padded
  // to `precision` digits: 12.5 with precision 1 gives q = 125, which is written "12.5".
  uint64_t q = static_cast<uint64_t>(std::fabs(scaled));
  const uint64_t p10 = static_cast<uint64_t>(kPow10[precision]);
  if (neg) out.push_back('-');
  else if (plus) out.push_back('+');
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, q / p10);
  out.append(b, r.ptr);
  if (precision > 0) {
    out.push_back('.');
    uint64_t frac = q % p10;
    char d[8];
    for (int i = precision - 1; i >= 0; --i) {
      d[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.append(d, static_cast<size_t>(precision));
  }
  return true;
}

}  // namespace

void append_fixed(std::string& out, double v, int precision, bool plus) {
  // A negative precision skips the fast path and is clamped to 0 below.
  if (precision >= 0 && append_fixed_fast(out, v, precision, plus)) return;
  if (append_non_finite(out, v)) {
    // `out` ends in "inf", so size() - 3 is where it starts, and the insert turns it into "+inf".
    if (plus && std::isinf(v) && v > 0) out.insert(out.size() - 3, 1, '+');
    return;
  }
  precision = std::clamp(precision, 0, kMaxPrecision);
  if (plus && !std::signbit(v)) out.push_back('+');
  // 309 integer digits at most, point, precision digits, sign.
  char buf[320 + kMaxPrecision];
  // With precision 2, 1.0 gives "1.00".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  out.append(buf, res.ptr);
}
std::string fixed(double v, int precision, bool plus) {
  std::string s;
  append_fixed(s, v, precision, plus);
  return s;
}

// With precision 2, 1234.5 gives to_chars output "1.23e+03", which is rewritten as "1.23e3".
void append_exp_fixed(std::string& out, double v, int precision, bool upper) {
  if (append_non_finite(out, v)) return;
  precision = std::clamp(precision, 0, kMaxPrecision);
  char buf[16 + kMaxPrecision];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
  const char* e = std::find(buf, res.ptr, 'e');
  out.append(static_cast<const char*>(buf), e);
  out.push_back(upper ? 'E' : 'e');
  // e points at "e+XX" / "e-XX": rewrite without "+" and leading zeros.
  int x = 0;
  bool neg = false;
  const char* p = e + 1;
  if (p < res.ptr && (*p == '+' || *p == '-')) neg = (*p++ == '-');
  for (; p < res.ptr; ++p) x = x * 10 + (*p - '0');
  append_exp_digits(out, neg ? -x : x, false);
}
std::string exp_fixed(double v, int precision, bool upper) {
  std::string s;
  append_exp_fixed(s, v, precision, upper);
  return s;
}

void append_integer(std::string& out, int64_t v) {
  char b[24];
  // 24 bytes hold the 20 digits of the widest 64-bit value plus a sign.
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
void append_integer(std::string& out, uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
std::string integer(int64_t v) { std::string s; append_integer(s, v); return s; }
std::string integer(uint64_t v) { std::string s; append_integer(s, v); return s; }

// ---------------------------------------------------------------- reading

std::string_view ParseIntError::message() const {
  switch (kind) {
    case ParseIntErrorKind::Empty: return "cannot parse integer from empty string";
    case ParseIntErrorKind::InvalidDigit: return "invalid digit found in string";
    case ParseIntErrorKind::PosOverflow: return "number too large to fit in target type";
    case ParseIntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only for a kind outside the enumerators.
  return "invalid digit found in string";
}

std::string_view ParseFloatError::message() const {
  return kind == ParseFloatErrorKind::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

template <class T>
Result<T, ParseIntError> parse_int(std::string_view s) {
  if (s.empty()) return Err(ParseIntError{ParseIntErrorKind::Empty});
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    // A lone sign counts as an invalid digit, not as empty input.
    if (s.size() == 1) return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    neg = s[0] == '-';
    // Any '-' is rejected for unsigned types, even in "-0".
    if (neg && std::is_unsigned_v<T>) return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    i = 1;
  }
  using U = std::make_unsigned_t<T>;
  // Magnitude limit: max for positive, |min| for negative.
  const U limit = neg ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1)
                      : static_cast<U>(std::numeric_limits<T>::max());
  // limit is 127 for a positive int8_t and 128 for a negative one.
  U acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    const U d = static_cast<U>(c - '0');
    // After an overflow the loop keeps scanning, so "999x" still reports InvalidDigit rather than
    // overflow.
    if (!overflow) {
      // acc * 10 + d ≤ limit exactly when acc ≤ (limit - d) / 10, so the check never wraps. For
      // int8_t with acc = 12, d = 8 gives 11 < 12 and overflows, while d = 7 passes and gives 127.
      if (acc > static_cast<U>((limit - d) / 10)) overflow = true;
      else acc = static_cast<U>(acc * 10 + d);
    }
  }
  if (overflow) return Err(ParseIntError{neg ? ParseIntErrorKind::NegOverflow : ParseIntErrorKind::PosOverflow});
  // Negates through acc - 1 so the magnitude never exceeds T's maximum: "-128" for int8_t gives
  // acc = 128, then 0 - 127 - 1 = -128.
  if (neg) return static_cast<T>(static_cast<T>(0) - static_cast<T>(acc - 1) - 1);
  return static_cast<T>(acc);
}

// The template is defined here, so only these eight types are available to callers.
template Result<int8_t, ParseIntError> parse_int<int8_t>(std::string_view);
template Result<int16_t, ParseIntError> parse_int<int16_t>(std::string_view);
template Result<int32_t, ParseIntError> parse_int<int32_t>(std::string_view);
template Result<int64_t, ParseIntError> parse_int<int64_t>(std::string_view);
template Result<uint8_t, ParseIntError> parse_int<uint8_t>(std::string_view);
template Result<uint16_t, ParseIntError> parse_int<uint16_t>(std::string_view);
template Result<uint32_t, ParseIntError> parse_int<uint32_t>(std::string_view);
template Result<uint64_t, ParseIntError> parse_int<uint64_t>(std::string_view);

namespace {

// Only `a` is lower-cased, so `b` must already be lower case, as every literal passed below is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

template <class F>
Result<F, ParseFloatError> parse_float_impl(std::string_view s) {
  if (s.empty()) return Err(ParseFloatError{ParseFloatErrorKind::Empty});
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const auto invalid = Err(ParseFloatError{ParseFloatErrorKind::Invalid});
  if (body.empty()) return invalid;
  // Accepts "inf", "infinity" and "nan" in any letter case, with an optional sign. "-nan" gives a
  // NaN with its sign bit set.
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  if (iequals(body, "nan"))
    return neg ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
  // Validate the grammar ourselves: digits [. digits] [e [sign] digits].
  size_t i = 0, n_mant = 0, first_sig = std::string_view::npos, int_digits = 0;
  bool seen_point = false;
  long sig_pos = 0;  // decimal position of the first significant digit
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      ++n_mant;
      if (!seen_point) ++int_digits;
      if (c != '0' && first_sig == std::string_view::npos) {
        first_sig = i;
        // In "0.005" the '5' is the fourth mantissa digit, with one digit before the point, so
        // sig_pos = -3, the position of 5e-3.
        sig_pos = seen_point ? -static_cast<long>(n_mant - int_digits) : 0;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  // Text with no digits at all, such as "." or "e5", is rejected.
  if (n_mant == 0) return invalid;
  long exp10 = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return invalid;
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    if (i >= body.size()) return invalid;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c < '0' || c > '9') return invalid;
      // Digits beyond a magnitude of 1e8 are ignored, which keeps exp10 from overflowing; an
      // exponent that large already decides between infinity and zero.
      if (exp10 < 100000000) exp10 = exp10 * 10 + (c - '0');
    }
    if (eneg) exp10 = -exp10;
  }
  // A point with no digit after it ("1.", "1.e5") is dropped before
  // conversion so every library version reads the mantissa alike.
  F value{};
  const size_t point = body.find('.');
  const bool bare_point = point != std::string_view::npos &&
                          (point + 1 == body.size() || body[point + 1] < '0' || body[point + 1] > '9');
  std::string tmp;
  std::string_view text = body;
  if (bare_point) {
    tmp.assign(body);
    tmp.erase(point, 1);
    text = tmp;
  }
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars must consume the whole text; any leftover counts as invalid.
  if (res.ec == std::errc() && res.ptr != text.data() + text.size()) return invalid;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero. The decimal exponent of the first
    // significant digit decides which.
    long mag;
    // With no nonzero digit the value can only be zero.
    if (first_sig == std::string_view::npos) mag = -1;
    else if (sig_pos == 0) {
      // first significant digit lies in the integer part
      long lead = 0;
      for (size_t k = first_sig; k < body.size() && body[k] >= '0' && body[k] <= '9'; ++k) ++lead;
      // "12e400" has two leading digits, so mag = 1 + 400 and the result is infinity. "1e-400"
      // gives mag = -400 and the result is zero.
      mag = lead - 1 + exp10;
    } else {
      // "0.001e-400" has sig_pos = -3, so mag = -403 and the result is zero.
      mag = sig_pos + exp10;
    }
    value = mag >= 0 ? std::numeric_limits<F>::infinity() : F(0);
  } else if (res.ec != std::errc()) {
    return invalid;
  }
  // The sign is applied last: "-1e999" gives -infinity and "-0" gives -0.0.
  return neg ? -value : value;
}

}  // namespace

Result<double, ParseFloatError> parse_f64(std::string_view s) { return parse_float_impl<double>(s); }
Result<float, ParseFloatError> parse_f32(std::string_view s) { return parse_float_impl<float>(s); }

}  // namespace vorn_support::num
