// The source bundle record and its unit, motif and junction libraries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;
using contract_test::Refusal;

// Reads source bundle records from JSON text with read_with_path and checks their defaults, key
// order, handling of repeated keys, mixed object and positional array forms, refusals with their
// JSON paths, the nesting limit and the generated schema. kMinimal carries only the fields the
// schema lists as required. kFull sets every field and mixes object and array forms, unknown keys
// and repeated map keys; most tests start from one of the two. The version tag is checked apart
// from reading, by source_bundle_version_error on a bundle already read. to_compact_text and
// to_pretty_text keep field declaration order, while objects from to_json_value, and free values,
// list their keys alphabetically.
const char* kMinimal =
    R"({"schema_version":"polymer-param-source.bundle.v1","bundle_id":"b1","training_context":{"mode":"oligomer_training"},)"
    R"("capabilities":{},"artifacts":{"source_coordinates":"training.pdb"}})";

// Unit B appears twice, and head appears twice in A's junctions; in both cases the later entry
// wins, so B ends up empty and head maps to pmma_head2. The comment and extra keys are not fields
// and are dropped on reading. Array forms are positional: ["m2", "A", "RPX"] is id, token,
// applied_resname; ["H", null, "tail"] is token, port, junction; ["m1", "head"] is node_id,
// junction; pmma_head's array is attach_atom, leaving_atoms, bond_order.
const char* kFull = R"({
  "schema_version": "polymer-param-source.bundle.v1", "bundle_id": "pmma", "comment": "dropped",
  "training_context": {"mode": "oligomer_training", "training_oligomer_n": 5, "notes": "five-mer"},
  "provenance": {"tool": ["x", 1, null], "nested": {"a": 1.5}},
  "unit_library": {
    "B": {"display_name": "replaced by the later B"},
    "T": {"display_name": "tail cap", "junctions": {"head": "pmma_tail"}, "template_resname": "TRM"},
    "A": {"display_name": "PMMA repeat unit", "junctions": {"tail": "pmma_tail", "head": "pmma_head", "head": "pmma_head2"},
          "template_resname": "RPT", "extra": 1},
    "H": {"junctions": {"tail": "pmma_head"}},
    "B": {}
  },
  "motif_library": {
    "M2": {"display_name": "dimer", "root_node_id": "m1",
           "nodes": [{"id": "m1", "token": "A"}, ["m2", "A", "RPX"]],
           "edges": [{"from": "m1", "to": "m2", "from_junction": "tail", "to_junction": "head"}],
           "exposed_ports": {"tail": {"node_id": "m2", "junction": "tail", "port_class": "backbone",
                                       "default_cap": {"token": "T"}, "allowed_caps": [{"token": "T"}, ["H", null, "tail"]]},
                             "head": ["m1", "head"]}}
  },
  "junction_library": {
    "pmma_tail": {"attach_atom": {"scope": "unit", "selector": "name C1"}, "leaving_atoms": [["unit", "name H1"]],
                  "bond_order": 1, "anchor_atoms": [{"scope": "unit", "selector": "name C2"}], "notes": "tail side"},
    "pmma_head": [["unit", "name C3"], [], 2],
    "pmma_head2": {"attach_atom": {"scope": "head", "selector": "atom 7"}, "bond_order": 1}
  },
  "capabilities": {"supported_target_modes": ["linear_homopolymer", "polymer_graph"],
                   "supported_conformation_modes": ["extended", "random_walk"],
                   "supported_tacticity_modes": ["inherit", "atactic"],
                   "supported_termini_policies": ["default", "source_default"],
                   "sequence_token_support": {"tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]},
                   "charge_transfer_supported": true},
  "artifacts": {"source_coordinates": "training.pdb", "source_topology_ref": "training.prmtop",
                "forcefield_ref": "training.ffxml", "source_charge_manifest": "training_charge.json"},
  "charge_model": "resp"
})";

