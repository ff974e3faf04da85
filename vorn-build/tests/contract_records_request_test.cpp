// The build request record: defaults, written forms, array forms, derived
// output paths and the request schema.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;
using contract_test::Refusal;

// kMinimal holds only the keys the request schema lists as required, at the top and in each nested
// record, so every other field takes its default.
const char* kMinimal =
    R"({"request_id":"r1","source_ref":{"bundle_id":"b1","bundle_path":"bundle.json"},)"
    R"("target":{"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3},)"
    R"("realization":{"conformation_mode":"extended"},)"
    R"("artifacts":{"coordinates":"out/p.pdb","build_manifest":"out/m.json","charge_manifest":"out/c.json"}})";

// Every key given, with undeclared keys sprinkled in.
const char* kFull = R"({
  "schema_version": "vorn-build.agent.v1", "request_id": "full \"quoted\"\tüñí",
  "source_ref": {"bundle_id": "b1", "bundle_path": "data/bundle.json", "notes": "x",
                 "bundle_digest": "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
  "target": {"mode": "polymer_graph", "graph_root": "n1",
             "graph_nodes": [{"id": "n1", "token": "A"}, {"id": "n2", "token": "M2", "applied_resname": "MOT"}],
             "graph_edges": [{"from": "n1", "to": "n2", "from_junction": "tail", "to_junction": "head", "bond_order": 2}],
             "termini": {"head": "H", "tail": "T"}, "stereochemistry": {"mode": "atactic"}},
  "realization": {"conformation_mode": "ensemble", "seed": 18446744073709551615, "alignment_axis": "+x",
                  "ensemble_size": 4, "relax": {"mode": "targeted_steric", "steps": 10, "step_scale": 0.1, "clash_scale": 60}},
  "conformer_policy": {"layout_mode": "tree_radial", "default_torsion": "sample_window", "torsion_window_deg": [-60, 60.5],
                       "edge_overrides": [{"edge_id": "e1", "torsion_mode": "fixed_deg", "torsion_deg": 120}]},
  "port_cap_overrides": [{"node_id": "n2", "port": "tail", "cap": {"token": "T", "junction": "head"}}],
  "validation": {"depth": "deep"},
  "artifacts": {"coordinates": "out/p.pdb", "raw_coordinates": "out/p.raw.pdb", "build_manifest": "out/m.json",
                "charge_manifest": "out/c.json", "inpcrd": "out/p.inpcrd", "topology": "out/p.prmtop",
                "topology_graph": "out/p.topology.json", "ensemble_manifest": "out/e.json", "comment": [1, 2]},
  "notes": {"free": true}
})";

// A minimal request gets schema_version vorn-build.agent.v1, depth shallow, no overrides and no
// conformer_policy. Its compact text still writes every declared key in declaration order, with
// absent optionals as null.
TEST(BuildRequestRecord, MinimalRequestTakesDefaultsAndWritesEveryKey) {
  auto r = read_with_path<BuildRequest>(kMinimal);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->schema_version, "vorn-build.agent.v1");
  EXPECT_FALSE(r->conformer_policy.has_value());
  EXPECT_TRUE(r->port_cap_overrides.empty());
  EXPECT_EQ(r->validation.depth, "shallow");
  EXPECT_FALSE(r->source_ref.bundle_digest.has_value());
  // termini and stereochemistry were never given, yet they are written as objects of empty strings
  // rather than null.
  EXPECT_EQ(to_compact_text(*r),
            R"({"schema_version":"vorn-build.agent.v1","request_id":"r1",)"
            R"("source_ref":{"bundle_id":"b1","bundle_path":"bundle.json","bundle_digest":null},)"
            R"("target":{"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3,"sequence":null,)"
            R"("repeat_count":null,"blocks":null,"composition":null,"total_units":null,"arm_count":null,)"
            R"("arm_length":null,"core_token":null,"core_junctions":null,"arm_sequence":null,)"
            R"("arm_repeat_count":null,"branch_tree":null,"graph_root":null,"graph_nodes":null,)"
            R"("graph_edges":null,"termini":{"head":"","tail":""},"stereochemistry":{"mode":""}},)"
            R"("realization":{"conformation_mode":"extended","seed":null,"alignment_axis":null,)"
            R"("ensemble_size":null,"relax":null},"conformer_policy":null,"port_cap_overrides":[],)"
            R"("validation":{"depth":"shallow"},"artifacts":{"coordinates":"out/p.pdb","raw_coordinates":null,)"
            R"("build_manifest":"out/m.json","charge_manifest":"out/c.json","inpcrd":null,"topology":null,)"
            R"("topology_graph":null,"ensemble_manifest":null}})");
}

