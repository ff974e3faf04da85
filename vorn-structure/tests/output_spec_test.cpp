/*
 * Checks OutputSpec's JSON forms. An object has unknown keys ignored, with an absent format
 * defaulting to empty and an absent scale to null. An array takes its first element as the path.
 * Output always carries all three fields.
 */
#include <gtest/gtest.h>

#include "vorn-structure/src/output_spec_json.hpp"

using vorn_structure::OutputSpec;

TEST(OutputSpecJson, ObjectAndArrayForms) {
  auto a = vorn_json::read<OutputSpec>(R"({"path":"out.pdb","extra":1})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(*a, (OutputSpec{"out.pdb", "", std::nullopt}));
  EXPECT_EQ(vorn_json::to_text(*a), R"({"path":"out.pdb","format":"","scale":null})");
  auto b = vorn_json::read<OutputSpec>(R"(["x.gro"])");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (OutputSpec{"x.gro", "", std::nullopt}));
  auto c = vorn_json::read<OutputSpec>(R"({"path":"a","format":"gro","scale":0.1})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(vorn_json::to_text(*c), R"({"path":"a","format":"gro","scale":0.1})");
  const std::pair<const char*, const char*> errors[] = {
      {R"({"format":"pdb"})", "missing field `path`"},
      {R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {"[]", "invalid length 0, expected struct OutputSpec with 3 elements"},
      {"3", "invalid type: integer `3`, expected struct OutputSpec"},
  };
  for (auto [text, msg] : errors) {
    auto r = vorn_json::read<OutputSpec>(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind from position 0 matches the expected text only as a prefix of the message.
    EXPECT_EQ(r.error().to_string().rfind(msg, 0), 0u) << r.error().to_string();
  }
}