// Each optional part falls back to an empty library, a null free value, zero or a default
// SourceCapabilities. The compact texts show that unset optional fields are still written, as
// null, in declaration order.
TEST(SourceBundleRecord, MinimalBundleTakesDefaults) {
  auto b = read_with_path<SourceBundle>(kMinimal);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_TRUE(b->unit_library.empty());
  EXPECT_TRUE(b->motif_library.empty());
  EXPECT_TRUE(b->junction_library.empty());
  EXPECT_TRUE(b->provenance.is_null());
  EXPECT_TRUE(b->charge_model.is_null());
  EXPECT_EQ(b->training_context.training_oligomer_n, 0u);
  EXPECT_EQ(b->capabilities, SourceCapabilities{});
  EXPECT_FALSE(b->capabilities.sequence_token_support.has_value());
  EXPECT_FALSE(b->capabilities.charge_transfer_supported);
  // The minimal text carries the supported tag, so no version error comes back.
  EXPECT_FALSE(source_bundle_version_error(*b).has_value());
  EXPECT_EQ(to_compact_text(b->training_context), R"({"mode":"oligomer_training","training_oligomer_n":0,"notes":null})");
  EXPECT_EQ(to_compact_text(b->artifacts),
            R"({"source_coordinates":"training.pdb","source_topology_ref":null,"forcefield_ref":null,"source_charge_manifest":null})");
}

TEST(SourceBundleRecord, FullBundleReadsLibrariesInKeyOrder) {
  auto b = read_with_path<SourceBundle>(kFull);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  std::vector<std::string> keys;
  // The libraries iterate in sorted key order, whatever order the text used: B, T, A, H, B in the
  // text gives A, B, H, T.
  for (const auto& [k, v] : b->unit_library) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "H", "T"}));
  const UnitEntry& a = b->unit_library.at("A");
  EXPECT_EQ(a.junctions.size(), 2u);
  EXPECT_EQ(a.junctions.begin()->first, "head");
  EXPECT_EQ(a.junctions.at("head"), "pmma_head2");  // the later of two equal keys
  EXPECT_EQ(to_compact_text(a), R"({"display_name":"PMMA repeat unit","junctions":{"head":"pmma_head2","tail":"pmma_tail"},"template_resname":"RPT"})");
  // B was written twice; the later, empty object replaced the one with a display_name.
  EXPECT_EQ(b->unit_library.at("B"), UnitEntry{});
  const MotifEntry& m = b->motif_library.at("M2");
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes[1].applied_resname, "RPX");
  // The edge object gives no bond_order, so the default of 1 applies.
  EXPECT_EQ(m.edges[0].bond_order, 1);
  EXPECT_EQ(m.exposed_ports.begin()->first, "head");
  const ExposedPortSpec& tail = m.exposed_ports.at("tail");
  ASSERT_TRUE(tail.default_cap.has_value());
  EXPECT_EQ(tail.default_cap->token, "T");
  ASSERT_EQ(tail.allowed_caps.size(), 2u);
  EXPECT_EQ(tail.allowed_caps[1].junction, "tail");
  // Pretty text indents by two spaces per level and writes the absent optional fields port and
  // junction as null.
  EXPECT_EQ(to_pretty_text(tail),
            "{\n  \"node_id\": \"m2\",\n  \"junction\": \"tail\",\n  \"port_class\": \"backbone\",\n"
            "  \"default_cap\": {\n    \"token\": \"T\",\n    \"port\": null,\n    \"junction\": null\n  },\n"
            "  \"allowed_caps\": [\n    {\n      \"token\": \"T\",\n      \"port\": null,\n      \"junction\": null\n"
            "    },\n    {\n      \"token\": \"H\",\n      \"port\": null,\n      \"junction\": \"tail\"\n    }\n  ]\n}");
  const JunctionEntry& jh = b->junction_library.at("pmma_head");
  // pmma_head was a three-element array; its first element, itself a two-element array, reads as a
  // JunctionSelector of scope then selector, and the missing anchor_atoms stays empty.
  EXPECT_EQ(jh.attach_atom, (JunctionSelector{"unit", "name C3"}));
  EXPECT_EQ(jh.bond_order, 2);
  EXPECT_TRUE(jh.anchor_atoms.empty());
  EXPECT_EQ(b->junction_library.at("pmma_head2").attach_atom.scope, "head");  // checked only when used
  // Provenance is kept as a free JSON value; the text had tool before nested, and the compact form
  // lists the keys alphabetically.
  EXPECT_EQ(vorn_json::to_compact(b->provenance), R"({"nested":{"a":1.5},"tool":["x",1,null]})");
  EXPECT_EQ(b->charge_model, vorn_json::Value("resp"));
  EXPECT_EQ(to_compact_text(b->training_context), R"({"mode":"oligomer_training","training_oligomer_n":5,"notes":"five-mer"})");
  EXPECT_EQ(vorn_json::to_compact(to_json_value(*b->capabilities.sequence_token_support)),
            R"({"allowed_adjacencies":[["H","A"],["A","A"],["A","T"]],"tokens":["H","A","T"]})");
  // The same artifacts record that to_compact_text writes in declaration order comes out here in
  // alphabetical key order.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(b->artifacts)),
            R"({"forcefield_ref":"training.ffxml","source_charge_manifest":"training_charge.json",)"
            R"("source_coordinates":"training.pdb","source_topology_ref":"training.prmtop"})");
  // Written back through every record and read again: the same bundle.
  const std::string again = std::string("{\"schema_version\":\"") + b->schema_version + "\",\"bundle_id\":\"pmma\"," +
                            "\"training_context\":" + to_compact_text(b->training_context) +
                            ",\"provenance\":" + vorn_json::to_compact(b->provenance) +
                            ",\"unit_library\":" + vorn_json::to_text(b->unit_library) +
                            ",\"motif_library\":" + vorn_json::to_text(b->motif_library) +
                            ",\"junction_library\":" + vorn_json::to_text(b->junction_library) +
                            ",\"capabilities\":" + vorn_json::to_text(b->capabilities) +
                            ",\"artifacts\":" + to_compact_text(b->artifacts) + ",\"charge_model\":\"resp\"}";
  // The rebuilt text has no comment or extra key and only one B and one head, yet must read back
  // equal, so the dropped keys and the replaced duplicates leave nothing in the record.
  auto back = read_with_path<SourceBundle>(again);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, *b);
}

