// Reading, writing and number text against a reference table of inputs.
#include <gtest/gtest.h>

#include "json/tests/sample_records.hpp"
#include "support/src/number_text.hpp"

namespace {

// One row of the reference table. When ok is set, the read must succeed; otherwise error and path
// give the expected failure. A null trailing means the strict reread must succeed.
struct GoldenCase {
  const char* kind;
  const char* input;
  const char* ok;        // written back compactly, declaration order
  const char* error;     // message with position
  const char* path;      // path text of the failure
  const char* trailing;  // message of the trailing-text check, when it fails
  const char* pretty;    // pretty text (value trees)
};

const GoldenCase kCases[] = {
#include "json/tests/golden_cases.inc"
};

struct NumberCase {
  const char* kind;
  const char* text;
  const char* shortest;
  const char* widened;
};

// shortest is the writer's text for the parsed number; widened is a float's text after it goes
// through a Value as a double.
const NumberCase kNumbers[] = {
#include "json/tests/golden_numbers.inc"
};

// The reference writer shows exponents without "+".
const vorn_json::WriteOptions kRefCompact{false, false};
const vorn_json::WriteOptions kRefPretty{true, false};

// On success, the compact text must match, and a second read with reject_trailing set must fail
// with the table's trailing message or succeed when that column is null.
template <class T>
void check_record(const GoldenCase& c) {
  auto r = vorn_json::read<T>(c.input);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(vorn_json::to_text(*r, kRefCompact), c.ok);
    vorn_json::ReadOptions strict;
    strict.reject_trailing = true;
    auto s = vorn_json::read<T>(c.input, strict);
    if (c.trailing) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().to_string(), c.trailing);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    }
  } else {
    ASSERT_FALSE(r.ok()) << vorn_json::to_text(*r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().path_text(), c.path);
  }
}

// Reading from the parsed value tree of the input.
template <class T>
void check_value_record(const GoldenCase& c) {
  auto v = vorn_json::parse(c.input);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  auto r = vorn_json::read_value<T>(*v);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(vorn_json::to_text(*r, kRefCompact), c.ok);
  } else {
    ASSERT_FALSE(r.ok()) << vorn_json::to_text(*r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(r.error().positioned);
    EXPECT_EQ(r.error().path_text(), c.path);
  }
}

TEST(Golden, ReaderTable) {
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.input);
    std::string kind = c.kind;
    // The kind column picks the record type; kinds ending in "Value" read through a parsed tree.
    // Any other kind is parsed as a generic value, checked in compact and pretty text, and its
    // parse errors must carry an empty path.
    if (kind == "Sample") {
      check_record<sample::Sample>(c);
    } else if (kind == "ConstraintSpec") {
      check_record<sample::ConstraintSpec>(c);
    } else if (kind == "Holder") {
      check_record<sample::Holder>(c);
    } else if (kind == "Comp") {
      check_record<sample::Comp>(c);
    } else if (kind == "CompValue") {
      check_value_record<sample::Comp>(c);
    } else if (kind == "SampleValue") {
      check_value_record<sample::Sample>(c);
    } else if (kind == "ConstraintValue") {
      check_value_record<sample::ConstraintSpec>(c);
    } else {
      auto v = vorn_json::parse(c.input);
      if (c.ok) {
        ASSERT_TRUE(v.ok()) << v.error().to_string();
        EXPECT_EQ(vorn_json::to_text(*v, kRefCompact), c.ok);
        EXPECT_EQ(vorn_json::to_text(*v, kRefPretty), c.pretty);
      } else {
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().to_string(), c.error);
        EXPECT_TRUE(v.error().path.empty());
      }
    }
  }
}

TEST(Golden, NumberText) {
  for (const NumberCase& n : kNumbers) {
    SCOPED_TRACE(std::string(n.kind) + " " + n.text);
    std::string out;
    vorn_json::Writer w(out, kRefCompact);
    if (std::string(n.kind) == "f64") {
      auto x = vorn_support::num::parse_f64(n.text);
      ASSERT_TRUE(x.ok());
      w.f64(*x);
      EXPECT_EQ(out, n.shortest);
    } else {
      auto x = vorn_support::num::parse_f32(n.text);
      ASSERT_TRUE(x.ok());
      w.f32(*x);
      EXPECT_EQ(out, n.shortest);
      // The Value holds the float as a double, so widened may need more digits than shortest: 0.1f
      // widens to 0.10000000149011612.
      EXPECT_EQ(vorn_json::to_text(vorn_json::Value(*x), kRefCompact), n.widened);
    }
  }
}

}  // namespace
