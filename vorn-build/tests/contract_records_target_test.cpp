// The build target record: defaults of the terminus and tacticity records,
// every key in the written forms, composition order, array forms, the default
// terminus test and the schema.
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/target.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;
using contract_test::Refusal;

// A star_polymer target that sets all twenty keys and adds an unknown "other". It lists "B" twice
// in composition and mixes the object and two-element array forms in blocks. FullTargetRoundTrips
// shows the later "B":5 replacing "B":2 and "other" being dropped, and SchemaDocument uses the
// same text as a good instance.
const char* kFullTarget = R"({"mode":"star_polymer","repeat_unit":"A","n_repeat":10,"sequence":["A","B"],"repeat_count":2,)"
                          R"("blocks":[{"token":"A","count":3},["B",4]],"composition":{"B":2,"A":3,"B":5},"total_units":8,)"
                          R"("arm_count":3,"arm_length":4,"core_token":"C","core_junctions":["j1","j2","j3"],)"
                          R"("arm_sequence":["A"],"arm_repeat_count":4,"branch_tree":{"token":"A"},"graph_root":"n1",)"
                          R"("graph_nodes":[{"id":"n1","token":"A"}],"graph_edges":[],)"
                          R"("termini":{"head":"H","tail":"T"},"stereochemistry":{"mode":"isotactic"},"other":1})";

// When termini and stereochemistry are omitted, their fields are empty strings, not the "default"
// and "inherit" that an empty object gets in NestedRecordDefaultsAndArrayForms. Every absent
// optional key is still written, as null.
TEST(BuildTargetRecord, ModeOnlyWritesAllTwentyKeys) {
  auto t = read_with_path<BuildTarget>(R"({"mode":"linear_homopolymer"})");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->termini.head, "");
  EXPECT_EQ(t->termini.tail, "");
  EXPECT_EQ(t->stereochemistry.mode, "");
  // The pretty form indents by two spaces, writes keys in field order rather than sorted order,
  // and ends without a trailing newline.
  EXPECT_EQ(to_pretty_text(*t),
            "{\n  \"mode\": \"linear_homopolymer\",\n  \"repeat_unit\": null,\n  \"n_repeat\": null,\n"
            "  \"sequence\": null,\n  \"repeat_count\": null,\n  \"blocks\": null,\n  \"composition\": null,\n"
            "  \"total_units\": null,\n  \"arm_count\": null,\n  \"arm_length\": null,\n  \"core_token\": null,\n"
            "  \"core_junctions\": null,\n  \"arm_sequence\": null,\n  \"arm_repeat_count\": null,\n"
            "  \"branch_tree\": null,\n  \"graph_root\": null,\n  \"graph_nodes\": null,\n  \"graph_edges\": null,\n"
            "  \"termini\": {\n    \"head\": \"\",\n    \"tail\": \"\"\n  },\n  \"stereochemistry\": {\n"
            "    \"mode\": \"\"\n  }\n}");
  // Twenty keys: mode, the seventeen optional keys written as null, and the two nested records.
  EXPECT_EQ(to_json_value(*t).as_object().size(), 20u);
}

TEST(BuildTargetRecord, FullTargetRoundTrips) {
  auto t = read_with_path<BuildTarget>(kFullTarget);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_TRUE(t->composition.has_value());
  // A duplicate key inside the composition map is not refused, unlike the duplicate struct field
  // "mode" in ReadingRefusals; the later value wins, which leaves two entries.
  EXPECT_EQ(t->composition->size(), 2u);
  EXPECT_EQ(t->composition->at("A"), 3u);
  EXPECT_EQ(t->composition->at("B"), 5u);
  ASSERT_TRUE(t->blocks.has_value());
  EXPECT_EQ((*t->blocks)[1].token, "B");
  EXPECT_EQ((*t->blocks)[1].count, 4u);
  const std::string compact = to_compact_text(*t);
  // Composition is written with its keys sorted, A before B, even though the input listed B first.
  EXPECT_NE(compact.find(R"("composition":{"A":3,"B":5})"), std::string::npos);
  // branch_tree was read without children and is written with an empty children array, so the
  // reader fills that field by default.
  EXPECT_NE(compact.find(R"("branch_tree":{"token":"A","children":[]})"), std::string::npos);
  EXPECT_NE(compact.find(R"("graph_edges":[])"), std::string::npos);
  EXPECT_EQ(compact.find("other"), std::string::npos);
  const BuildTarget copy = *t;  // deep copy
  EXPECT_EQ(copy, *t);
  // Compact text, pretty text and the compact rendering of the JSON value must each read back
  // equal to the original.
  for (const std::string& text : {compact, to_pretty_text(*t), vorn_json::to_compact(to_json_value(*t))}) {
    auto back = read_with_path<BuildTarget>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, *t);
  }
}