// With kFull's list, every token must be listed and each neighbouring pair must appear in
// allowed_adjacencies in the same order: H, A, A, T checks (H,A), (A,A) and (A,T), all listed.
TEST(SourceBundleRecord, SequenceTokenSupport) {
  auto b = read_with_path<SourceBundle>(kFull);
  ASSERT_TRUE(b.ok());
  const SourceCapabilities& caps = b->capabilities;
  EXPECT_TRUE(sequence_allowed(caps, {"H", "A", "A", "T"}));
  EXPECT_FALSE(sequence_allowed(caps, {"A", "H"}));  // a pair allows one direction only
  // X is not among the tokens and (H,X) is not a listed pair.
  EXPECT_FALSE(sequence_allowed(caps, {"H", "X"}));
  // An empty SequenceTokenSupport and an absent one both let any sequence through, here including
  // the unlisted Z.
  SourceCapabilities open;
  open.sequence_token_support = SequenceTokenSupport{};
  EXPECT_TRUE(sequence_allowed(open, {"A", "H", "Z"}));
  EXPECT_TRUE(sequence_allowed(SourceCapabilities{}, {"A", "H"}));
}

// Reading accepts any schema_version string; only the later check compares it, and exactly, so a
// trailing space or a change of case is refused like v2.
TEST(SourceBundleRecord, VersionTagIsCheckedAfterReading) {
  for (const char* tag : {"polymer-param-source.bundle.v2", "polymer-param-source.bundle.v1 ", "POLYMER-PARAM-SOURCE.BUNDLE.V1"}) {
    std::string text(kMinimal);
    // 30 is the length of the supported tag, so the whole tag gives way to the one under test.
    text.replace(text.find("polymer-param-source.bundle.v1"), 30, tag);
    auto b = read_with_path<SourceBundle>(text);
    ASSERT_TRUE(b.ok()) << tag;
    EXPECT_EQ(source_bundle_version_error(*b).value_or(""),
              std::string("unsupported source bundle schema '") + tag + "'; expected polymer-param-source.bundle.v1");
  }
}

