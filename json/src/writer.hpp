#pragma once
// JSON text writers.
//
// `Writer` streams JSON text into a caller's string, compact (no white space)
// or pretty (two spaces per level, every member and element on its own line,
// "key": value, empty containers as [] and {}). Records written directly use
// it to keep their declaration order; a `Value` written through it comes out
// with its object keys sorted.
//
// Numbers: integers in decimal; a double in the fewest digits that read back
// to it, plain inside the window 1e-5 <= |x| < 1e16 (integral values keep
// ".0"), exponent form outside it; a float in the fewest digits that read back
// to the same float; a value that is not finite as null. Strings escape the
// quote, the backslash and the characters below 0x20 (\b \f \n \r \t, else
// \u00xx); everything else is written as its UTF-8 bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/value.hpp"

namespace vorn_json {

struct WriteOptions {
  bool pretty = false;
  // Exponent form of doubles and floats writes "+" for positive exponents
  // ("1e+16"); without it "1e16".
  bool exp_plus = true;
  // Records are written the way their value tree prints (keys sorted at
  // every level, floats widened to double) without building the tree.
  bool sorted_keys = false;
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {}) : out_(out), opts_(opts) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);

  const WriteOptions& options() const { return opts_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  WriteOptions opts_;
  // One entry per open container: whether it has no member yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

std::string to_compact(const Value& v);
// Pretty text, no trailing newline.
std::string to_pretty(const Value& v);
std::string to_text(const Value& v, WriteOptions opts);

}  // namespace vorn_json
