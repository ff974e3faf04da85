// Branch tree and graph target records, and cap bindings as the build
// contract reads them.
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/graph_target.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;
using contract_test::Refusal;

// Shared tree. Its first child holds a nested node whose own child is given in the four-value
// array form with no node. Its second child leaves out the sequence and carries an unknown "note"
// key, so reading has to fill in defaults and drop extras.
const char* kTree = R"({"token":"C","children":[{"parent_junction":"j1","child_junction":"head","sequence":["A","B"],)"
                    R"("repeat_count":2,"child":{"token":"D","children":[["j2","head",["A"],1]]}},)"
                    R"({"parent_junction":"j3","child_junction":"head","repeat_count":1,"note":"x"}]})";

TEST(GraphTargetRecords, BranchTreeReadsAndWritesBack) {
  auto only = read_with_path<BranchNode>(R"({"token":"A"})");
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(only->children.empty());
  // Writing fills in every field, so a bare token comes back with an explicit empty children list.
  EXPECT_EQ(to_compact_text(*only), R"({"token":"A","children":[]})");

  auto t = read_with_path<BranchNode>(kTree);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_EQ(t->children.size(), 2u);
  ASSERT_TRUE(t->children[0].child.has_value());
  EXPECT_EQ(t->children[0].child->token, "D");
  // The four-value array form leaves the child out, which reads as no node.
  EXPECT_FALSE(t->children[0].child->children[0].child.has_value());
  EXPECT_TRUE(t->children[1].sequence.empty());
  // Compact text keeps declaration order and writes defaults out. The nested array child becomes
  // an object with "child":null, and the second child gains "sequence":[] while its "note" key is
  // gone.
  EXPECT_EQ(to_compact_text(*t),
            R"({"token":"C","children":[{"parent_junction":"j1","child_junction":"head","sequence":["A","B"],)"
            R"("repeat_count":2,"child":{"token":"D","children":[{"parent_junction":"j2","child_junction":"head",)"
            R"("sequence":["A"],"repeat_count":1,"child":null}]}},{"parent_junction":"j3","child_junction":"head",)"
            R"("sequence":[],"repeat_count":1,"child":null}]})");
  // A copy is deep: changing it leaves the original alone.
  BranchNode copy = *t;
  // The child sits in an optional that holds a whole node, so changing the copy's nested token
  // must not reach the original, and the two records then compare unequal.
  copy.children[0].child->token = "E";
  EXPECT_EQ(t->children[0].child->token, "D");
  EXPECT_NE(copy, *t);
  // Pretty text and the sorted-key compact form of the JSON value must both read back to a record
  // equal to the original.
  for (const std::string& text : {to_pretty_text(*t), vorn_json::to_compact(to_json_value(*t))}) {
    auto back = read_with_path<BranchNode>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *t);
  }
  // An explicit null child is accepted like an absent one, and the omitted sequence defaults to
  // empty.
  auto null_child = read_with_path<BranchChild>(R"({"parent_junction":"a","child_junction":"b","repeat_count":1,"child":null})");
  ASSERT_TRUE(null_child.ok());
  EXPECT_FALSE(null_child->child.has_value());
}