// A bundle may be a ten-element array in field order, and records inside it may be arrays too;
// training_context as ["oligomer_training"] shows that trailing optional fields may be left out of
// a nested array.
TEST(SourceBundleRecord, ArrayForms) {
  auto arr = read_with_path<SourceBundle>(
      R"(["polymer-param-source.bundle.v1","b1",["oligomer_training"],null,{},{},{},[],["training.pdb"],null])");
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(*arr, *read_with_path<SourceBundle>(kMinimal));
  // The array stops after bond_order, so the fields after it keep their defaults.
  auto j = read_with_path<JunctionEntry>(R"([["unit","name C1"],[],1])");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->bond_order, 1);
  // When no field is required, an empty array and an empty object both read as the default record.
  EXPECT_EQ(*read_with_path<UnitEntry>("[]"), UnitEntry{});
  EXPECT_EQ(*read_with_path<MotifEntry>("{}"), MotifEntry{});
  EXPECT_EQ(*read_with_path<SourceCapabilities>("[]"), SourceCapabilities{});
}

// Each case gives a name, the text, the path to the value at fault (empty for the top level) and
// the exact message with line and column.
TEST(SourceBundleRecord, ReadingRefusals) {
  // head is kMinimal without its closing brace, so text appended to it adds fields to the
  // top-level object.
  const std::string base(kMinimal);
  const std::string head = base.substr(0, base.size() - 1);
  // A repeated top-level field is refused, unlike a repeated key inside a library map, where the
  // later entry wins; an explicit null for a library, boolean or list is refused, though leaving
  // the field out gives its default. Texts that lack the required top-level fields fail first on
  // the nested value. In array form the path uses the index, so 256, beyond u8's range of 0 to
  // 255, is reported at /edges/0/4.
  contract_test::expect_refusals<SourceBundle>({
      {"no capabilities",
       R"({"schema_version":"v","bundle_id":"b","training_context":{"mode":"m"},"artifacts":{"source_coordinates":"t"}})",
       "", "missing field `capabilities` at line 1 column 109"},
      {"null library", head + R"(,"unit_library":null})", "/unit_library",
       "invalid type: null, expected a map at line 1 column 203"},
      {"key twice", head + R"(,"bundle_id":"c"})", "", "duplicate field `bundle_id` at line 1 column 195"},
      {"array of four", R"(["v","b",["m"],null])", "",
       "invalid length 7, expected struct SourceBundle with 10 elements at line 1 column 20"},
      {"negative oligomer size", R"({"training_context":{"mode":"m","training_oligomer_n":-5}})",
       "/training_context/training_oligomer_n", "invalid value: integer `-5`, expected usize at line 1 column 56"},
      {"null charge transfer", R"({"capabilities":{"charge_transfer_supported":null}})",
       "/capabilities/charge_transfer_supported", "invalid type: null, expected a boolean at line 1 column 49"},
      {"short adjacency", R"({"capabilities":{"sequence_token_support":{"allowed_adjacencies":[["H"]]}}})",
       "/capabilities/sequence_token_support/allowed_adjacencies/0",
       "invalid length 1, expected an array of length 2 at line 1 column 71"},
      {"long adjacency", R"({"capabilities":{"sequence_token_support":{"allowed_adjacencies":[["H","A","B"]]}}})",
       "/capabilities/sequence_token_support/allowed_adjacencies/0", "trailing characters at line 1 column 76"},
      {"unit junction not text", R"({"unit_library":{"A":{"junctions":{"head":1}}}})", "/unit_library/A/junctions/head",
       "invalid type: integer `1`, expected a string at line 1 column 43"},
      {"motif node token", R"({"motif_library":{"M2":{"nodes":[{"id":"a","token":"A"},{"id":"b","token":7}]}}})",
       "/motif_library/M2/nodes/1/token", "invalid type: integer `7`, expected a string at line 1 column 75"},
      {"selector", R"({"junction_library":{"pmma_tail":{"attach_atom":{"scope":"unit","selector":false}}}})",
       "/junction_library/pmma_tail/attach_atom/selector",
       "invalid type: boolean `false`, expected a string at line 1 column 80"},
      {"junction without bond order", R"({"junction_library":{"j":{"attach_atom":["unit","name C1"]}}})",
       "/junction_library/j", "missing field `bond_order` at line 1 column 59"},
      {"empty junction", R"({"junction_library":{"j":{}}})", "/junction_library/j",
       "missing field `attach_atom` at line 1 column 27"},
      {"junction array of one", R"({"junction_library":{"j":[["unit","name C1"]]}})", "/junction_library/j",
       "invalid length 2, expected struct JunctionEntry with 5 elements at line 1 column 45"},
      {"motif edge bond order", R"({"motif_library":{"M":{"edges":[["a","b","t","h",256]]}}})",
       "/motif_library/M/edges/0/4", "invalid value: integer `256`, expected u8 at line 1 column 52"},
      {"motif edge null order", R"({"motif_library":{"M":{"edges":[{"bond_order":null}]}}})",
       "/motif_library/M/edges/0/bond_order", "invalid type: null, expected u8 at line 1 column 50"},
      {"null allowed caps", R"({"motif_library":{"M":{"exposed_ports":{"p":{"node_id":"a","junction":"b","allowed_caps":null}}}}})",
       "/motif_library/M/exposed_ports/p/allowed_caps", "invalid type: null, expected a sequence at line 1 column 93"},
      {"short exposed port", R"({"motif_library":{"M":{"exposed_ports":{"p":["a"]}}}})", "/motif_library/M/exposed_ports/p",
       "invalid length 1, expected struct ExposedPortSpec with 5 elements at line 1 column 49"},
      {"short edge", R"({"motif_library":{"M":{"edges":[["a","b","t"]]}}})", "/motif_library/M/edges/0",
       "invalid length 3, expected struct MotifEdgeEntry with 5 elements at line 1 column 45"},
  });
}

