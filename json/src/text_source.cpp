// The strict one-pass reader of JSON text.
#include <cstring>

#include "json/src/number_format.hpp"
#include "json/src/source.hpp"
#include "support/src/unicode.hpp"

namespace vorn_json {

namespace {

// These fixed texts of syntax failures are shared by parsing, skipping and typed reading, so the
// same fault reads alike whichever path finds it.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListComma = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectComma = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit of either case, or -1; decode_hex turns -1 into an invalid
// escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ------------------------------------------------------------ messages

std::string describe_number(const Number& n) {
  // Integers keep their exact signed or unsigned value. Only Float goes through display
  // formatting, so 1.5 gives "floating point `1.5`".
  std::string s;
  switch (n.kind) {
    case Number::Kind::UInt: s = "integer `"; detail::append_integer(s, n.u); break;
    case Number::Kind::Int: s = "integer `"; detail::append_integer(s, n.i); break;
    case Number::Kind::Float: s = "floating point `"; detail::append_display(s, n.f); break;
  }
  s.push_back('`');
  return s;
}

std::string describe_string(std::string_view v) {
  // Escaped the way the reader's messages show strings: quote and backslash
  // behind a backslash, the usual control escapes, other controls as \u{..}.
  static const char hex[] = "0123456789abcdef";
  std::string s = "string \"";
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case 0: s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += "\\u{";
          if (c >= 16) s.push_back(hex[c >> 4]);
          s.push_back(hex[c & 15]);
          s.push_back('}');
        } else {
          // Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters appear as
          // themselves.
          s.push_back(ch);
        }
    }
  }
  s.push_back('"');
  return s;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: { Number n; n.kind = Number::Kind::UInt; n.u = v.as_u64(); return describe_number(n); }
    case Value::Kind::Int: { Number n; n.kind = Number::Kind::Int; n.i = v.as_i64(); return describe_number(n); }
    case Value::Kind::Float: { Number n; n.kind = Number::Kind::Float; n.f = v.as_f64(); return describe_number(n); }
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expecting;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expecting) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expecting;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expecting) {
  std::string s = "invalid length ";
  detail::append_integer(s, static_cast<std::uint64_t>(n));
  s += ", expected ";
  s += expecting;
  return s;
}

// The wording depends on how many names are allowed: none, one, two joined by "or", or a comma
// list from three up. For example, names a, b, c give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string s = "unknown variant `";
  s += name;
  s += "`, ";
  if (names.empty()) {
    s += "there are no variants";
  } else if (names.size() == 1) {
    s += "expected `";
    s += names[0];
    s += "`";
  } else if (names.size() == 2) {
    s += "expected `";
    s += names[0];
    s += "` or `";
    s += names[1];
    s += "`";
  } else {
    s += "expected one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) s += ", ";
      s += "`";
      s += names[k];
      s += "`";
    }
  }
  return s;
}

// ------------------------------------------------------------ text reader

Error TextSource::error_at(std::size_t index, std::string_view message) const {
  Error e;
  e.message = std::string(message);
  e.path = owned_path();
  e.positioned = true;
  e.line = 1;
  std::size_t line_start = 0;
  const char* base = s_.data();
  // memchr scans only the bytes before index and steps p past each newline it finds, so the walk
  // is linear in index.
  for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', base + index - p))) != nullptr; ++p) {
    ++e.line;
    line_start = static_cast<std::size_t>(p - base) + 1;
  }
  e.column = index - line_start;
  return e;
}

// Only a failure without a position takes the reader's current place. Successes and positioned
// syntax failures pass through unchanged. error_at is called here only for its line and column.
Status TextSource::fix(Status s) {
  if (!s.ok() && !s.error().positioned) {
    Error e = std::move(s).error();
    Error at = error_at(i_, "");
    e.positioned = true;
    e.line = at.line;
    e.column = at.column;
    return Err(std::move(e));
  }
  return s;
}

