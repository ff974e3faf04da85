#pragma once
// Where typed reading takes its values from.
//
// `Source` is the pull interface through which the typed readers of
// record.hpp read: scalars, arrays and objects, and the path of the value
// being read. Two sources exist:
//   - `TextSource` reads JSON text in one forward pass, with the strict
//     reader's messages and positions and the nesting limit;
//   - `ValueSource` reads an already parsed value tree (or a list of buffered
//     object entries); its failures carry no position.
//
// Failure placement follows one rule: syntax failures are positioned where
// the reader stands when it finds them; failures of the typed rules (wrong
// type, out of range, missing or duplicate field) are created unpositioned and
// take the position of the next `fix` (the end of the scalar just read, or of
// the enclosing array or object once its closing bracket has been consumed).
// Every failure is pinned to the path that is current when it is created.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/error.hpp"
#include "json/src/value.hpp"
#include "support/src/result.hpp"

namespace vorn_json {

using Status = vorn_support::Status<Error>;
template <class T>
using Result = vorn_support::Result<T, Error>;
using vorn_support::Err;

// A number as the reader found it.
struct Number {
  enum class Kind : unsigned char { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Buffered members of an object, in text order, repeats kept.
using Entries = std::vector<std::pair<std::string, Value>>;

enum Compound : unsigned { kSeq = 1, kMap = 2 };

// Descriptions used in messages.
std::string describe(const Value& v);             // "null", "boolean `true`", "integer `5`", ...
std::string describe_number(const Number& n);     // "integer `5`", "floating point `1.5`"
std::string describe_string(std::string_view s);  // string "..." (quotes and backslashes escaped)
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(std::size_t n, std::string_view expecting);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names);

class Source {
 public:
  virtual ~Source() = default;

  // ---- path of the value being read
  // A link of the chain refers to the key text held by the reading frame
  // that pushed it; links are turned into owned segments only on failure.
  struct Link {
    PathSegment::Kind kind;
    std::string_view key;
    std::size_t index;
  };
  using Chain = std::vector<Link>;

  void push_key(std::string_view k) {
    if (track_) chain_.push_back(Link{PathSegment::Kind::Key, k, 0});
  }
  void push_index(std::size_t i) {
    if (track_) chain_.push_back(Link{PathSegment::Kind::Index, {}, i});
  }
  void push_unknown() {
    if (track_) chain_.push_back(Link{PathSegment::Kind::Unknown, {}, 0});
  }
  void pop() {
    if (track_) chain_.pop_back();
  }
  const Chain& path() const { return chain_; }
  // "missing field `{field}`" at the current path (the record's), naming the
  // field when the path is tracked.
  Error missing(const std::string& field) const {
    Error e = fail("missing field `" + field + "`");
    if (track_) e.missing_field = field;
    return e;
  }

  // A failure of the typed rules, pinned to the current path, unpositioned.
  Error fail(std::string message) const {
    Error e;
    e.message = std::move(message);
    e.path = owned_path();
    return e;
  }
  std::vector<PathSegment> owned_path() const {
    std::vector<PathSegment> p;
    p.reserve(chain_.size());
    for (const Link& l : chain_) p.push_back(PathSegment{l.kind, std::string(l.key), l.index});
    return p;
  }
  // Positions an unpositioned failure where the reader stands (text only).
  virtual Status fix(Status s) = 0;

  // ---- scalars; a value of another type fails with "invalid type"
  virtual Status read_string(std::string& out, std::string_view expecting) = 0;
  virtual Status read_bool(bool& out, std::string_view expecting) = 0;
  virtual Status read_number(Number& out, std::string_view expecting) = 0;
  // Consumes a null if one stands next (is_null = true); else leaves the value.
  virtual Status take_null(bool& is_null) = 0;
  // Any value, as a value tree (objects: last repeated key wins).
  virtual Status read_any(Value& out) = 0;
  // Reads over one value.
  virtual Status skip() = 0;
  // A variant name: a string that must be one of `names`; buffered entries
  // also accept the alternative's index (an unsigned integer below names.size()).
  // Anything else fails with "invalid type" expecting "variant identifier".
  virtual Status read_variant_name(const std::vector<std::string_view>& names, std::size_t& index) = 0;
  // A unit variant: its name as a string, or a one-member object {"name": null}.
  virtual Status read_unit_variant(const std::vector<std::string_view>& names, std::size_t& index) = 0;