// A depth of 126 brackets in provenance reads and 127 is refused. rfind from position 0 returns 0
// only when the message starts with the given text, so only the prefix of the message is checked.
TEST(SourceBundleRecord, NestingOfFreeValues) {
  const std::string base(kMinimal);
  const std::string head = base.substr(0, base.size() - 1);
  // The bundle object is one level: provenance may add 126 more, not 127.
  auto ok = read_with_path<SourceBundle>(head + R"(,"provenance":)" + std::string(126, '[') + std::string(126, ']') + "}");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  auto deep = read_with_path<SourceBundle>(head + R"(,"provenance":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded", 0), 0u) << deep.error().message;
}

// Required lists come out sorted, optional properties carry their defaults, and provenance and
// charge_model, as free values, get only a null default with no type. Optional nested records
// appear as an anyOf of a reference and null.
TEST(SourceBundleRecord, SchemaDocument) {
  const vorn_json::Value doc = schema_document<SourceBundle>();
  EXPECT_EQ(doc.find("title")->as_string(), "SourceBundle");
  EXPECT_EQ(vorn_json::to_compact(*doc.find("required")),
            R"(["artifacts","bundle_id","capabilities","schema_version","training_context"])");
  const vorn_json::Value& props = *doc.find("properties");
  EXPECT_EQ(vorn_json::to_compact(*props.find("provenance")), R"({"default":null})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("charge_model")), R"({"default":null})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("unit_library")),
            R"({"additionalProperties":{"$ref":"#/definitions/UnitEntry"},"default":{},"type":"object"})");
  const vorn_json::Value& defs = *doc.find("definitions");
  const std::pair<const char*, const char*> required[] = {
      {"TrainingContext", R"(["mode"])"},          {"SourceArtifacts", R"(["source_coordinates"])"},
      {"MotifNodeEntry", R"(["id","token"])"},     {"MotifEdgeEntry", R"(["from","from_junction","to","to_junction"])"},
      {"ExposedPortSpec", R"(["junction","node_id"])"}, {"JunctionEntry", R"(["attach_atom","bond_order"])"},
      {"JunctionSelector", R"(["scope","selector"])"},  {"CapBinding", R"(["token"])"}};
  // Each record with required fields is checked by its sorted required list.
  for (const auto& [name, req] : required) {
    ASSERT_NE(defs.find(name), nullptr) << name;
    EXPECT_EQ(vorn_json::to_compact(*defs.find(name)->find("required")), req) << name;
  }
  // These four records have no required field at all, and the key is left out rather than written
  // empty.
  for (const char* name : {"SourceCapabilities", "SequenceTokenSupport", "UnitEntry", "MotifEntry"})
    EXPECT_EQ(defs.find(name)->find("required"), nullptr) << name;
  // training_oligomer_n is unsigned, hence format uint and minimum 0; notes may be a string or
  // null.
  EXPECT_EQ(vorn_json::to_compact(*defs.find("TrainingContext")),
            R"({"properties":{"mode":{"type":"string"},"notes":{"default":null,"type":["string","null"]},)"
            R"("training_oligomer_n":{"default":0,"format":"uint","minimum":0.0,"type":"integer"}},)"
            R"("required":["mode"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("SourceCapabilities")->find("properties")->find("sequence_token_support")),
            R"({"anyOf":[{"$ref":"#/definitions/SequenceTokenSupport"},{"type":"null"}],"default":null})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("SourceCapabilities")->find("properties")->find("charge_transfer_supported")),
            R"({"default":false,"type":"boolean"})");
  // Each adjacency is an array of exactly two strings, matching the short and long adjacency
  // refusals.
  EXPECT_EQ(vorn_json::to_compact(*defs.find("SequenceTokenSupport")->find("properties")->find("allowed_adjacencies")),
            R"({"default":[],"items":{"items":{"type":"string"},"maxItems":2,"minItems":2,"type":"array"},"type":"array"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("UnitEntry")->find("properties")->find("junctions")),
            R"({"additionalProperties":{"type":"string"},"default":{},"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("MotifEdgeEntry")->find("properties")->find("bond_order")),
            R"({"default":1,"format":"uint8","minimum":0.0,"type":"integer"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ExposedPortSpec")->find("properties")->find("default_cap")),
            R"({"anyOf":[{"$ref":"#/definitions/CapBinding"},{"type":"null"}],"default":null})");
  std::string object_full(kFull);
  // The schema describes records in object form only.
  object_full.replace(object_full.find(R"(["m2", "A", "RPX"])"), 18, R"({"id":"m2","token":"A"})");
  // Each length passed to replace is the character count of the array text it swaps out: ["m2",
  // "A", "RPX"] above is 18 characters, and ["H", null, "tail"] is 19.
  object_full.replace(object_full.find(R"(["H", null, "tail"])"), 19, R"({"token":"H","junction":"tail"})");
  object_full.replace(object_full.find(R"(["m1", "head"])"), 14, R"({"node_id":"m1","junction":"head"})");
  object_full.replace(object_full.find(R"([["unit", "name H1"]])"), 21, R"([{"scope":"unit","selector":"name H1"}])");
  // The object form writes only attach_atom and bond_order; leaving_atoms and anchor_atoms take
  // their defaults.
  object_full.replace(object_full.find(R"([["unit", "name C3"], [], 2])"), 28,
                      R"({"attach_atom":{"scope":"unit","selector":"name C3"},"bond_order":2})");
  // The rewritten text must still read, so the schema is tried on a document the reader accepts.
  ASSERT_TRUE(read_with_path<SourceBundle>(object_full).ok());
  const std::string base(kMinimal);
  const std::string head = base.substr(0, base.size() - 1);
  // The schema is given the minimal and the object-form full bundle, and then the texts the reader
  // refuses: missing capabilities, a null library, a junction without bond_order and a negative
  // edge bond order, which falls below the uint8 minimum of 0.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(doc), {kMinimal, object_full},
                {R"({"schema_version":"v","bundle_id":"b","training_context":{"mode":"m"},"artifacts":{"source_coordinates":"t"}})",
                 head + R"(,"unit_library":null})", head + R"(,"junction_library":{"j":{"attach_atom":{"scope":"unit","selector":"s"}}}})",
                 head + R"(,"motif_library":{"M":{"edges":[{"from":"a","to":"b","from_junction":"t","to_junction":"h","bond_order":-1}]}}})"}}});
}

}  // namespace