// Skips the four JSON white-space bytes. It returns the next byte as 0..255 without consuming it,
// or -1 at the end of the text.
int TextSource::ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
    else return static_cast<unsigned char>(c);
  }
  return -1;
}

// Matches the rest of a keyword after its first letter has been consumed. A mismatch is reported
// just past the differing byte, so "nulx" fails after the x with expected ident.
Status TextSource::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return Err(error(kEofValue));
    char got = s_[i_++];
    if (got != want) return Err(error(kExpectedIdent));
  }
  return {};
}

Status TextSource::parse_number(bool positive, Number& out) {
  // On entry i_ stands at the first digit. For a negative number the minus has already been
  // consumed, so start steps back one byte and the text later given to parse_f64 keeps its sign.
  std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return Err(error(kEofValue));
  int c = static_cast<unsigned char>(s_[i_++]);
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero may not be followed by another digit, so "01" is an invalid number.
    if (is_digit(peek())) return Err(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
      // When the next digit would overflow 64 bits, the integer is abandoned and the text is
      // re-read as a float. For 2^64 = 18446744073709551616, sig before the last digit is
      // 1844674407370955161, which is greater than (2^64-1-6)/10 = 1844674407370955160, so it
      // becomes a float. 18446744073709551615 still fits.
      if (!is_float && (sig > (UINT64_MAX - d) / 10)) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return Err(error(kInvalidNumber));
  }
  if (peek() == '.') {
    ++i_;
    bool digit = false;
    while (is_digit(peek())) { ++i_; digit = true; }
    // A dot needs at least one digit after it. "1." at the end of the text is EOF while parsing a
    // value; "1.x" is an invalid number.
    if (!digit) return Err(peek_error(peek() >= 0 ? kInvalidNumber : kEofValue));
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    // The exponent needs a digit after its optional sign. "1e" at the end is EOF, and "1ex" is an
    // invalid number.
    if (i_ >= s_.size()) return Err(error(kEofValue));
    int d = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(d)) return Err(error(kInvalidNumber));
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::UInt;
      out.u = sig;
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Number::Kind::Int;
      // The subtraction is unsigned, so sig = 2^63 yields INT64_MIN without signed overflow.
      out.i = static_cast<std::int64_t>(0 - sig);
    }
    return {};
  }
  // Fractions, exponents and integers that overflowed are re-read from the original text, sign
  // included, by the shared float parser.
  auto parsed = vorn_support::num::parse_f64(s_.substr(start, i_ - start));
  if (!parsed.ok()) return Err(error(kInvalidNumber));
  double v = *parsed;
  // v - v is nonzero only for infinity or NaN, so a value such as 1e400 that overflows a double
  // fails as out of range.
  if (v - v != 0.0) return Err(error(kOutOfRange));
  out.kind = Number::Kind::Float;
  out.f = v;
  return {};
}

// Checks the same grammar as parse_number but builds no value, so it never reports out of range.
// skip consumes any minus sign before calling it.
Status TextSource::ignore_number() {
  int c = peek();
  if (c >= 0) ++i_;
  if (c == '0') {
    if (is_digit(peek())) return Err(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return Err(error(kInvalidNumber));
  }
  if (peek() == '.') {
    ++i_;
    bool digit = false;
    while (is_digit(peek())) { ++i_; digit = true; }
    if (!digit) return Err(peek_error(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    int d = peek();
    if (d >= 0) ++i_;
    if (!is_digit(d)) return Err(error(kInvalidNumber));
    while (is_digit(peek())) ++i_;
  }
  return {};
}

Status TextSource::decode_hex(unsigned& n) {
  // With fewer than four bytes left, the reader jumps to the end of the text and reports EOF
  // there, not at the escape.
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    return Err(error(kEofString));
  }
  n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(s_[i_++]));
    if (v < 0) return Err(error(kInvalidEscape));
    // Digits are accumulated high first, so "00e9" gives 0xe9.
    n = (n << 4) + static_cast<unsigned>(v);
  }
  return {};
}

