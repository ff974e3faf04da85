// Path-tracking reading of build requests: where a failure is pinned, its
// JSON pointer and its message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using vorn_build::contract::BuildRequest;
using vorn_build::contract::read_with_path;
using contract_test::Refusal;

// A minimal request with `target` and the extra top-level text spliced in.
std::string request(const std::string& target = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3})",
                    const std::string& extra = "") {
  // Fields come in the order request_id, source_ref, target, realization and artifacts, with the
  // extra text placed just before the closing brace. Error columns in the tests below depend on
  // this exact layout.
  return R"({"request_id":"r1","source_ref":{"bundle_id":"b1","bundle_path":"bundle.json"},"target":)" + target +
         R"(,"realization":{"conformation_mode":"extended"},"artifacts":{"coordinates":"out/p.pdb",)"
         R"("build_manifest":"out/m.json","charge_manifest":"out/c.json"})" +
         extra + "}";
}

// Builds a tree `levels` deep by nesting each level's node, children list and child object inside
// the previous child.
std::string branch_tree(int levels, bool leaf_children) {
  std::string open, close;
  for (int k = 0; k < levels; ++k) {
    open += R"({"token":"A","children":[{"parent_junction":"b","child_junction":"head","sequence":["A"],"repeat_count":1,"child":)";
    // Closing text is prepended so the innermost braces close first.
    close = "}]}" + close;
  }
  // The leaf either carries an empty children list or leaves it out, which adds or removes one
  // level of nesting.
  return open + (leaf_children ? R"({"token":"A","children":[]})" : R"({"token":"A"})") + close;
}

TEST(ContractReading, RefusedRequestsCarryPathAndMessage) {
  // Three cap overrides: an object, the same record in array form, and a third without its cap,
  // where reading fails.
  const std::string caps =
      R"(,"port_cap_overrides":[{"node_id":"n","port":"p","cap":{"token":"H"}},["n","q",["H"]],{"node_id":"n","port":"r"}])";
  // Syntax errors are pinned to the key last read, or to "/target/?" when the key is broken or not
  // yet reached. Type errors go to the field itself, and array-form errors go to the index, as in
  // "/realization/1". Null is refused for fields with defaults, repeated keys are refused, and a
  // number past 2^64−1 arrives as a float, so its message shows it rounded.
  contract_test::expect_refusals<BuildRequest>({
      {"empty text", "", "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", "  \n ", "", "EOF while parsing a value at line 2 column 1"},
      {"empty object", "{}", "", "missing field `request_id` at line 1 column 2"},
      {"not a record", "7", "", "invalid type: integer `7`, expected struct BuildRequest at line 1 column 1"},
      {"empty source_ref", R"({"request_id":"r","source_ref":{}})", "/source_ref",
       "missing field `bundle_id` at line 1 column 33"},
      {"quoted count", request(R"({"mode":"linear_homopolymer","n_repeat":"ten"})"), "/target/n_repeat",
       "invalid type: string \"ten\", expected usize at line 1 column 133"},
      {"third override lacks cap", request(R"({"mode":"polymer_graph"})", caps), "/port_cap_overrides/2",
       "missing field `cap` at line 1 column 372"},
      {"comma before brace", request(R"({"mode":"m",})"), "/target/?", "trailing comma at line 1 column 101"},
      {"unclosed ignored array", request(R"({"mode":"m","note":[1,2})"), "/target/note",
       "expected `,` or `]` at line 1 column 112"},
      {"array of four", R"(["vorn-build.agent.v1","r",["b","p"],{"mode":"m"}])", "",
       "invalid length 4, expected struct BuildRequest with 9 elements at line 1 column 50"},
      {"null validation", request(R"({"mode":"m"})", R"(,"validation":null)"), "/validation",
       "invalid type: null, expected struct ValidationSpec at line 1 column 266"},
      {"null list with default", request(R"({"mode":"m"})", R"(,"port_cap_overrides":null)"),
       "/port_cap_overrides", "invalid type: null, expected a sequence at line 1 column 274"},
      {"repeated key", request(R"({"mode":"m","mode":"n"})"), "/target", "duplicate field `mode` at line 1 column 106"},
      {"u8 above range", request(R"({"mode":"polymer_graph","graph_edges":[{"from":"a","to":"b","from_junction":"t","to_junction":"h","bond_order":256}]})"),
       "/target/graph_edges/0/bond_order", "invalid value: integer `256`, expected u8 at line 1 column 202"},
      {"negative seed", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":{"conformation_mode":"x","seed":-1}})",
       "/realization/seed", "invalid value: integer `-1`, expected u64 at line 1 column 104"},
      {"fractional seed", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":{"conformation_mode":"x","seed":1.5}})",
       "/realization/seed", "invalid type: floating point `1.5`, expected u64 at line 1 column 105"},
      {"seed above 64 bits", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":["x",18446744073709551616]})",
       "/realization/1", "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 95"},
      {"misspelt literal", request(R"({"mode":"m","graph_root":nul})"), "/target/graph_root", "expected ident at line 1 column 117"},
      {"missing colon", request(R"({"mode" "m"})"), "/target/mode", "expected `:` at line 1 column 97"},
      {"key not a string", request(R"({"mode":"m",7:1})"), "/target/?", "key must be a string at line 1 column 101"},
      {"missing comma in list", request(R"({"mode":"m","sequence":["A" "B"]})"), "/target/sequence",
       "expected `,` or `]` at line 1 column 117"},
      {"truncated", R"({"request_id":"r","target":{"mode":"m")", "/target/?", "EOF while parsing an object at line 1 column 38"},
      {"surplus array element", request(R"(["m"])", R"(,"validation":["deep","more"])"), "/validation",
       "trailing characters at line 1 column 264"},
  });
}