TEST(BuildTargetRecord, NestedRecordDefaultsAndArrayForms) {
  // Present but empty nested objects take their per-field defaults, and an explicit null is
  // accepted for an optional key. ReadingRefusals shows null refused for termini and
  // stereochemistry.
  auto t = read_with_path<BuildTarget>(R"({"mode":"m","termini":{},"stereochemistry":{},"n_repeat":null})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->termini, (TerminiPolicy{"default", "default"}));
  EXPECT_EQ(t->stereochemistry.mode, "inherit");
  EXPECT_FALSE(t->n_repeat.has_value());
  // An empty array reads as a StereoSpec whose mode takes its default, and a partial termini
  // object fills only the missing tail. An empty array for BuildTarget itself is refused in
  // ReadingRefusals.
  auto head_only = read_with_path<BuildTarget>(R"({"mode":"m","termini":{"head":"H"},"stereochemistry":[]})");
  ASSERT_TRUE(head_only.ok());
  EXPECT_EQ(head_only->termini, (TerminiPolicy{"H", "default"}));
  EXPECT_EQ(head_only->stereochemistry.mode, "inherit");
  // In array form the elements fill mode, repeat_unit and n_repeat in field order; the unset
  // termini keep the empty-string field default rather than "default".
  auto arr = read_with_path<BuildTarget>(R"(["linear_homopolymer","A",10])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->repeat_unit, "A");
  EXPECT_EQ(arr->n_repeat, 10u);
  EXPECT_EQ(arr->termini.head, "");
  auto termini_arr = read_with_path<TerminiPolicy>(R"(["H"])");
  ASSERT_TRUE(termini_arr.ok());
  EXPECT_EQ(*termini_arr, (TerminiPolicy{"H", "default"}));
}

TEST(BuildTargetRecord, ReadingRefusals) {
  // Columns point at the last character of the offending token: in {"mode":"m","n_repeat":-3} the
  // 3 sits at column 25, and in "[]" the closing bracket is column 2. The pointer is "" for faults
  // of the whole document, such as a duplicate or missing top-level field or a target of the wrong
  // length or type. Map keys become pointer segments, as in /composition/A.
  contract_test::expect_refusals<BuildTarget>({
      {"negative count", R"({"mode":"m","n_repeat":-3})", "/n_repeat",
       "invalid value: integer `-3`, expected usize at line 1 column 25"},
      {"fractional count", R"({"mode":"m","n_repeat":2.5})", "/n_repeat",
       "invalid type: floating point `2.5`, expected usize at line 1 column 26"},
      {"null termini", R"({"mode":"m","termini":null})", "/termini",
       "invalid type: null, expected struct TerminiPolicy at line 1 column 26"},
      {"null stereochemistry", R"({"mode":"m","stereochemistry":null})", "/stereochemistry",
       "invalid type: null, expected struct StereoSpec at line 1 column 34"},
      {"mode twice", R"({"mode":"m","mode":"n"})", "", "duplicate field `mode` at line 1 column 18"},
      {"empty array", "[]", "", "invalid length 0, expected struct BuildTarget with 20 elements at line 1 column 2"},
      {"block of one", R"({"mode":"m","blocks":[["A"]]})", "/blocks/0",
       "invalid length 1, expected struct BlockSpec with 2 elements at line 1 column 27"},
      {"block without count", R"({"mode":"m","blocks":[{"token":"A"}]})", "/blocks/0",
       "missing field `count` at line 1 column 35"},
      {"string composition count", R"({"mode":"m","composition":{"A":"3"}})", "/composition/A",
       "invalid type: string \"3\", expected usize at line 1 column 34"},
      {"composition as list", R"({"mode":"m","composition":[]})", "/composition",
       "invalid type: sequence, expected a map at line 1 column 26"},
      {"target as text", R"("linear_homopolymer")", "",
       "invalid type: string \"linear_homopolymer\", expected struct BuildTarget at line 1 column 20"},
      {"no mode", R"({"repeat_unit":"A"})", "", "missing field `mode` at line 1 column 19"},
  });
}

TEST(BuildTargetRecord, DefaultTerminiPolicy) {
  // The check trims surrounding whitespace, including the Unicode no-break and em spaces, ignores
  // case, and accepts the empty string, "default", "training" and "source_default".
  for (const char* p : {"", "   ", "default", "DEFAULT", " Default\t", "training", "Training ", "source_default",
                        "\u00a0SOURCE_default\u2003"})
    EXPECT_TRUE(is_default_termini_policy(p)) << '"' << p << '"';
  // Everything else fails: a hyphen in place of the underscore, an extra suffix, or whitespace
  // inside the word, as "default x" and "d efault" show.
  for (const char* p : {"H", "source-default", "defaults", "default x", "source_default_", "d efault"})
    EXPECT_FALSE(is_default_termini_policy(p)) << '"' << p << '"';
}

TEST(BuildTargetRecord, SchemaDocument) {
  const vorn_json::Value doc = schema_document<BuildTarget>();
  EXPECT_EQ(doc.find("title")->as_string(), "BuildTarget");
  EXPECT_EQ(vorn_json::to_compact(*doc.find("required")), R"(["mode"])");
  const vorn_json::Value& props = *doc.find("properties");
  EXPECT_EQ(props.as_object().size(), 20u);
  // The schema default for termini is the empty-string field default, while the TerminiPolicy
  // definition gives each of its own fields "default"; the reference sits inside allOf next to
  // that default.
  EXPECT_EQ(vorn_json::to_compact(*props.find("termini")),
            R"({"allOf":[{"$ref":"#/definitions/TerminiPolicy"}],"default":{"head":"","tail":""}})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("stereochemistry")),
            R"({"allOf":[{"$ref":"#/definitions/StereoSpec"}],"default":{"mode":""}})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("composition")),
            R"({"additionalProperties":{"format":"uint","minimum":0.0,"type":"integer"},"default":null,"type":["object","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("blocks")),
            R"({"default":null,"items":{"$ref":"#/definitions/BlockSpec"},"type":["array","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("branch_tree")),
            R"({"anyOf":[{"$ref":"#/definitions/BranchNode"},{"type":"null"}],"default":null})");
  const vorn_json::Value& defs = *doc.find("definitions");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("BlockSpec")),
            R"({"properties":{"count":{"format":"uint","minimum":0.0,"type":"integer"},"token":{"type":"string"}},)"
            R"("required":["count","token"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("TerminiPolicy")),
            R"({"properties":{"head":{"default":"default","type":"string"},"tail":{"default":"default","type":"string"}},"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("StereoSpec")),
            R"({"properties":{"mode":{"default":"inherit","type":"string"}},"type":"object"})");
  // The schema describes the object form of records only.
  auto full = read_with_path<BuildTarget>(kFullTarget);
  ASSERT_TRUE(full.ok());
  // The bad instances repeat readings refused above: a missing mode, a null termini, a negative
  // count and a block without count, so the schema and the reader agree on them. The macro skips
  // the test when python3 or jsonschema is absent.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(doc), {R"({"mode":"x"})", to_compact_text(*full), to_pretty_text(*full)},
                {R"({"repeat_unit":"A"})", R"({"mode":"m","termini":null})", R"({"mode":"m","composition":{"A":-1}})",
                 R"({"mode":"m","blocks":[{"token":"A"}]})"}}});
}

}  // namespace