TEST(GraphTargetRecords, GraphNodesAndEdges) {
  auto e = read_with_path<GraphTargetEdge>(R"({"from":"n1","to":"n2","from_junction":"tail","to_junction":"head"})");
  ASSERT_TRUE(e.ok());
  // The id is optional and absent here, and bond_order falls back to 1 when not given.
  EXPECT_FALSE(e->id.has_value());
  EXPECT_EQ(e->bond_order, 1);
  // Pretty text writes the absent id as null and puts it first, following declaration order.
  EXPECT_EQ(to_pretty_text(*e),
            "{\n  \"id\": null,\n  \"from\": \"n1\",\n  \"to\": \"n2\",\n  \"from_junction\": \"tail\",\n"
            "  \"to_junction\": \"head\",\n  \"bond_order\": 1\n}");
  // In array form the id comes first and bond_order is the optional sixth value, so five values
  // read with bond_order 1.
  auto five = read_with_path<GraphTargetEdge>(R"(["e1","n1","n2","tail","head"])");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->id, "e1");
  EXPECT_EQ(five->bond_order, 1);
  // 255 is the largest bond order a u8 holds; 256 is refused below.
  auto full = read_with_path<GraphTargetEdge>(R"(["e1","n1","n2","tail","head",255])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->bond_order, 255);
  // The JSON value form sorts its keys alphabetically, unlike the text forms, which follow
  // declaration order.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(*full)),
            R"({"bond_order":255,"from":"n1","from_junction":"tail","id":"e1","to":"n2","to_junction":"head"})");
  // A node array needs only id and token; applied_resname is written as null.
  auto n = read_with_path<GraphTargetNode>(R"(["n1","M2"])");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(to_compact_text(*n), R"({"id":"n1","token":"M2","applied_resname":null})");
  // A cap binding needs only its token, and port and junction come back null.
  auto cap = read_with_path<CapBinding>(R"(["H"])");
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(to_compact_text(*cap), R"({"token":"H","port":null,"junction":null})");
}

// Each refusal gives a name, the text read, the JSON pointer where the failure is pinned ("" for
// the top level) and the message. Columns count to the character where reading stopped. In the
// first case that is the closing brace of the 44-character object, where repeat_count is found
// missing.
TEST(GraphTargetRecords, ReadingRefusals) {
  contract_test::expect_refusals<BranchChild>({
      {"no repeat count", R"({"parent_junction":"a","child_junction":"b"})", "",
       "missing field `repeat_count` at line 1 column 44"},
      {"array of two", R"(["a","b"])", "", "invalid length 3, expected struct BranchChild with 5 elements at line 1 column 9"},
      {"array of three", R"(["a","b",[]])", "", "invalid length 3, expected struct BranchChild with 5 elements at line 1 column 12"},
      {"array of one", R"(["a"])", "", "invalid length 1, expected struct BranchChild with 5 elements at line 1 column 5"},
      {"null sequence", R"({"sequence":null})", "/sequence", "invalid type: null, expected a sequence at line 1 column 16"},
      {"child not a node", R"({"child":"x"})", "/child", "invalid type: string \"x\", expected struct BranchNode at line 1 column 12"},
  });
  // The deep case is pinned at /children/0/child, the innermost record that failed, because that
  // inner node lacks its token.
  contract_test::expect_refusals<BranchNode>({
      {"empty array", "[]", "", "invalid length 0, expected struct BranchNode with 2 elements at line 1 column 2"},
      {"null children", R"({"token":"A","children":null})", "/children",
       "invalid type: null, expected a sequence at line 1 column 28"},
      {"deep child failure", R"({"token":"A","children":[{"parent_junction":"a","child_junction":"b","repeat_count":1,"child":{"children":[]}}]})",
       "/children/0/child", "missing field `token` at line 1 column 109"},
  });
  // In array form a bond order of 256 is pinned at "/5", its array index, not at a field name. A
  // null bond order is refused even though the field has a default.
  contract_test::expect_refusals<GraphTargetEdge>({
      {"empty array", "[]", "", "invalid length 1, expected struct GraphTargetEdge with 6 elements at line 1 column 2"},
      {"array of one", R"(["e"])", "", "invalid length 1, expected struct GraphTargetEdge with 6 elements at line 1 column 5"},
      {"array of four", R"(["e","a","b","t"])", "", "invalid length 4, expected struct GraphTargetEdge with 6 elements at line 1 column 17"},
      {"bond order 256", R"(["e","a","b","t","h",256])", "/5", "invalid value: integer `256`, expected u8 at line 1 column 24"},
      {"null bond order", R"({"bond_order":null})", "/bond_order", "invalid type: null, expected u8 at line 1 column 18"},
  });
  contract_test::expect_refusals<GraphTargetNode>({
      {"array of one", R"(["n"])", "", "invalid length 1, expected struct GraphTargetNode with 3 elements at line 1 column 5"},
      {"edge as number", "3", "", "invalid type: integer `3`, expected struct GraphTargetNode at line 1 column 1"},
  });
  // A token is required even when other fields are present.
  contract_test::expect_refusals<CapBinding>({
      {"empty array", "[]", "", "invalid length 0, expected struct CapBinding with 3 elements at line 1 column 2"},
      {"no token", R"({"port":"p"})", "", "missing field `token` at line 1 column 12"},
  });
}