  // ---- arrays and objects
  // Opens an array (kSeq) or object (kMap) if `accept` allows it; else fails
  // with "invalid type" naming `expecting`.
  virtual Status begin(unsigned accept, std::string_view expecting, Compound& got) = 0;
  virtual Status next_element(bool& more) = 0;
  virtual Status next_key(std::string& key, bool& more) = 0;
  // Between a key and its value (the colon).
  virtual Status begin_value() = 0;
  // Closes what begin opened. Always consumes the closing bracket when it is
  // there; returns `inner` (positioned here) if it failed, else its own status.
  virtual Status end(Compound got, Status inner) = 0;

 protected:
  Chain chain_;
  bool track_ = true;
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, int depth_limit = 128)
      : s_(text), remaining_depth_(depth_limit) {}

  Status fix(Status s) override;
  Status read_string(std::string& out, std::string_view expecting) override;
  Status read_bool(bool& out, std::string_view expecting) override;
  Status read_number(Number& out, std::string_view expecting) override;
  Status take_null(bool& is_null) override;
  Status read_any(Value& out) override;
  Status skip() override;
  Status read_variant_name(const std::vector<std::string_view>& names, std::size_t& index) override;
  Status read_unit_variant(const std::vector<std::string_view>& names, std::size_t& index) override;
  Status begin(unsigned accept, std::string_view expecting, Compound& got) override;
  Status next_element(bool& more) override;
  Status next_key(std::string& key, bool& more) override;
  Status begin_value() override;
  Status end(Compound got, Status inner) override;

  // After the top-level value: only white space may follow ("trailing characters").
  Status finish();
  std::size_t offset() const { return i_; }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int ws();
  Error error_at(std::size_t index, std::string_view message) const;
  Error error(std::string_view m) const { return error_at(i_, m); }
  Error peek_error(std::string_view m) const { return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), m); }
  Status parse_ident(std::string_view rest);
  Status parse_number(bool positive, Number& out);
  Status parse_str(std::string& out);
  Status parse_escape(std::string& out);
  Status ignore_str();
  Status decode_hex(unsigned& n);
  Status ignore_number();
  Status invalid_type_here(std::string_view expecting);
  Status enter();

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_;
  std::vector<bool> first_;  // per open array/object: no element read yet
};

// Flavour of the messages of a value-tree source that differ between a
// parsed document and buffered object entries.
enum class ValueFlavour : unsigned char {
  Document,  // surplus array elements: "expected fewer elements in array"
  Buffered,  // surplus array elements: "expected {n} elements in sequence"
};

class ValueSource final : public Source {
 public:
  // Reads `root`; the path starts at `base` (whose key texts must outlive this
  // source) and grows only with `track`.
  ValueSource(const Value& root, ValueFlavour flavour, Chain base = {}, bool track = true);
  // Reads the object made of `entries`.
  ValueSource(const Entries& entries, ValueFlavour flavour, Chain base = {}, bool track = false);

  Status fix(Status s) override { return s; }
  Status read_string(std::string& out, std::string_view expecting) override;
  Status read_bool(bool& out, std::string_view expecting) override;
  Status read_number(Number& out, std::string_view expecting) override;
  Status take_null(bool& is_null) override;
  Status read_any(Value& out) override;
  Status skip() override { return {}; }
  Status read_variant_name(const std::vector<std::string_view>& names, std::size_t& index) override;
  Status read_unit_variant(const std::vector<std::string_view>& names, std::size_t& index) override;
  Status begin(unsigned accept, std::string_view expecting, Compound& got) override;
  Status next_element(bool& more) override;
  Status next_key(std::string& key, bool& more) override;
  Status begin_value() override { return {}; }
  Status end(Compound got, Status inner) override;

 private:
  struct Frame {
    const Value* container = nullptr;   // array or object
    const Entries* entries = nullptr;   // buffered entries
    std::size_t pos = 0;
    Object::const_iterator it;
  };
  Status type_error(std::string_view expecting) const;

  ValueFlavour flavour_;
  const Value* cur_ = nullptr;
  const Entries* root_entries_ = nullptr;
  std::vector<Frame> frames_;
};

// Parses a whole text as one value; only white space may follow it.
// Objects keep the last value of a repeated key.
Result<Value> parse(std::string_view text, int depth_limit = 128);
// The same, a failure keeping the path down to the value being read ("a.b"
// for a bad value of key "b" inside "a"; a key being read pins it to its
// object); a failure after the value (trailing characters) has the empty path.
Result<Value> parse_keeping_path(std::string_view text, int depth_limit = 128);

}  // namespace vorn_json