// The full request checks that a seed at the uint64 maximum is read exactly. Its cap names no
// port, so cap.port stays empty.
TEST(BuildRequestRecord, FullRequestRoundTripsThroughEveryForm) {
  auto r = read_with_path<BuildRequest>(kFull);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->realization.seed, 18446744073709551615ull);
  EXPECT_EQ(r->validation.depth, "deep");
  ASSERT_EQ(r->port_cap_overrides.size(), 1u);
  EXPECT_EQ(r->port_cap_overrides[0].cap.junction, "head");
  EXPECT_FALSE(r->port_cap_overrides[0].cap.port.has_value());
  const std::string compact = to_compact_text(*r);
  // Undeclared keys are gone from every form; texts keep their non-ASCII bytes.
  EXPECT_EQ(compact.find("notes"), std::string::npos);
  EXPECT_EQ(compact.find("comment"), std::string::npos);
  // Escapes for the quote and the tab are written back as escapes, while the non-ASCII letters
  // stay as raw bytes.
  EXPECT_NE(compact.find(R"("request_id":"full \"quoted\"\tüñí")"), std::string::npos);
  // clash_scale was given as the integer 60 and is written as 60.0 because the field is a float.
  // step_scale 0.1 keeps its short form in text.
  EXPECT_NE(compact.find(R"("relax":{"mode":"targeted_steric","steps":10,"step_scale":0.1,"clash_scale":60.0})"),
            std::string::npos);
  // Reading back each of the three forms (compact, pretty and value tree) must give a record equal
  // to the first read, so no form loses or changes a field.
  for (const std::string& text : {compact, to_pretty_text(*r), vorn_json::to_compact(to_json_value(*r))}) {
    auto back = read_with_path<BuildRequest>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, *r);
  }
  // The value tree sorts keys and widens 32-bit floats.
  const std::string tree = vorn_json::to_compact(to_json_value(r->artifacts));
  EXPECT_EQ(tree, R"({"build_manifest":"out/m.json","charge_manifest":"out/c.json","coordinates":"out/p.pdb",)"
                  R"("ensemble_manifest":"out/e.json","inpcrd":"out/p.inpcrd","raw_coordinates":"out/p.raw.pdb",)"
                  R"("topology":"out/p.prmtop","topology_graph":"out/p.topology.json"})");
  EXPECT_NE(vorn_json::to_compact(to_json_value(r->realization)).find(R"("step_scale":0.10000000149011612)"),
            std::string::npos);
}

// The nested cap object is indented four spaces, and its absent port is written as null rather
// than left out.
TEST(BuildRequestRecord, PrettyTextOfPortCapOverride) {
  PortCapOverride o{"n2", "tail", CapBinding{"T", std::nullopt, "head"}};
  EXPECT_EQ(to_pretty_text(o),
            "{\n  \"node_id\": \"n2\",\n  \"port\": \"tail\",\n  \"cap\": {\n    \"token\": \"T\",\n"
            "    \"port\": null,\n    \"junction\": \"head\"\n  }\n}");
}