Status TextSource::parse_escape(std::string& out) {
  // Called just after the backslash; the escaped result is appended to out.
  if (i_ >= s_.size()) return Err(error(kEofString));
  char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return Err(error(kInvalidEscape));
  }
  unsigned n1 = 0;
  if (auto st = decode_hex(n1); !st.ok()) return st;
  // A low surrogate is allowed only directly after a high one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return Err(error(kLoneSurrogate));
  // Any other unit below 0x10000 is its own code point and is written as UTF-8.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    vorn_support::unicode::append_utf8(out, static_cast<char32_t>(n1));
    return {};
  }
  if (i_ >= s_.size()) return Err(error(kEofString));
  if (s_[i_++] != '\\') return Err(error(kEndOfHexEscape));
  if (i_ >= s_.size()) return Err(error(kEofString));
  if (s_[i_++] != 'u') return Err(error(kEndOfHexEscape));
  unsigned n2 = 0;
  if (auto st = decode_hex(n2); !st.ok()) return st;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return Err(error(kLoneSurrogate));
  vorn_support::unicode::append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
  return {};
}

// Called after the opening quote. Each run of plain bytes is appended in one step, and escapes are
// decoded one at a time.
Status TextSource::parse_str(std::string& out) {
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Any byte below 0x20 ends the run; such a byte is allowed only in escaped form.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return Err(error(kEofString));
    char c = s_[i_];
    out.append(s_.data() + start, i_ - start);
    if (c == '"') {
      ++i_;
      // UTF-8 is checked once, on the whole decoded string at the closing quote, so a bad raw byte
      // is reported after the quote rather than where it stands.
      if (!vorn_support::unicode::is_valid_utf8(out)) return Err(error(kInvalidCodePoint));
      return {};
    }
    ++i_;
    if (c != '\\') return Err(error(kControl));
    if (auto st = parse_escape(out); !st.ok()) return st;
    start = i_;
  }
}

Status TextSource::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return Err(error(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') return Err(error(kControl));
    ++i_;
    if (i_ >= s_.size()) return Err(error(kEofString));
    char e = s_[i_++];
    if (e == 'u') {
      unsigned n = 0;
      if (auto st = decode_hex(n); !st.ok()) return st;
    } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
      return Err(error(kInvalidEscape));
    }
  }
}

// Reads the whole mismatched scalar so the message can name it; fix then positions the failure at
// its end. Reading 5 where a string is expected gives "invalid type: integer `5`, expected ...".
// Arrays and objects are named without being consumed. A syntax fault inside the scalar is
// returned instead.
Status TextSource::invalid_type_here(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (auto st = parse_ident("ull"); !st.ok()) return st;
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto st = parse_ident("rue"); !st.ok()) return st;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto st = parse_ident("alse"); !st.ok()) return st;
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string tmp;
      if (auto st = parse_str(tmp); !st.ok()) return st;
      found = describe_string(tmp);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') ++i_;
        Number n;
        if (auto st = parse_number(c != '-', n); !st.ok()) return st;
        found = describe_number(n);
        break;
      }
      return Err(peek_error(kExpectedValue));
  }
  return fix(Err(fail(invalid_type(found, expecting))));
}

Status TextSource::read_string(std::string& out, std::string_view expecting) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c != '"') return invalid_type_here(expecting);
  ++i_;
  // out is cleared only once a string really stands next; on a type mismatch it keeps its old
  // contents.
  out.clear();
  return parse_str(out);
}

Status TextSource::read_bool(bool& out, std::string_view expecting) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c == 't') {
    ++i_;
    // out is set before the rest of the keyword is checked, so it can change even when the call
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here(expecting);
}

Status TextSource::read_number(Number& out, std::string_view expecting) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c == '-') {
    ++i_;
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return invalid_type_here(expecting);
}

