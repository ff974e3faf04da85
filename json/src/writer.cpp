/*
 * Streams JSON text into a caller's string. Each scalar writer first calls before_value for its
 * comma and line break. Every open container pushes a flag on empty_, which key and before_value
 * clear once a member is written. value walks a Value tree recursively through these same calls.
 */
#include "json/src/writer.hpp"

#include "json/src/number_format.hpp"

namespace vorn_json {

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * empty_.size(), ' ');
}

void Writer::before_value() {
  // key has already written the separator and indentation for this member, so the value follows
  // the colon directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has nothing before it.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (opts_.pretty) newline_indent();
}

void Writer::key(std::string_view k) {
  // Without this check, empty_.back() would be called on an empty vector.
  if (empty_.empty()) return;  // a key outside an object is a caller's mistake; write nothing
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (opts_.pretty) newline_indent();
  append_quoted(out_, k);
  out_ += opts_.pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::end_object() {
  if (empty_.empty()) return;
  bool was_empty = empty_.back();
  empty_.pop_back();
  // An empty container closes on the same line, as {}; the pop comes first, so the closing brace
  // is indented to the parent's level.
  if (opts_.pretty && !was_empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::end_array() {
  if (empty_.empty()) return;
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (opts_.pretty && !was_empty) newline_indent();
  out_.push_back(']');
}

void Writer::null() { before_value(); out_ += "null"; }
void Writer::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
void Writer::u64(std::uint64_t v) { before_value(); detail::append_integer(out_, v); }
void Writer::i64(std::int64_t v) { before_value(); detail::append_integer(out_, v); }
void Writer::f64(double v) { before_value(); detail::append_json_number(out_, v, opts_.exp_plus); }
// The float is passed without widening, so it gets the fewest digits that read back to the same
// float.
void Writer::f32(float v) { before_value(); detail::append_json_number(out_, v, opts_.exp_plus); }
void Writer::string(std::string_view s) { before_value(); append_quoted(out_, s); }

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::UInt: u64(v.as_u64()); break;
    case Value::Kind::Int: i64(v.as_i64()); break;
    case Value::Kind::Float: f64(v.as_f64()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      // Members come in map order, so the keys are written sorted.
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v, WriteOptions opts) {
  std::string out;
  Writer w(out, opts);
  w.value(v);
  return out;
}

// The aggregate order is {pretty, exp_plus}; both helpers write "+" in exponents.
std::string to_compact(const Value& v) { return to_text(v, WriteOptions{false, true}); }
std::string to_pretty(const Value& v) { return to_text(v, WriteOptions{true, true}); }

}  // namespace vorn_json