TEST(GraphTargetRecords, SchemaDefinitions) {
  // The document is draft-07. BranchNode and BranchChild refer to each other through $ref entries
  // under definitions, and the root repeats BranchNode's own properties with a title. Fields with
  // defaults (children, sequence, child) are left out of required.
  const vorn_json::Value tree = schema_document<BranchNode>();
  EXPECT_EQ(vorn_json::to_compact(tree),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"BranchChild":{"properties":)"
            R"({"child":{"anyOf":[{"$ref":"#/definitions/BranchNode"},{"type":"null"}],"default":null},)"
            R"("child_junction":{"type":"string"},"parent_junction":{"type":"string"},)"
            R"("repeat_count":{"format":"uint","minimum":0.0,"type":"integer"},)"
            R"("sequence":{"default":[],"items":{"type":"string"},"type":"array"}},)"
            R"("required":["child_junction","parent_junction","repeat_count"],"type":"object"},)"
            R"("BranchNode":{"properties":{"children":{"default":[],"items":{"$ref":"#/definitions/BranchChild"},)"
            R"("type":"array"},"token":{"type":"string"}},"required":["token"],"type":"object"}},)"
            R"("properties":{"children":{"default":[],"items":{"$ref":"#/definitions/BranchChild"},"type":"array"},)"
            R"("token":{"type":"string"}},"required":["token"],"title":"BranchNode","type":"object"})");
  const vorn_json::Value edge = schema_document<GraphTargetEdge>();
  // Required lists are sorted, and id and bond_order are left out because both have defaults.
  EXPECT_EQ(vorn_json::to_compact(*edge.find("required")), R"(["from","from_junction","to","to_junction"])");
  EXPECT_EQ(vorn_json::to_compact(*edge.find("properties")->find("bond_order")),
            R"({"default":1,"format":"uint8","minimum":0.0,"type":"integer"})");
  // The optional id shows as a string-or-null type with a null default.
  EXPECT_EQ(vorn_json::to_compact(*edge.find("properties")->find("id")), R"({"default":null,"type":["string","null"]})");
  const vorn_json::Value node = schema_document<GraphTargetNode>();
  EXPECT_EQ(vorn_json::to_compact(*node.find("required")), R"(["id","token"])");
  auto t = read_with_path<BranchNode>(kTree);
  ASSERT_TRUE(t.ok());
  // Each group gives a schema's pretty text, the texts it takes and the texts it turns away. The
  // refused texts lack a token or a repeat_count, nest a child without a token, carry a negative
  // bond order or lack to_junction.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(tree), {R"({"token":"A"})", to_compact_text(*t)},
                {R"({"children":[]})", R"({"token":"A","children":[{"parent_junction":"a","child_junction":"b"}]})",
                 R"({"token":"A","children":[{"parent_junction":"a","child_junction":"b","repeat_count":1,"child":{}}]})"}},
      {
                vorn_json::to_pretty(edge), {R"({"from":"a","to":"b","from_junction":"t","to_junction":"h","id":null})"},
                {R"({"from":"a","to":"b","from_junction":"t","to_junction":"h","bond_order":-1})",
                 R"({"from":"a","to":"b","from_junction":"t"})"}}});
}

}  // namespace