TEST(BuildRequestRecord, NullAndEmptyValuesOfDefaultedKeys) {
  const std::string base(kMinimal);
  // head is kMinimal without its closing brace, so extra keys can be appended and the object
  // closed again.
  const std::string head = base.substr(0, base.size() - 1);
  // An explicit null conformer_policy reads as absent, and an empty validation object falls back
  // to depth shallow. Writing the result gives null for conformer_policy.
  auto policy_null = read_with_path<BuildRequest>(head + R"(,"conformer_policy":null,"validation":{}})");
  ASSERT_TRUE(policy_null.ok()) << policy_null.error().to_string();
  EXPECT_FALSE(policy_null->conformer_policy.has_value());
  EXPECT_EQ(policy_null->validation.depth, "shallow");
  EXPECT_NE(to_compact_text(*policy_null).find(R"("conformer_policy":null)"), std::string::npos);
  // An empty array is read as the array form of ValidationSpec with no elements, so depth keeps
  // its default.
  auto empty_validation_array = read_with_path<BuildRequest>(head + R"(,"validation":[]})");
  ASSERT_TRUE(empty_validation_array.ok());
  EXPECT_EQ(empty_validation_array->validation.depth, "shallow");
}

// Nested records can also be read from arrays in declaration order, and trailing elements for
// optional fields may be left off. source_ref needs two elements for its required id and path.
// artifacts needs four, because charge_manifest is fourth after the optional raw_coordinates.
TEST(BuildRequestRecord, ArrayFormsOfNestedRecords) {
  auto r = read_with_path<BuildRequest>(
      R"({"request_id":"r","source_ref":["b1","bundle.json"],"target":["m"],"realization":["extended"],)"
      R"("artifacts":["c.pdb",null,"m.json","q.json"]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->source_ref.bundle_id, "b1");
  EXPECT_EQ(r->source_ref.bundle_path, "bundle.json");
  EXPECT_FALSE(r->source_ref.bundle_digest.has_value());
  EXPECT_EQ(r->artifacts.charge_manifest, "q.json");
  // Each refusal gives a case name, the input, the JSON pointer of the failing value and the full
  // message with its line and column.
  contract_test::expect_refusals<BuildRequest>({
      {"source_ref of one", R"({"request_id":"r","source_ref":["b1"]})", "/source_ref",
       "invalid length 1, expected struct SourceRef with 3 elements at line 1 column 37"},
      {"override of two", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":["x"],)"
                          R"("port_cap_overrides":[["n","p"]]})",
       "/port_cap_overrides/0", "invalid length 2, expected struct PortCapOverride with 3 elements at line 1 column 107"},
      {"artifacts of three", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":["x"],)"
                             R"("artifacts":["c",null,"m"]})",
       "/artifacts", "invalid length 3, expected struct ArtifactRequest with 8 elements at line 1 column 102"},
      {"number for a path", R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"realization":["x"],)"
                            R"("artifacts":{"coordinates":5}})",
       "/artifacts/coordinates", "invalid type: integer `5`, expected a string at line 1 column 104"},
  });
}

TEST(BuildRequestRecord, DerivedOutputPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"out/pmma.pdb", "out/pmma.ensemble.json"},
      {"pmma.pdb", "pmma.ensemble.json"},
      {"/data/run/a.b.pdb", "/data/run/a.b.ensemble.json"},
      {"coords", "coords.ensemble.json"},
      {".hidden", ".hidden.ensemble.json"},
      {"out/..", "out/polymer.ensemble.json"},
      {"", "./polymer.ensemble.json"},
      {"/", "./polymer.ensemble.json"},
      {"/p.pdb", "/p.ensemble.json"},
      {"out/p.pdb/", "out/p.ensemble.json"},
  };
  for (const auto& [coords, expected] : cases) EXPECT_EQ(default_ensemble_manifest_path(coords), expected) << coords;
  // derived_output_path replaces only the last extension, so run/x.y with .topology.json gives
  // run/x.topology.json.
  EXPECT_EQ(derived_output_path("out/p.pdb", ".raw.pdb"), "out/p.raw.pdb");
  EXPECT_EQ(derived_output_path("run/x.y", ".topology.json"), "run/x.topology.json");
  EXPECT_EQ(default_validation_depth(), "shallow");
}