Status TextSource::take_null(bool& is_null) {
  is_null = false;
  // Only the first byte decides. Anything but n leaves the reader at the value with is_null false,
  // and an n that does not spell null fails.
  if (ws() != 'n') return {};
  ++i_;
  is_null = true;
  return parse_ident("ull");
}

Status TextSource::enter() {
  // Each open array or object uses one unit of the depth budget. With the default 128, the 128th
  // nested opening fails. On success the bracket is consumed and a first_ flag marks that no
  // member has been read yet.
  if (--remaining_depth_ == 0) return Err(peek_error(kRecursion));
  ++i_;
  first_.push_back(true);
  return {};
}

Status TextSource::begin(unsigned accept, std::string_view expecting, Compound& got) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c == '[' && (accept & kSeq)) {
    got = kSeq;
    return enter();
  }
  if (c == '{' && (accept & kMap)) {
    got = kMap;
    return enter();
  }
  return invalid_type_here(expecting);
}

// Does not consume ]; end does that. Before the first element a comma is not taken, and after it
// one is required. "[1,]" fails with trailing comma, and "[1 2]" with expected `,` or `]`.
Status TextSource::next_element(bool& more) {
  more = false;
  int c = ws();
  if (c == ']') return {};
  if (c == ',' && !first_.back()) {
    ++i_;
    c = ws();
  } else if (c >= 0) {
    if (!first_.back()) return Err(peek_error(kExpectedListComma));
    first_.back() = false;
  } else {
    return Err(peek_error(kEofList));
  }
  if (c == ']') return Err(peek_error(kTrailingComma));
  if (c < 0) return Err(peek_error(kEofValue));
  more = true;
  return {};
}

// Uses the same comma rules as next_element. On success the decoded key is in key and the reader
// stands before the colon, which begin_value consumes.
Status TextSource::next_key(std::string& key, bool& more) {
  more = false;
  int c = ws();
  if (c == '}') return {};
  if (c == ',' && !first_.back()) {
    ++i_;
    c = ws();
  } else if (c >= 0) {
    if (!first_.back()) return Err(peek_error(kExpectedObjectComma));
    first_.back() = false;
  } else {
    return Err(peek_error(kEofObject));
  }
  if (c == '"') {
    ++i_;
    key.clear();
    more = true;
    return parse_str(key);
  }
  if (c == '}') return Err(peek_error(kTrailingComma));
  if (c < 0) return Err(peek_error(kEofValue));
  // For example, {1:2} fails here with key must be a string.
  return Err(peek_error(kKeyMustBeString));
}

Status TextSource::begin_value() {
  int c = ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  return Err(peek_error(c >= 0 ? kExpectedColon : kEofObject));
}

Status TextSource::end(Compound got, Status inner) {
  // The depth unit and the first_ flag are given back before the close is sought, so state is
  // restored even when inner failed midway.
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  Status own;
  int c = ws();
  if (got == kSeq) {
    if (c == ']') {
      ++i_;
    } else if (c == ',') {
      ++i_;
      // In an array, a comma where the close was expected reports trailing comma if ] follows and
      // trailing characters otherwise. In an object the comma is not consumed.
      own = Err(peek_error(ws() == ']' ? kTrailingComma : kTrailingCharacters));
    } else {
      own = Err(peek_error(c >= 0 ? kTrailingCharacters : kEofList));
    }
  } else {
    if (c == '}') {
      ++i_;
    } else if (c == ',') {
      own = Err(peek_error(kTrailingComma));
    } else {
      own = Err(peek_error(c >= 0 ? kTrailingCharacters : kEofObject));
    }
  }
  // An inner failure wins and is positioned after any bracket just consumed. This end's own syntax
  // failure is reported only when inner succeeded.
  if (!inner.ok()) return fix(std::move(inner));
  return own;
}