TEST(ContractReading, PathTextAndPointerOfAFailure) {
  // The second block's count is −2, which an unsigned count refuses.
  auto r = read_with_path<BuildRequest>(request(R"({"mode":"block_copolymer","blocks":[{"token":"A","count":1},{"token":"B","count":-2}]})"));
  ASSERT_FALSE(r.ok());
  // Path text joins keys with dots and puts array indices in brackets.
  EXPECT_EQ(r.error().path_text(), "target.blocks[1].count");
  EXPECT_EQ(r.error().json_pointer().value_or(""), "/target/blocks/1/count");
  // to_string puts the path text and a colon before the message.
  EXPECT_EQ(r.error().to_string(), "target.blocks[1].count: " + r.error().message);
  // The config error carries code E_CONFIG_VALIDATION, the pointer as its path, the same message
  // and severity "error".
  EXPECT_EQ(vorn_build::contract::to_compact_text(vorn_build::contract::config_validation_error(r.error())),
            R"({"code":"E_CONFIG_VALIDATION","path":"/target/blocks/1/count","message":")" + r.error().message +
                R"(","severity":"error"})");
  // An empty array fails at the top, where the path text is "." and there is no pointer, so the
  // config error has no path either.
  auto top = read_with_path<BuildRequest>("[]");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().path_text(), ".");
  EXPECT_FALSE(top.error().json_pointer().has_value());
  EXPECT_FALSE(vorn_build::contract::config_validation_error(top.error()).path.has_value());
}

TEST(ContractReading, AcceptsUnknownKeysTrailingTextAndArrayForm) {
  // Baseline request that each of the other forms below must equal.
  auto plain = read_with_path<BuildRequest>(request());
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  // Unknown keys at every level are dropped, text after the value is not examined.
  const std::string noisy = R"({"notes":1,"request_id":"r1","source_ref":{"bundle_id":"b1","x":{"y":[1,{"z":null}]},)"
                            R"("bundle_path":"bundle.json"},"target":{"mode":"linear_homopolymer","repeat_unit":"A",)"
                            R"("n_repeat":3,"extra":[true]},"realization":{"conformation_mode":"extended","q":"w"},)"
                            R"("artifacts":{"coordinates":"out/p.pdb","build_manifest":"out/m.json",)"
                            R"("charge_manifest":"out/c.json","n":0}} {"second":"object"} garbage)";
  // Unknown keys appear at the top, inside source_ref with nested arrays and objects, inside
  // target and inside realization. After the first value come a second object and loose words.
  auto r = read_with_path<BuildRequest>(noisy);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, *plain);
  // The same request as an array of its nine values.
  auto arr = read_with_path<BuildRequest>(
      R"(["vorn-build.agent.v1","r1",["b1","bundle.json"],["linear_homopolymer","A",3],["extended"],null,[],[],)"
      R"(["out/p.pdb",null,"out/m.json","out/c.json"]])");
  // The array form lists version, request_id, source_ref, target, realization, a null, two empty
  // lists and artifacts. Because it equals the object form, its first value matches what the
  // object form fills in for the absent version.
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(*arr, *plain);
}

TEST(ContractReading, NestingLimitCountsBuiltValuesOnly) {
  // Each branch tree level takes three levels of nesting below the target's
  // two: a node 41 levels down (with an empty children list: 127 levels) reads.
  auto ok = read_with_path<BuildRequest>(request(
      std::string(R"({"mode":"branched_polymer","branch_tree":)") + branch_tree(41, true) + "}"));
  // By the count above, 2 + 41·3 = 125 levels; the leaf node makes 126 and its empty list 127.
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  ASSERT_TRUE(ok->target.branch_tree.has_value());
  // 42 levels with no leaf list give 2 + 42·3 = 128, and the leaf node makes 129, which crosses
  // the limit.
  auto deep = read_with_path<BuildRequest>(request(
      std::string(R"({"mode":"branched_polymer","branch_tree":)") + branch_tree(42, false) + "}"));
  ASSERT_FALSE(deep.ok());
  // Only the message prefix must match; the column is left unchecked.
  EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error().message;
  // Values of ignored keys may nest deeper.
  auto ignored = read_with_path<BuildRequest>(
      request(R"({"mode":"m"})", R"(,"deep":)" + std::string(300, '[') + std::string(300, ']')));
  // Three hundred nested arrays under the unknown key "deep" are skipped without counting toward
  // the limit.
  EXPECT_TRUE(ignored.ok());
}

}  // namespace