// The request schema is draft-07 with a title only at the top. Fields that have defaults are not
// required and carry their default. BuildRequest itself is not repeated under definitions.
TEST(BuildRequestRecord, SchemaDocument) {
  const vorn_json::Value doc = schema_document<BuildRequest>();
  EXPECT_EQ(doc.find("title")->as_string(), "BuildRequest");
  EXPECT_EQ(doc.find("$schema")->as_string(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(vorn_json::to_compact(*doc.find("required")),
            R"(["artifacts","realization","request_id","source_ref","target"])");
  const vorn_json::Value& props = *doc.find("properties");
  EXPECT_EQ(vorn_json::to_compact(*props.find("schema_version")), R"({"default":"vorn-build.agent.v1","type":"string"})");
  // An optional record with a null default is written as anyOf its reference or null.
  EXPECT_EQ(vorn_json::to_compact(*props.find("conformer_policy")),
            R"({"anyOf":[{"$ref":"#/definitions/ConformerPolicy"},{"type":"null"}],"default":null})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("port_cap_overrides")),
            R"({"default":[],"items":{"$ref":"#/definitions/PortCapOverride"},"type":"array"})");
  // validation wraps its reference in allOf, so a default object can sit beside the $ref.
  EXPECT_EQ(vorn_json::to_compact(*props.find("validation")),
            R"({"allOf":[{"$ref":"#/definitions/ValidationSpec"}],"default":{"depth":"shallow"}})");
  const vorn_json::Value& defs = *doc.find("definitions");
  // bundle_digest alone is optional and nullable, and the two other SourceRef fields are required.
  EXPECT_EQ(vorn_json::to_compact(*defs.find("SourceRef")),
            R"({"properties":{"bundle_digest":{"default":null,"type":["string","null"]},)"
            R"("bundle_id":{"type":"string"},"bundle_path":{"type":"string"}},)"
            R"("required":["bundle_id","bundle_path"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ValidationSpec")),
            R"({"properties":{"depth":{"default":"shallow","type":"string"}},"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("PortCapOverride")),
            R"({"properties":{"cap":{"$ref":"#/definitions/CapBinding"},"node_id":{"type":"string"},)"
            R"("port":{"type":"string"}},"required":["cap","node_id","port"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ArtifactRequest")->find("required")),
            R"(["build_manifest","charge_manifest","coordinates"])");
  // Every nested record type reachable from the request must have its own definition.
  for (const char* name : {"BuildTarget", "Realization", "RelaxSpec", "ConformerPolicy", "EdgeConformerOverride",
                           "CapBinding", "BranchNode", "BranchChild", "GraphTargetNode", "GraphTargetEdge",
                           "BlockSpec", "TerminiPolicy", "StereoSpec"})
    EXPECT_NE(defs.find(name), nullptr) << name;
  EXPECT_EQ(defs.find("BuildRequest"), nullptr);
  // No title on definitions, no descriptions, no closed property lists.
  const std::string text = vorn_json::to_compact(defs);
  EXPECT_EQ(text.find("\"title\""), std::string::npos);
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_EQ(text.find("additionalProperties\":false"), std::string::npos);
}

TEST(BuildRequestRecord, SchemaAcceptsWhatTheReaderAccepts) {
  auto full = read_with_path<BuildRequest>(kFull);
  ASSERT_TRUE(full.ok());
  const std::string schema = vorn_json::to_pretty(schema_document<BuildRequest>());
  const std::string base(kMinimal);
  const std::string head = base.substr(0, base.size() - 1);
  // The accepted list holds texts the reader takes, including kFull with its undeclared keys. The
  // refused list holds a null validation (its reference allows no null), an override without cap,
  // a request missing required records, and a negative seed.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                schema, {kMinimal, kFull, to_compact_text(*full), head + R"(,"conformer_policy":null,"validation":{}})"},
                {head + R"(,"validation":null})", head + R"(,"port_cap_overrides":[{"node_id":"n","port":"p"}]})",
                 R"({"request_id":"r"})", head + R"(,"realization":{"conformation_mode":"x","seed":-1}})"}}});
}

}  // namespace