Status TextSource::read_any(Value& out) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  switch (c) {
    case 'n':
      ++i_;
      out = Value();
      return parse_ident("ull");
    case 't':
      ++i_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++i_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++i_;
      std::string s;
      if (auto st = parse_str(s); !st.ok()) return st;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      if (auto st = enter(); !st.ok()) return st;
      Array arr;
      Status inner;
      // When an element fails, the loop stops with inner set. end still runs, consuming a bracket
      // if one is there and restoring the depth budget before the failure is returned.
      for (std::size_t k = 0;; ++k) {
        bool more = false;
        inner = next_element(more);
        if (!inner.ok() || !more) break;
        Value e;
        push_index(k);
        inner = read_any(e);
        pop();
        if (!inner.ok()) break;
        arr.push_back(std::move(e));
      }
      if (auto st = end(kSeq, std::move(inner)); !st.ok()) return st;
      out = Value(std::move(arr));
      return {};
    }
    case '{': {
      if (auto st = enter(); !st.ok()) return st;
      Object obj;
      Status inner;
      std::string key;
      for (;;) {
        bool more = false;
        // While the key itself is read, the path carries an Unknown link. A bad key is thereby
        // pinned to its object once parse_keeping_path strips that link.
        push_unknown();
        inner = next_key(key, more);
        pop();
        if (!inner.ok() || !more) break;
        Value e;
        // The link views key, which next_key overwrites only after this pop, so the view stays
        // valid while the value is read.
        push_key(key);
        inner = begin_value();
        if (inner.ok()) inner = read_any(e);
        pop();
        if (!inner.ok()) break;
        // insert_or_assign keeps the last value of a repeated key.
        obj.insert_or_assign(key, std::move(e));
      }
      if (auto st = end(kMap, std::move(inner)); !st.ok()) return st;
      out = Value(std::move(obj));
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') ++i_;
        Number n;
        if (auto st = parse_number(c != '-', n); !st.ok()) return st;
        switch (n.kind) {
          case Number::Kind::UInt: out = Value(n.u); break;
          case Number::Kind::Int: out = Value(n.i); break;
          case Number::Kind::Float: out = Value(n.f); break;
        }
        return {};
      }
      return Err(peek_error(kExpectedValue));
  }
}

Status TextSource::skip() {
  // Iterative, so that values under ignored keys may nest without limit.
  std::string stack;
  // enclosing is the innermost open frame, '[' or '{', while one of its members is read. Outer
  // frames wait on stack at one byte each, so nesting uses neither recursion nor the depth budget.
  char enclosing = 0;
  for (;;) {
    int c = ws();
    if (c < 0) return Err(peek_error(kEofValue));
    char frame = 0;
    switch (c) {
      case 'n': ++i_; if (auto st = parse_ident("ull"); !st.ok()) return st; break;
      case 't': ++i_; if (auto st = parse_ident("rue"); !st.ok()) return st; break;
      case 'f': ++i_; if (auto st = parse_ident("alse"); !st.ok()) return st; break;
      case '"': ++i_; if (auto st = ignore_str(); !st.ok()) return st; break;
      case '[':
      case '{':
        // Opening a container moves the current frame onto the stack. The new frame is carried in
        // frame until its first member or its close is seen.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-') {
          ++i_;
          if (auto st = ignore_number(); !st.ok()) return st;
        } else if (is_digit(c)) {
          if (auto st = ignore_number(); !st.ok()) return st;
        } else {
          return Err(peek_error(kExpectedValue));
        }
    }
    // After each value there are three cases. A just-opened frame accepts its close or a first
    // member, but no comma. A finished member of the enclosing frame needs a comma or the close.
    // With no frame open, the skipped value was a top-level scalar and skip is done.
    bool accept_comma;
    char fr;
    if (frame) {
      accept_comma = false;
      fr = frame;
    } else if (enclosing) {
      accept_comma = true;
      fr = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      fr = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    // A matching close consumes the bracket and resumes the parent frame, which then needs a comma
    // or its own close. Closing the outermost frame ends the skip, so in [[1]] both closes after
    // the 1 are handled here.
    for (;;) {
      c = ws();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      } else if ((c == ']' && fr == '[') || (c == '}' && fr == '{')) {
        // closes the frame
      } else if (c >= 0) {
        if (accept_comma) return Err(peek_error(fr == '[' ? kExpectedListComma : kExpectedObjectComma));
        break;
      } else {
        return Err(peek_error(fr == '[' ? kEofList : kEofObject));
      }
      ++i_;
      if (stack.empty()) return {};
      fr = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Inside an object each member begins with a string key and a colon, which are checked and
    // discarded before the loop reads the value.
    if (fr == '{') {
      c = ws();
      if (c == '"') ++i_;
      else return Err(peek_error(c >= 0 ? kKeyMustBeString : kEofObject));
      if (auto st = ignore_str(); !st.ok()) return st;
      c = ws();
      if (c == ':') ++i_;
      else return Err(peek_error(c >= 0 ? kExpectedColon : kEofObject));
    }
    enclosing = fr;
  }
}

