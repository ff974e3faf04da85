// Realization, relaxation and conformer policy records: defaults, numbers in
// the written forms, pairs, array forms, per-connection settings and schema.
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;
using contract_test::Refusal;

TEST(RealizationRecords, MinimalAndFullRealization) {
  // Only conformation_mode is required, and the other four fields stay empty.
  auto min = read_with_path<Realization>(R"({"conformation_mode":"extended"})");
  ASSERT_TRUE(min.ok()) << min.error().to_string();
  EXPECT_EQ(*min, (Realization{"extended", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Empty optionals are written as null, in declaration order.
  EXPECT_EQ(to_compact_text(*min),
            R"({"conformation_mode":"extended","seed":null,"alignment_axis":null,"ensemble_size":null,"relax":null})");

  // The seed is the largest u64, the axis text keeps its spaces, and the unknown "x" key is
  // dropped.
  auto full = read_with_path<Realization>(
      R"({"conformation_mode":"ensemble","seed":18446744073709551615,"alignment_axis":" -y ","ensemble_size":3,)"
      R"("relax":{"mode":"targeted_stearic","steps":5,"step_scale":0.1,"clash_scale":60},"x":[]})");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->seed, 18446744073709551615ull);
  ASSERT_TRUE(full->relax.has_value());
  EXPECT_EQ(full->relax->mode, "targeted_stearic");  // read as given; the pipeline maps the spelling
  // Pretty text writes 0.1 as 0.1 and the whole float 60 as 60.0.
  EXPECT_EQ(to_pretty_text(*full),
            "{\n  \"conformation_mode\": \"ensemble\",\n  \"seed\": 18446744073709551615,\n"
            "  \"alignment_axis\": \" -y \",\n  \"ensemble_size\": 3,\n  \"relax\": {\n"
            "    \"mode\": \"targeted_stearic\",\n    \"steps\": 5,\n    \"step_scale\": 0.1,\n"
            "    \"clash_scale\": 60.0\n  }\n}");
  // The JSON value holds the f32 widened to double, so 0.1 shows as 0.10000000149011612, and its
  // keys are sorted.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(*full->relax)),
            R"({"clash_scale":60.0,"mode":"targeted_stearic","step_scale":0.10000000149011612,"steps":5})");
  // Reading the compact text back gives an equal record, so both the f32 and the 64-bit seed
  // survive the round trip.
  auto back = read_with_path<Realization>(to_compact_text(*full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *full);
}

TEST(RealizationRecords, RelaxDefaultsAndNull) {
  // An empty relax object is kept as present, with mode "graph_spring" and every other field
  // empty.
  auto empty = read_with_path<Realization>(R"({"conformation_mode":"extended","relax":{}})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->relax.has_value());
  EXPECT_EQ(*empty->relax, (RelaxSpec{"graph_spring", std::nullopt, std::nullopt, std::nullopt}));
  // The array form may be empty because every RelaxSpec field has a default.
  auto arr = read_with_path<RelaxSpec>("[]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->mode, "graph_spring");
  // Explicit nulls for optional fields read as absent.
  auto none = read_with_path<Realization>(R"({"conformation_mode":"extended","relax":null,"seed":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->relax.has_value());
  EXPECT_FALSE(none->seed.has_value());
  // Array form: only the mode is required.
  auto two = read_with_path<Realization>(R"(["random_walk",7])");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->seed, 7u);
}

TEST(RealizationRecords, ConformerPolicyDefaultsAndOverrides) {
  // Every policy field has a default, so an empty object reads.
  auto empty = read_with_path<ConformerPolicy>("{}");
  ASSERT_TRUE(empty.ok());
  // The defaults are layout "auto", torsion "trans", spread "even" and ring "auto", with no angles
  // and no overrides.
  EXPECT_EQ(to_compact_text(*empty),
            R"({"layout_mode":"auto","default_torsion":"trans","default_torsion_deg":null,"torsion_window_deg":null,)"
            R"("branch_spread":"even","ring_mode":"auto","edge_overrides":[]})");
  // The empty array form reads the same as the empty object.
  EXPECT_EQ(*read_with_path<ConformerPolicy>("[]"), *empty);
  // The first override is an object with only its edge id. The second uses the five-value array
  // form with free text as its ring mode.
  auto p = read_with_path<ConformerPolicy>(
      R"({"default_torsion":"sample_window","torsion_window_deg":[-60,60],"edge_overrides":[{"edge_id":"e2"},)"
      R"(["e3","fixed_deg",60,[1.5,2],"anything"]]})");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // Whole numbers in the window are read as floats.
  EXPECT_EQ(p->torsion_window_deg, (std::array<float, 2>{-60.0f, 60.0f}));
  ASSERT_EQ(p->edge_overrides.size(), 2u);
  // An override's torsion_mode defaults to "trans", not to the policy's default torsion.
  EXPECT_EQ(p->edge_overrides[0].torsion_mode, "trans");
  // Ring modes are kept as the text given, with no check against a set of names.
  EXPECT_EQ(p->edge_overrides[1].ring_mode, "anything");
  EXPECT_EQ(to_compact_text(p->edge_overrides[1]),
            R"({"edge_id":"e3","torsion_mode":"fixed_deg","torsion_deg":60.0,"torsion_window_deg":[1.5,2.0],"ring_mode":"anything"})");
}

TEST(RealizationRecords, ReadingRefusals) {
  // Numbers are checked against the field's type, so −1 for unsigned steps, 2.5 for a size and a
  // string for an f32 are refused and pinned at that field.
  contract_test::expect_refusals<Realization>({
      {"missing mode", "{}", "", "missing field `conformation_mode` at line 1 column 2"},
      {"negative steps", R"({"conformation_mode":"x","relax":{"steps":-1}})", "/relax/steps",
       "invalid value: integer `-1`, expected usize at line 1 column 44"},
      {"fractional ensemble", R"({"conformation_mode":"x","ensemble_size":2.5})", "/ensemble_size",
       "invalid type: floating point `2.5`, expected usize at line 1 column 44"},
      {"string scale", R"({"conformation_mode":"x","relax":{"step_scale":"big"}})", "/relax/step_scale",
       "invalid type: string \"big\", expected f32 at line 1 column 52"},
      {"empty array", "[]", "", "invalid length 0, expected struct Realization with 5 elements at line 1 column 2"},
  });
  // Null for a defaulted text is refused, and the window must hold exactly two numbers: one too
  // few is a length error, one too many is trailing characters. An override needs its edge id in
  // both forms.
  contract_test::expect_refusals<ConformerPolicy>({
      {"null text with default", R"({"layout_mode":null})", "/layout_mode",
       "invalid type: null, expected a string at line 1 column 19"},
      {"window of one", R"({"torsion_window_deg":[10]})", "/torsion_window_deg",
       "invalid length 1, expected an array of length 2 at line 1 column 26"},
      {"window of three", R"({"torsion_window_deg":[1,2,3]})", "/torsion_window_deg",
       "trailing characters at line 1 column 28"},
      {"override without edge", R"({"edge_overrides":[{"torsion_mode":"cis"}]})", "/edge_overrides/0",
       "missing field `edge_id` at line 1 column 41"},
      {"override as empty array", R"({"edge_overrides":[[]]})", "/edge_overrides/0",
       "invalid length 0, expected struct EdgeConformerOverride with 5 elements at line 1 column 21"},
  });
}

TEST(RealizationRecords, ConnectionSettings) {
  // With no policy the result is auto layout, even spread and trans torsion, with no torsion
  // angle, window or ring mode.
  EXPECT_EQ(connection_settings(std::nullopt, "e1"),
            (ConnectionSettings{"auto", "even", "trans", std::nullopt, std::nullopt, std::nullopt}));
  ConformerPolicy p;
  p.layout_mode = "mixed";
  p.branch_spread = "staggered";
  p.default_torsion = "gauche_plus";
  p.default_torsion_deg = 30.0f;
  p.torsion_window_deg = std::array<float, 2>{-10.0f, 10.0f};
  p.ring_mode = "planar";
  p.edge_overrides.push_back(EdgeConformerOverride{"e2", "trans", std::nullopt, std::nullopt, std::nullopt});
  p.edge_overrides.push_back(EdgeConformerOverride{"e2", "cis", 5.0f, std::nullopt, "puckered"});
  p.edge_overrides.push_back(EdgeConformerOverride{"e3", "fixed_deg", 90.0f, std::array<float, 2>{1.0f, 2.0f}, "puckered"});
  // Two overrides share e2, so the order of lookup decides which applies, and e3 sets every
  // override field.
  const std::optional<ConformerPolicy> op = p;
  // No override: the policy's settings.
  EXPECT_EQ(connection_settings(op, "e1"), (ConnectionSettings{"mixed", "staggered", "gauche_plus", 30.0f,
                                                               std::array<float, 2>{-10.0f, 10.0f}, "planar"}));
  // The first of two overrides wins; its default torsion "trans" replaces the policy's.
  EXPECT_EQ(connection_settings(op, "e2"), (ConnectionSettings{"mixed", "staggered", "trans", 30.0f,
                                                               std::array<float, 2>{-10.0f, 10.0f}, "planar"}));
  // The set fields of e3's override replace the policy's torsion mode, angle, window and ring
  // mode. Layout and spread come from the policy, since an override has no field for them.
  EXPECT_EQ(connection_settings(op, "e3"), (ConnectionSettings{"mixed", "staggered", "fixed_deg", 90.0f,
                                                               std::array<float, 2>{1.0f, 2.0f}, "puckered"}));
  // Edge ids match case by case, so "E2" matches no override and takes the policy's torsion.
  EXPECT_EQ(connection_settings(op, "E2").torsion_mode, "gauche_plus");  // exact text only
  // These helpers give the same defaults that the policy and override fields fall back to.
  EXPECT_EQ(default_ring_mode(), "auto");
  EXPECT_EQ(default_torsion_mode(), "trans");
  EXPECT_EQ(default_branch_spread(), "even");
}

TEST(RealizationRecords, SchemaDefinitions) {
  const vorn_json::Value doc = schema_document<Realization>();
  const vorn_json::Value& defs = *doc.find("definitions");
  // Optional fields show a null default and a type list that includes "null". Seed is a uint64
  // with minimum 0, ensemble_size is a uint, and relax refers to its definition or null.
  EXPECT_EQ(vorn_json::to_compact(*doc.find("properties")),
            R"({"alignment_axis":{"default":null,"type":["string","null"]},"conformation_mode":{"type":"string"},)"
            R"("ensemble_size":{"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]},)"
            R"("relax":{"anyOf":[{"$ref":"#/definitions/RelaxSpec"},{"type":"null"}],"default":null},)"
            R"("seed":{"default":null,"format":"uint64","minimum":0.0,"type":["integer","null"]}})");
  // RelaxSpec has no required list because every field has a default.
  EXPECT_EQ(vorn_json::to_compact(*defs.find("RelaxSpec")),
            R"({"properties":{"clash_scale":{"default":null,"format":"float","type":["number","null"]},)"
            R"("mode":{"default":"graph_spring","type":"string"},)"
            R"("step_scale":{"default":null,"format":"float","type":["number","null"]},)"
            R"("steps":{"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]}},"type":"object"})");
  const vorn_json::Value policy = schema_document<ConformerPolicy>();
  // No policy field is required.
  EXPECT_EQ(policy.find("required"), nullptr);
  // The fixed-length window appears as minItems and maxItems of 2.
  EXPECT_EQ(vorn_json::to_compact(*policy.find("properties")->find("torsion_window_deg")),
            R"({"default":null,"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,"type":["array","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*policy.find("properties")->find("edge_overrides")),
            R"({"default":[],"items":{"$ref":"#/definitions/EdgeConformerOverride"},"type":"array"})");
  const vorn_json::Value& over = *policy.find("definitions")->find("EdgeConformerOverride");
  // Only edge_id is required.
  EXPECT_EQ(vorn_json::to_compact(*over.find("required")), R"(["edge_id"])");
  EXPECT_EQ(vorn_json::to_compact(*over.find("properties")->find("torsion_mode")), R"({"default":"trans","type":"string"})");
  EXPECT_EQ(vorn_json::to_compact(*over.find("properties")->find("ring_mode")),
            R"({"default":null,"type":["string","null"]})");
  // The policy schema must take an empty object and a window with a fractional override angle. It
  // must turn away a one-number window, an override without an edge id and a null layout mode, the
  // same cases the reader refuses above.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(policy),
                {"{}", R"({"torsion_window_deg":[-60,60],"edge_overrides":[{"edge_id":"e","torsion_deg":1.5}]})"},
                {R"({"torsion_window_deg":[10]})", R"({"edge_overrides":[{"torsion_mode":"cis"}]})",
                 R"({"layout_mode":null})"}}});
}

}  // namespace
