// Damaged input never crashes a reader: every failure is a positioned
// message, and whatever reads writes back to text that reads the same.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "json/tests/sample_records.hpp"

namespace {

// Seeds to mutate: a keyed Sample with an unknown key, a positional 12-element Sample, a Holder
// whose second constraint has an odd mode, shape and center, and a Comp.
const char* kSeeds[] = {
    R"({"name":"x","count":3,"tags":["a","b"],"note":null,"opt":7,"scale":0.5,"inner":{"a":1,"b":"q"},)"
    R"("map":{"k":1},"pair":[1,2],"extra":{"z":[1,2.5,{"u":null}]},"shift":-4,"flag":true,"other":[{}]})",
    R"(["x",1,[],null,null,2.5,{"a":1},{},null,null,0,true])",
    R"({"neutralize":{"enabled":true,"with":"NaCl"},"constraints":[{"mode":"inside","shape":"sphere",)"
    R"("center":[0,0,0],"radius":1},{"mode":{"below":null},"shape":6,"center":[0,0],"sigma":[1,1],"z0":0,"amplitude":1}]})",
    R"({"source":["artifact",{"path":"a\u00e9.pdb","topology":null}],"count":2})",
};

// xorshift64 step; a nonzero state never becomes zero, so the sequence keeps producing values.
std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// A failed read must carry a position with a column inside the text. A successful one must write
// text that reads back to the same text, and the tree reader must also accept that text.
template <class T>
void exercise(const std::string& text) {
  auto r = vorn_json::read<T>(text);
  if (!r.ok()) {
    EXPECT_TRUE(r.error().positioned) << text;
    EXPECT_LE(r.error().column, text.size());
    return;
  }
  std::string out = vorn_json::to_text(*r);
  auto again = vorn_json::read<T>(out);
  ASSERT_TRUE(again.ok()) << out << " " << again.error().to_string();
  EXPECT_EQ(vorn_json::to_text(*again), out);
  auto tree = vorn_json::parse(out);
  ASSERT_TRUE(tree.ok());
  auto from_tree = vorn_json::read_value<T>(*tree);
  ASSERT_TRUE(from_tree.ok()) << out << " " << from_tree.error().to_string();
}

TEST(Robustness, MutatedDocuments) {
  const char alphabet[] = "{}[]\",:0-1.eE\\u nt\x01\xff";
  // A fixed seed makes the same mutations on every run, so failures can be reproduced.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (const char* s : kSeeds) {
    std::string base = s;
    for (int round = 0; round < 600; ++round) {
      std::string t = base;
      int edits = 1 + static_cast<int>(next(seed) % 3);
      for (int e = 0; e < edits && !t.empty(); ++e) {
        std::size_t pos = next(seed) % t.size();
        // sizeof minus one leaves out the terminating NUL.
        char c = alphabet[next(seed) % (sizeof(alphabet) - 1)];
        switch (next(seed) % 4) {
          case 0: t[pos] = c; break;
          case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
          case 2: t.erase(pos, 1); break;
          // Truncation at pos can make t empty, which ends the edits early through the loop
          // condition.
          default: t.resize(pos); break;
        }
      }
      SCOPED_TRACE(t);
      exercise<sample::Sample>(t);
      exercise<sample::Holder>(t);
      exercise<sample::Comp>(t);
      auto v = vorn_json::parse(t);
      if (v.ok()) {
        // Pretty output of any parsed tree must parse back to an equal tree.
        auto back = vorn_json::parse(vorn_json::to_pretty(*v));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, *v);
      } else {
        EXPECT_TRUE(v.error().positioned);
      }
    }
  }
}

TEST(Robustness, DeepNestingFailsWithoutExhaustingTheStack) {
  // 200000 opening brackets must stop at the depth limit with an error, not by running out of
  // stack.
  std::string deep(200000, '[');
  auto v = vorn_json::parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // Deep nesting under an ignored key is read over iteratively.
  std::string ignored = R"({"name":"x","count":1,"opt":null,"inner":{"a":1},"skip":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  auto r = vorn_json::read<sample::Sample>(ignored);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
