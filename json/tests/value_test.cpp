// Value tree, text layouts, round trips, paths and pointers.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/src/json.hpp"

namespace {

using vorn_json::Value;

TEST(Value, ObjectsKeepKeysInByteOrderAndLastRepeatWins) {
  // Keys are ordered by byte: "A" (0x41) before "a" (0x61) before "z", with 0xC3 after all ASCII;
  // writing "z" again replaces 1 with 5.
  Value v = Value::object();
  v["z"] = Value(1);
  v["\xc3\xa9"] = Value(2);  // non-ASCII sorts after ASCII
  v["A"] = Value(3);
  v["a"] = Value(4);
  v["z"] = Value(5);
  EXPECT_EQ(vorn_json::to_compact(v), "{\"A\":3,\"a\":4,\"z\":5,\"\xc3\xa9\":2}");
}

TEST(Value, NumbersKeepTheirFormAndFloatsWiden) {
  // The float is widened to double, and the double's shortest text shows the float's inexact
  // value.
  EXPECT_EQ(vorn_json::to_compact(Value(0.1f)), "0.10000000149011612");
  EXPECT_EQ(vorn_json::to_compact(Value(-3)), "-3");
  // A negative integer is Int, a non-negative one UInt.
  EXPECT_EQ(Value(-3).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(3).kind(), Value::Kind::UInt);
  // NaN and infinity become the null Value.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()), Value());
  EXPECT_EQ(Value(std::numeric_limits<float>::infinity()), Value());
  // Value equality keeps the number forms apart.
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(Writer, PrettyLayoutAndDoubleLayout) {
  // Worked layout: 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, 2.5e-7 uses an exponent
  // while 0.00012 does not, -0.0 keeps its sign and integers stay without ".0".
  auto v = vorn_json::parse(R"({"b":[1,[],{}],"a":{"x":1e16,"y":2.5e-7,"z":12,"w":0.00012,"v":-0.0,"u":1e15}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(vorn_json::to_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"u\": 1000000000000000.0,\n"
            "    \"v\": -0.0,\n"
            "    \"w\": 0.00012,\n"
            "    \"x\": 1e+16,\n"
            "    \"y\": 2.5e-7,\n"
            "    \"z\": 12\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(vorn_json::to_compact(Value(Value::array())), "[]");
}

TEST(Writer, StringEscapes) {
  std::string s = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  EXPECT_EQ(vorn_json::to_compact(Value(s)), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(RoundTrip, ValueTextValueIsIdentity) {
  const char* texts[] = {
      R"({"z":[1,-2,3.5,1e-7,1e300,18446744073709551615,-9223372036854775808,0.1],"a":{"b":null,"c":true,"d":"\u00e9\n"}})",
      R"([[],{},[{}],"",0,-0.0,5e-324,1.7976931348623157e308])",
      R"("\ud83d\ude00")",
  };
  // Each text under all four option pairs must parse back to an equal value and write the same
  // text again.
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto v = vorn_json::parse(t);
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    for (bool pretty : {false, true}) {
      for (bool plus : {false, true}) {
        std::string text = vorn_json::to_text(*v, vorn_json::WriteOptions{pretty, plus});
        auto back = vorn_json::parse(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, *v) << text;
        EXPECT_EQ(vorn_json::to_text(*back, vorn_json::WriteOptions{pretty, plus}), text);
      }
    }
  }
}

TEST(Reader, DepthLimitIsConfigurable) {
  // Ten nested arrays need a limit of 11; with 10 the reader fails at the tenth bracket, column
  // 10.
  std::string deep = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(vorn_json::parse(deep, 11).ok());
  auto r = vorn_json::parse(deep, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 10");
}

TEST(Reader, BadInputNeverReadsPastTheText) {
  // Every prefix of a document fails cleanly or parses.
  std::string doc = R"({"a":[1,2.5e-3,{"b":"x\u00e9\"y"}],"c":null,"d":true})";
  // Every strict prefix, including the empty one, must fail; only the full text parses.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = vorn_json::parse(std::string_view(doc.data(), n));
    EXPECT_FALSE(r.ok()) << n;
  }
  EXPECT_TRUE(vorn_json::parse(doc).ok());
  // Invalid UTF-8 inside a string is refused.
  auto bad = vorn_json::parse("\"a\xff\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid unicode code point at line 1 column 4");
}

TEST(Reader, FailuresOfTheTextKeepThePathWhenAsked) {
  // text; the path of the value being read, as path text; the plain parse has none
  const std::pair<const char*, const char*> cases[] = {
      {R"({"box": {"size": NaN}})", "box.size"},      // not a JSON value
      {R"({"a": [1, {"b": -}]})", "a[1].b"},          // a bad number inside an array
      {R"({"a": {"b": 1, 7: 2}})", "a"},              // a key being read pins to its object
      {R"([1, 2] x)", "."},                            // after the value
      {R"({"a": 1)", "."},                             // the end of the text
  };
  for (const auto& [text, path] : cases) {
    auto kept = vorn_json::parse_keeping_path(text);
    ASSERT_FALSE(kept.ok()) << text;
    EXPECT_EQ(vorn_json::path_text(kept.error().path), path) << text;
    auto plain = vorn_json::parse(text);
    ASSERT_FALSE(plain.ok()) << text;
    EXPECT_TRUE(plain.error().path.empty()) << text;
    EXPECT_EQ(plain.error().to_string(), kept.error().to_string()) << text;
  }
  EXPECT_TRUE(vorn_json::parse_keeping_path(R"({"a": [1, {"b": 2}]})").ok());
}

TEST(Path, TextAndPointer) {
  using K = vorn_json::PathSegment::Kind;
  // path_text joins keys with dots and writes indices in brackets; json_pointer_of turns that text
  // into "/"-separated tokens.
  std::vector<vorn_json::PathSegment> p{{K::Key, "target", 0}, {K::Key, "blocks", 0}, {K::Index, "", 1},
                                        {K::Key, "count", 0}};
  EXPECT_EQ(vorn_json::path_text(p), "target.blocks[1].count");
  EXPECT_EQ(*vorn_json::json_pointer_of("target.blocks[1].count"), "/target/blocks/1/count");
  EXPECT_EQ(vorn_json::path_text({{K::Index, "", 3}}), "[3]");
  EXPECT_EQ(*vorn_json::json_pointer_of("[3]"), "/3");
  EXPECT_EQ(vorn_json::path_text({{K::Key, "target", 0}, {K::Unknown, "", 0}}), "target.?");
  EXPECT_EQ(*vorn_json::json_pointer_of("target.?"), "/target/?");
  EXPECT_EQ(vorn_json::path_text({}), ".");
  // The root path "." has no pointer form here and gives an empty optional.
  EXPECT_FALSE(vorn_json::json_pointer_of(".").has_value());
  // Keys are not escaped: "/" stays, "." cuts.
  EXPECT_EQ(*vorn_json::json_pointer_of("unit_library.a/b~c.x"), "/unit_library/a/b~c/x");
  // A pointer passes through, escaped or not.
  EXPECT_EQ(*vorn_json::json_pointer_of("/a/b"), "/a/b");
  // Text that already starts with "/" is returned unchanged, with the second argument set or not.
  EXPECT_EQ(*vorn_json::json_pointer_of("/a~b", true), "/a~b");
}

}  // namespace