Status TextSource::read_variant_name(const std::vector<std::string_view>& names, std::size_t& index) {
  int c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c != '"') return invalid_type_here("variant identifier");
  ++i_;
  std::string name;
  if (auto st = parse_str(name); !st.ok()) return st;
  // Names are compared byte for byte, in order, and the first match gives the index. An unknown
  // name fails with the allowed list, positioned after the string.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      index = k;
      return {};
    }
  }
  return fix(Err(fail(unknown_variant(name, names))));
}

Status TextSource::read_unit_variant(const std::vector<std::string_view>& names, std::size_t& index) {
  int c = ws();
  if (c == '"') return read_variant_name(names, index);
  if (c != '{') return Err(peek_error(c >= 0 ? kExpectedValue : kEofValue));
  // The object form {"Name": null} takes one depth unit by hand rather than through enter, since
  // its single member needs no first_ flag. The unit is returned after the null.
  if (--remaining_depth_ == 0) return Err(peek_error(kRecursion));
  ++i_;
  if (auto st = read_variant_name(names, index); !st.ok()) return st;
  if (auto st = begin_value(); !st.ok()) return st;
  c = ws();
  if (c < 0) return Err(peek_error(kEofValue));
  if (c == 'n') {
    ++i_;
    if (auto st = parse_ident("ull"); !st.ok()) return st;
  } else {
    // A member value other than null fails as invalid type expecting unit; for example, {"A": 1}.
    return invalid_type_here("unit");
  }
  ++remaining_depth_;
  c = ws();
  if (c == '}') {
    ++i_;
    return {};
  }
  // A second member, or any other byte before }, fails as expected value at that byte.
  return Err(error(c >= 0 ? kExpectedValue : kEofObject));
}

Status TextSource::finish() {
  if (ws() >= 0) {
    Error e = peek_error(kTrailingCharacters);
    // Trailing characters are found after the top-level value, so their failure has an empty path.
    e.path.clear();
    return Err(std::move(e));
  }
  return {};
}

Result<Value> parse_keeping_path(std::string_view text, int depth_limit) {
  TextSource src(text, depth_limit);
  Value v;
  Status st = src.read_any(v);
  if (st.ok()) st = src.finish();
  if (!st.ok()) {
    // Unknown links at the end of the path were pushed while a key was read. Dropping them pins
    // the failure to the object holding that key, so a bad key inside "a" gives the path a.
    Error e = std::move(st).error();
    while (!e.path.empty() && e.path.back().kind == PathSegment::Kind::Unknown) e.path.pop_back();
    return Err(std::move(e));
  }
  return v;
}

Result<Value> parse(std::string_view text, int depth_limit) {
  auto r = parse_keeping_path(text, depth_limit);
  // The result is the same as parse_keeping_path with the path dropped, so only the message and
  // position remain.
  if (!r.ok()) r.error().path.clear();
  return r;
}

}  // namespace vorn_json
