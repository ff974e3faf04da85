// Packing request records: the request, its components and sources, its
// outputs, its environment and its ion requests, read from a parsed value
// with the path of a failure, written as compact text and as a value tree,
// and described by the request schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-pack/src/agent/records_request.hpp"
#include "vorn-pack/tests/agent_records_schema_check.hpp"

namespace {

using namespace vorn_pack::agent;

// Member text without braces, so it can be spliced into any request object. It holds the smallest
// environment the reader accepts: a box with a mode. The integer padding 10 is written back as
// 10.0 in the golden text below, because padding is stored as a float.
constexpr const char* kEnv = R"("environment":{"box":{"mode":"padding","padding_angstrom":10}})";
// The two outputs members the reader requires. The golden text shows how the rest default:
// md_package and format become null, and write_conect and preserve_topology_graph become true.
constexpr const char* kOut = R"("outputs":{"coordinates":"out.pdb","manifest":"m.json"})";

// Builds an object whose members are `extra` followed by the minimal environment and outputs. The
// comma is added only when `extra` is non-empty, so an empty `extra` gives `{` + kEnv + `,` + kOut
// + `}` and not `{,...`; `"run_id":5` gives `{"run_id":5,"environment":...,"outputs":...}`.
// Because `extra` comes first, a bad member there is met before the valid ones.
std::string minimal_with(const std::string& extra) {
  return std::string("{") + extra + (extra.empty() ? "" : ",") + kEnv + "," + kOut + "}";
}

// Parses first and then reads the record. Every document in these tests is meant to be valid JSON,
// so a parse failure is marked as a test failure here. The parse error is still returned as a
// failed Result, so callers that expect a failure do not mistake it for a success.
vorn_json::Result<BuildRequest> read_text(const std::string& text) {
  auto v = vorn_json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok()) return vorn_json::Err(v.error());
  return read_build_request(*v);
}

// Reports both the message and the dotted path of any read failure. On failure it returns a
// default BuildRequest, so the test goes on and the later comparisons fail with a visible
// difference instead of dereferencing an empty Result.
BuildRequest read_ok(const std::string& text) {
  auto r = read_text(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string() + " @ " + r.error().path_text());
  return r.ok() ? *r : BuildRequest{};
}

// Uses every member of the request at least once. It covers the "version" spelling of
// schema_version, the unknown "comment" and "note" keys, an artifact source in object form, and a
// polymer_build source in the two-element array form. It also covers a fixed-size box with an
// array size, explicit solvent, ions with a neutralize config, a salt, a catalog and the legacy
// salt_molar, plus morphology and outputs with both flags false.
constexpr const char* kFull = R"({
  "version": "vorn-pack.agent.v1", "run_id": "r1", "comment": {"any": [1, 2]},
  "components": [
    {"name": "pep", "count": 3, "note": "x", "source": {"kind": "artifact", "artifact": {
      "path": "pep.pdb", "topology": "pep.top", "kind": "polymer_chain", "connectivity_hint": "h",
      "parameter_source": "ps", "charge_manifest": "c.json"}}},
    {"name": "poly", "source": ["polymer_build", {"build_manifest": "b.json", "coordinates": "b.pdb",
      "charge_manifest": "bc.json", "topology": "b.top", "topology_graph": "g.json"}]}
  ],
  "solute": {"path": "sol.pdb"},
  "polymer_build": {"build_manifest": "pb.json"},
  "environment": {
    "box": {"mode": "fixed_size", "size_angstrom": [40, 30.5, 20], "shape": "orthorhombic"},
    "solvent": {"mode": "explicit", "model": "tip3p"},
    "ions": {"neutralize": {"with": "Cl-"}, "salt": {"name": "nacl", "molar": 0.15},
             "catalog": {"ions": [{"species": "K+", "template": "k.pdb", "formula_symbol": "K",
                                   "charge_e": 1, "mass_amu": 39}],
                         "salts": [{"name": "kcl", "species": {"K+": 1, "Cl-": 1}}]},
             "salt_molar": 0.1},
    "morphology": {"mode": "amorphous_bulk", "alignment_axis": "z", "target_density_g_cm3": 0.9}
  },
  "outputs": {"coordinates": "o.gro", "manifest": "m.json", "md_package": "md.json", "format": "gro",
              "write_conect": false, "preserve_topology_graph": false}
})";

// Checks the two written forms against golden text for the smallest request and the fullest one,
// then checks that each form reads back.
TEST(AgentRequest, MinimalAndFullWriteGoldenText) {
  BuildRequest min = read_ok(minimal_with(""));
  // Compact text keeps the fields in declaration order and writes every member, even absent ones.
  // Absent optionals become null, and defaults are spelled out: shape cubic, solvent mode none,
  // neutralize false, morphology mode single_chain_solution and both output flags true.
  EXPECT_EQ(to_compact_text(min),
            R"({"schema_version":"vorn-pack.agent.v1","run_id":null,"components":null,"solute":null,)"
            R"("polymer_build":null,"environment":{"box":{"mode":"padding","padding_angstrom":10.0,)"
            R"("shape":"cubic","size_angstrom":null},"solvent":{"mode":"none","model":null},)"
            R"("ions":{"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]}},)"
            R"("morphology":{"mode":"single_chain_solution","alignment_axis":null,"target_density_g_cm3":null}},)"
            R"("outputs":{"coordinates":"out.pdb","manifest":"m.json","md_package":null,"format":null,)"
            R"("write_conect":true,"preserve_topology_graph":true}})");
  // The value-tree form carries the same values as the compact text, but its object keys come out
  // in byte order. For example, "components" comes before "environment" and "schema_version" comes
  // near the end, and nested objects such as ions and outputs are sorted too.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(min)),
            R"({"components":null,"environment":{"box":{"mode":"padding","padding_angstrom":10.0,)"
            R"("shape":"cubic","size_angstrom":null},"ions":{"catalog":{"ions":[],"salts":[]},)"
            R"("neutralize":false,"salt":null},"morphology":{"alignment_axis":null,)"
            R"("mode":"single_chain_solution","target_density_g_cm3":null},"solvent":{"mode":"none",)"
            R"("model":null}},"outputs":{"coordinates":"out.pdb","format":null,"manifest":"m.json",)"
            R"("md_package":null,"preserve_topology_graph":true,"write_conect":true},"polymer_build":null,)"
            R"("run_id":null,"schema_version":"vorn-pack.agent.v1","solute":null})");

  BuildRequest full = read_ok(kFull);
  // Compared with the input, the written text renames "version" to schema_version and drops the
  // unknown "comment" and "note" keys. The second component gains count 1, and its array-form
  // source is written as a tagged object. Solute and polymer_build have their missing members
  // filled with null. The neutralize object gains "enabled":true, and the species map is sorted
  // ("Cl-" before "K+"). mass_amu 39 becomes 39.0 while charge_e stays the integer 1, and
  // salt_molar appears after the catalog only because it was given.
  EXPECT_EQ(to_compact_text(full),
            R"({"schema_version":"vorn-pack.agent.v1","run_id":"r1","components":[{"name":"pep","count":3,)"
            R"("source":{"kind":"artifact","artifact":{"path":"pep.pdb","topology":"pep.top","kind":"polymer_chain",)"
            R"("connectivity_hint":"h","parameter_source":"ps","charge_manifest":"c.json"}}},{"name":"poly",)"
            R"("count":1,"source":{"kind":"polymer_build","polymer_build":{"build_manifest":"b.json",)"
            R"("coordinates":"b.pdb","charge_manifest":"bc.json","topology":"b.top","topology_graph":"g.json"}}}],)"
            R"("solute":{"path":"sol.pdb","topology":null,"kind":null,"connectivity_hint":null,)"
            R"("parameter_source":null,"charge_manifest":null},"polymer_build":{"build_manifest":"pb.json",)"
            R"("coordinates":null,"charge_manifest":null,"topology":null,"topology_graph":null},)"
            R"("environment":{"box":{"mode":"fixed_size","padding_angstrom":null,"shape":"orthorhombic",)"
            R"("size_angstrom":[40,30.5,20]},"solvent":{"mode":"explicit","model":"tip3p"},)"
            R"("ions":{"neutralize":{"enabled":true,"with":"Cl-"},"salt":{"name":"nacl","formula":null,)"
            R"("species":null,"molar":0.15},"catalog":{"ions":[{"species":"K+","aliases":[],"template":"k.pdb",)"
            R"("formula_symbol":"K","charge_e":1,"mass_amu":39.0}],"salts":[{"name":"kcl","aliases":[],)"
            R"("formula":null,"species":{"Cl-":1,"K+":1}}]},"salt_molar":0.1},)"
            R"("morphology":{"mode":"amorphous_bulk","alignment_axis":"z","target_density_g_cm3":0.9}},)"
            R"("outputs":{"coordinates":"o.gro","manifest":"m.json","md_package":"md.json","format":"gro",)"
            R"("write_conect":false,"preserve_topology_graph":false}})");
  // Both written forms read back to the same record.
  EXPECT_EQ(read_ok(to_compact_text(full)), full);
  // The value-tree text is read back through the same reader, and only its box is compared with
  // the original record's box.
  EXPECT_EQ(read_ok(vorn_json::to_compact(to_json_value(full))).environment.box, full.environment.box);
  // The nulls and spelled-out defaults in the written text must read back to the same record that
  // absent members produced.
  EXPECT_EQ(read_ok(to_compact_text(min)), min);
}

// Covers the spellings and shapes the reader accepts besides the canonical object form, and the
// defaults it fills in.
TEST(AgentRequest, ReadsDefaultsAndAlternativeForms) {
  // "version" selects schema_version and is written back under schema_version.
  BuildRequest r = read_ok(minimal_with(R"("version":"v9")"));
  // The version string is kept as given, with no check against a known version.
  EXPECT_EQ(r.schema_version, "v9");
  // rfind with start position 0 is a prefix test. It passes only when the text starts with
  // schema_version and then run_id.
  EXPECT_EQ(to_compact_text(r).rfind(R"({"schema_version":"v9","run_id":null,)", 0), 0u);
  // Empty component list stays a list; a repeated key keeps its last value;
  // unknown keys vanish.
  r = read_ok(minimal_with(R"("components":[],"run_id":"a","run_id":"b","x":[{}])"));
  // An explicit empty list is kept as present-but-empty. An absent list is written as
  // "components":null instead, as in the minimal golden text.
  ASSERT_TRUE(r.components.has_value());
  EXPECT_TRUE(r.components->empty());
  // run_id appears twice, first "a" and then "b", and the later value wins.
  EXPECT_EQ(r.run_id, "b");
  EXPECT_NE(to_compact_text(r).find(R"("components":[])"), std::string::npos);
  // The unknown member "x" and its array value are dropped and never written back.
  EXPECT_EQ(to_compact_text(r).find("\"x\""), std::string::npos);

  // The first component's source carries a stray polymer_build member beside its artifact; "kind"
  // picks the artifact and the extra member is ignored. Its path is the empty string and its count
  // is absent. The second component gives count 0 explicitly.
  r = read_ok(minimal_with(
      R"("components":[{"name":"a","source":{"kind":"artifact","artifact":{"path":""},"polymer_build":{"build_manifest":"q"}}},)"
      R"({"name":"b","count":0,"source":{"kind":"artifact","artifact":{"path":"p","kind":"polymer_chain"}}}])"));
  ASSERT_EQ(r.components->size(), 2u);
  // A missing count defaults to 1.
  EXPECT_EQ((*r.components)[0].count, 1u);
  ArtifactRef empty_path;
  // The artifact read with only an empty path must equal a default-constructed ArtifactRef.
  EXPECT_EQ(std::get<ComponentSourceArtifact>((*r.components)[0].source).artifact, empty_path);
  // An explicit count of 0 is kept and not replaced by the default of 1.
  EXPECT_EQ((*r.components)[1].count, 0u);
  EXPECT_EQ(std::get<ComponentSourceArtifact>((*r.components)[1].source).artifact.kind, "polymer_chain");

  // Array forms of the box, the outputs and a component source.
  r = read_ok(R"({"environment":{"box":["fixed_size",null,"orthorhombic",[40,30,20]]},"outputs":["a.pdb","m.json"]})");
  EXPECT_EQ(r.environment.box.mode, "fixed_size");
  EXPECT_EQ(r.environment.box.shape, "orthorhombic");
  // The size is held as a raw JSON value and written back compactly, digits unchanged.
  EXPECT_EQ(vorn_json::to_compact(*r.environment.box.size_angstrom), "[40,30,20]");
  EXPECT_EQ(r.outputs.coordinates, "a.pdb");
  // write_conect was not in the two-element outputs array, so it takes its default of true.
  EXPECT_TRUE(r.outputs.write_conect);

  // Free-form box size kept as read; padding accepts an integer.
  for (const char* size : {"40", "[40,30,20]", "\"big\"", "{\"b\":1,\"a\":[2]}"}) {
    r = read_ok(R"({"environment":{"box":{"mode":"fixed_size","size_angstrom":)" + std::string(size) +
                R"(}},"outputs":{"coordinates":"a","manifest":"b"}})");
    EXPECT_NE(to_compact_text(r).find(std::string("\"size_angstrom\":") + (size[0] == '{' ? "{\"a\":[2],\"b\":1}" : size)),
              std::string::npos)
        << size;
  }
  // Any string is accepted as the box mode. A null size reads as absent rather than as a stored
  // null, an integer padding is accepted, and an empty solvent object reads as the default
  // solvent.
  r = read_ok(R"({"environment":{"box":{"mode":"m","size_angstrom":null,"padding_angstrom":10},"solvent":{}},)"
              R"("outputs":{"coordinates":"a","manifest":"b"}})");
  EXPECT_FALSE(r.environment.box.size_angstrom.has_value());
  // The integer 10 is stored as the float 10.0f.
  EXPECT_EQ(*r.environment.box.padding_angstrom, 10.0f);
  EXPECT_EQ(r.environment.solvent, SolventRequest{});
}

// Reads each accepted ion spelling and compares the compact text of the ion request alone.
TEST(AgentRequest, IonRequestForms) {
  // Pairs an ions member as written in the request with the expected compact text of the resulting
  // ion request.
  struct Case {
    const char* ions;
    const char* written;  // compact text of the ion request
  };
  // Both an empty object and an empty array give the defaults. neutralize true stays a plain
  // boolean. An empty object or empty array for neutralize becomes a config with enabled true and
  // with null, and [false,"Na+"] fills enabled and with by position. Salt species are written in
  // byte order. salt_molar, cation and anion are written only when given, after the catalog and in
  // that order.
  const Case cases[] = {
      {"{}", R"({"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {"[]", R"({"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {R"({"neutralize":true})", R"({"neutralize":true,"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {R"({"neutralize":{}})",
       R"({"neutralize":{"enabled":true,"with":null},"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {R"({"neutralize":[]})",
       R"({"neutralize":{"enabled":true,"with":null},"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {R"({"neutralize":[false,"Na+"]})",
       R"({"neutralize":{"enabled":false,"with":"Na+"},"salt":null,"catalog":{"ions":[],"salts":[]}})"},
      {R"({"salt":{"species":{"Na+":1,"Cl-":1},"molar":0.15}})",
       R"({"neutralize":false,"salt":{"name":null,"formula":null,"species":{"Cl-":1,"Na+":1},"molar":0.15},)"
       R"("catalog":{"ions":[],"salts":[]}})"},
      {R"({"salt_molar":0.1})", R"({"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]},"salt_molar":0.1})"},
      {R"({"salt":{"name":"nacl"},"cation":"K+","anion":"Br-","salt_molar":0.2})",
       R"({"neutralize":false,"salt":{"name":"nacl","formula":null,"species":null,"molar":null},)"
       R"("catalog":{"ions":[],"salts":[]},"salt_molar":0.2,"cation":"K+","anion":"Br-"})"},
  };
  for (const Case& c : cases) {
    // Each ions value is spliced into a fixed envelope with a one-member box and the standard
    // outputs, so only the ions vary.
    BuildRequest r = read_ok(R"({"environment":{"box":{"mode":"m"},"ions":)" + std::string(c.ions) + "}," + kOut + "}");
    EXPECT_EQ(vorn_json::to_text(r.environment.ions), c.written) << c.ions;
  }
  // An absent ions member equals the default; the value form sorts the legacy keys in.
  BuildRequest r = read_ok(minimal_with(""));
  // A request with no ions member compares equal to a default IonRequest.
  EXPECT_EQ(r.environment.ions, IonRequest{});
  r = read_ok(R"({"environment":{"box":{"mode":"m"},"ions":{"anion":"Br-","neutralize":true}},)" + std::string(kOut) + "}");
  // In the value form, keys are sorted, so the legacy "anion" lands before "catalog". Salt_molar
  // and cation are left out because they were not given.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(r.environment.ions)),
            R"({"anion":"Br-","catalog":{"ions":[],"salts":[]},"neutralize":true,"salt":null})");
}

// Each malformed request must fail with an exact message and with the dotted and indexed path of
// the value that failed.
TEST(AgentRequest, FailuresCarryMessageAndPath) {
  struct Case {
    std::string doc;
    const char* message;
    const char* path;
  };
  // The smallest environment member text that reads without error, used as a valid filler.
  const std::string box = R"("environment":{"box":{"mode":"m"}})";
  // Puts a components value first, followed by the valid environment and outputs, so any failure
  // comes from the components.
  auto with_components = [&](const std::string& comps) {
    return std::string("{\"components\":") + comps + "," + box + "," + kOut + "}";
  };
  // Places an ions value inside a valid environment, followed by the standard outputs.
  auto with_ions = [&](const std::string& ions) {
    return std::string(R"({"environment":{"box":{"mode":"m"},"ions":)") + ions + "}," + kOut + "}";
  };
  // Wraps an artifact body as a tagged source object with kind "artifact".
  auto art = [](const std::string& body) { return R"({"kind":"artifact","artifact":)" + body + "}"; };
  // "." is the path of the top level. In "{}", environment is reported rather than outputs, so the
  // first missing field in field order is the one named. Errors inside a component source stop at
  // components[i].source, while solute and polymer_build keep the full path, for example
  // solute.topology. Every neutralize mismatch gives the same untagged-enum message. A float
  // written as 1.0 is shown as `1` in the message. An outputs type error is reported before the
  // missing environment because keys are read in order first.
  const Case cases[] = {
      {"{}", "missing field `environment`", "."},
      {std::string("{") + kOut + "}", "missing field `environment`", "."},
      {"{" + box + "}", "missing field `outputs`", "."},
      {minimal_with(R"("version":"a","schema_version":"b")"), "duplicate field `schema_version`", "."},
      {R"(["vorn-pack.agent.v1"])", "invalid length 5, expected struct BuildRequest with 7 elements", "."},
      {R"(["v",null,null,null,null,{"box":{"mode":"m"}}])", "invalid length 6, expected struct BuildRequest with 7 elements", "."},
      {R"(["v",null,null,null,null,{"box":["m"]},["a","b"],1])", "invalid length 8, expected fewer elements in array", "."},
      {"\"req\"", "invalid type: string \"req\", expected struct BuildRequest", "."},
      {minimal_with(R"("run_id":5)"), "invalid type: integer `5`, expected a string", "run_id"},
      // components and their sources
      {with_components(R"([{"name":"a","count":-1,"source":1}])"), "invalid value: integer `-1`, expected usize",
       "components[0].count"},
      {with_components(R"([{"name":"a","count":1.5}])"), "invalid type: floating point `1.5`, expected usize",
       "components[0].count"},
      {with_components(R"([{"name":"a","count":"2"}])"), "invalid type: string \"2\", expected usize",
       "components[0].count"},
      {with_components(R"([{"name":"a","source":)" + art(R"({"path":"p"})") + R"(},{"count":2}])"),
       "missing field `name`", "components[1]"},
      {with_components(R"([{"name":"a"}])"), "missing field `source`", "components[0]"},
      {with_components(R"([["a"]])"), "invalid length 2, expected struct ComponentRequest with 3 elements",
       "components[0]"},
      {with_components(R"([{"name":"a","source":{"artifact":{"path":"p"}}}])"), "missing field `kind`",
       "components[0].source"},
      {with_components(R"([{"name":"a","source":{"kind":"Artifact"}}])"),
       "unknown variant `Artifact`, expected `artifact` or `polymer_build`", "components[0].source.kind"},
      {with_components(R"([{"name":"a","source":{"kind":3}}])"), "invalid type: integer `3`, expected variant identifier",
       "components[0].source.kind"},
      {with_components(R"([{"name":"a","source":{"kind":"artifact","path":"p"}}])"), "missing field `artifact`",
       "components[0].source"},
      {with_components(R"([{"name":"a","source":)" + art("{}") + "}]"), "missing field `path`", "components[0].source"},
      {with_components(R"([{"name":"a","source":)" + art(R"({"path":"p","topology":5})") + "}]"),
       "invalid type: integer `5`, expected a string", "components[0].source"},
      {with_components(R"([{"name":"a","source":)" + art(R"(["p",null,null,null,null,null,null])") + "}]"),
       "invalid length 7, expected 6 elements in sequence", "components[0].source"},
      {with_components(R"([{"name":"a","source":["polymer_build"]}])"),
       "invalid length 0, expected struct variant ComponentSource::PolymerBuild with 1 element", "components[0].source"},
      {with_components(R"([{"name":"a","source":["artifact",{"path":"p"},{"path":"q"}]}])"),
       "invalid length 2, expected 1 element in sequence", "components[0].source"},
      {with_components(R"([{"name":"a","source":[]}])"), "missing field `kind`", "components[0].source"},
      {with_components(R"([{"name":"a","source":"x"}])"),
       "invalid type: string \"x\", expected internally tagged enum ComponentSource", "components[0].source"},
      {with_components(R"([{"name":"a","source":{"kind":"polymer_build","polymer_build":{}}}])"),
       "missing field `build_manifest`", "components[0].source"},
      // solute and polymer build read directly keep the full path
      {minimal_with(R"("solute":{"topology":"t"})"), "missing field `path`", "solute"},
      {minimal_with(R"("solute":{"path":"p","topology":5})"), "invalid type: integer `5`, expected a string",
       "solute.topology"},
      {minimal_with(R"("solute":[])"), "invalid length 0, expected struct ArtifactRef with 6 elements", "solute"},
      {minimal_with(R"("solute":["p",null,null,null,null,null,null])"), "invalid length 7, expected fewer elements in array",
       "solute"},
      {minimal_with(R"("solute":"p")"), "invalid type: string \"p\", expected struct ArtifactRef", "solute"},
      {minimal_with(R"("polymer_build":[])"), "invalid length 0, expected struct PolymerBuildArtifactRef with 5 elements",
       "polymer_build"},
      {minimal_with(R"("polymer_build":true)"), "invalid type: boolean `true`, expected struct PolymerBuildArtifactRef",
       "polymer_build"},
      // keys are read in byte order; missing keys are checked last
      {R"({"solute":{},"components":[{}],)" + box + "," + kOut + "}", "missing field `name`", "components[0]"},
      {R"({"outputs":{"coordinates":1}})", "invalid type: integer `1`, expected a string", "outputs.coordinates"},
      // outputs
      {"{" + box + R"(,"outputs":{})" + "}", "missing field `coordinates`", "outputs"},
      {"{" + box + R"(,"outputs":{"coordinates":"c"})" + "}", "missing field `manifest`", "outputs"},
      {"{" + box + R"(,"outputs":{"coordinates":"c","manifest":"m","write_conect":null})" + "}",
       "invalid type: null, expected a boolean", "outputs.write_conect"},
      {"{" + box + R"(,"outputs":{"coordinates":"c","manifest":"m","preserve_topology_graph":"true"})" + "}",
       "invalid type: string \"true\", expected a boolean", "outputs.preserve_topology_graph"},
      {"{" + box + R"(,"outputs":[])" + "}", "invalid length 0, expected struct OutputRequest with 6 elements", "outputs"},
      {"{" + box + R"(,"outputs":["c"])" + "}", "invalid length 1, expected struct OutputRequest with 6 elements",
       "outputs"},
      {"{" + box + R"(,"outputs":["c","m",null,null,true,true,1])" + "}",
       "invalid length 7, expected fewer elements in array", "outputs"},
      {"{" + box + R"(,"outputs":5)" + "}", "invalid type: integer `5`, expected struct OutputRequest", "outputs"},
      // environment
      {std::string(R"({"environment":{},)") + kOut + "}", "missing field `box`", "environment"},
      {std::string(R"({"environment":[],)") + kOut + "}",
       "invalid length 0, expected struct EnvironmentRequest with 4 elements", "environment"},
      {std::string(R"({"environment":{"box":{}},)") + kOut + "}", "missing field `mode`", "environment.box"},
      {std::string(R"({"environment":{"box":[]},)") + kOut + "}",
       "invalid length 0, expected struct BoxRequest with 4 elements", "environment.box"},
      {std::string(R"({"environment":{"box":{"mode":1}},)") + kOut + "}", "invalid type: integer `1`, expected a string",
       "environment.box.mode"},
      {std::string(R"({"environment":{"box":{"mode":"m","padding_angstrom":"10"}},)") + kOut + "}",
       "invalid type: string \"10\", expected f32", "environment.box.padding_angstrom"},
      {std::string(R"({"environment":{"box":{"mode":"m"},"solvent":"x"},)") + kOut + "}",
       "invalid type: string \"x\", expected struct SolventRequest", "environment.solvent"},
      {std::string(R"({"environment":{"box":{"mode":"m"},"morphology":null},)") + kOut + "}",
       "invalid type: null, expected struct MorphologyRequest", "environment.morphology"},
      // ions
      {with_ions("3"), "invalid type: integer `3`, expected struct IonRequest", "environment.ions"},
      {with_ions(R"([false,null,{},0.1,"a","b","c"])"), "invalid length 7, expected fewer elements in array",
       "environment.ions"},
      {with_ions(R"({"neutralize":null})"), "data did not match any variant of untagged enum NeutralizeRequest",
       "environment.ions.neutralize"},
      {with_ions(R"({"neutralize":1})"), "data did not match any variant of untagged enum NeutralizeRequest",
       "environment.ions.neutralize"},
      {with_ions(R"({"neutralize":"true"})"), "data did not match any variant of untagged enum NeutralizeRequest",
       "environment.ions.neutralize"},
      {with_ions(R"({"neutralize":{"enabled":"yes"}})"),
       "data did not match any variant of untagged enum NeutralizeRequest", "environment.ions.neutralize"},
      {with_ions(R"({"neutralize":[true,"Na+",1]})"),
       "data did not match any variant of untagged enum NeutralizeRequest", "environment.ions.neutralize"},
      {with_ions(R"({"catalog":null})"), "invalid type: null, expected struct CustomChemistryCatalogRequest",
       "environment.ions.catalog"},
      {with_ions(R"({"salt":"nacl"})"), "invalid type: string \"nacl\", expected struct SaltRequest",
       "environment.ions.salt"},
      {with_ions(R"({"salt":{"species":{"Na+":1.0}}})"), "invalid type: floating point `1`, expected usize",
       "environment.ions.salt.species.Na+"},
      {with_ions(R"({"salt":{"species":{"Cl-":-1}}})"), "invalid value: integer `-1`, expected usize",
       "environment.ions.salt.species.Cl-"},
      {with_ions(R"({"salt":{"molar":"0.1"}})"), "invalid type: string \"0.1\", expected f32",
       "environment.ions.salt.molar"},
      {with_ions(R"({"catalog":{"ions":[{"species":"K+"}]}})"), "missing field `template`",
       "environment.ions.catalog.ions[0]"},
      {with_ions(R"({"catalog":{"salts":[{"name":"x","species":{}},{"name":"y","species":{"K+":-2}}]}})"),
       "invalid value: integer `-2`, expected usize", "environment.ions.catalog.salts[1].species.K+"},
      {with_ions(R"({"catalog":{"ions":[{"species":"K+","template":"t","formula_symbol":"K","charge_e":1.0,"mass_amu":1}]}})"),
       "invalid type: floating point `1`, expected i32", "environment.ions.catalog.ions[0].charge_e"},
  };
  // Every case must fail, and both the message and the path text must match exactly.
  for (const Case& c : cases) {
    auto r = read_text(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().to_string(), c.message) << c.doc;
    EXPECT_EQ(r.error().path_text(), c.path) << c.doc;
  }
}

// Checks the generated schema document member by member in its compact form.
TEST(AgentRequest, SchemaDocument) {
  vorn_json::Value s = request_schema();
  EXPECT_EQ(vorn_json::to_compact(*s.find("$schema")), R"("http://json-schema.org/draft-07/schema#")");
  EXPECT_EQ(vorn_json::to_compact(*s.find("title")), R"("BuildRequest")");
  // Only environment and outputs are required at the top level, which matches the missing-field
  // failures above.
  EXPECT_EQ(vorn_json::to_compact(*s.find("required")), R"(["environment","outputs"])");
  // Properties appear in byte order. Each optional member carries the default the reader fills in,
  // and nullable members have a type list ending in "null" or an anyOf with a null type. Record
  // members point into the definitions through $ref.
  EXPECT_EQ(vorn_json::to_compact(*s.find("properties")),
            R"({"components":{"default":null,"items":{"$ref":"#/definitions/ComponentRequest"},"type":["array","null"]},)"
            R"("environment":{"$ref":"#/definitions/EnvironmentRequest"},"outputs":{"$ref":"#/definitions/OutputRequest"},)"
            R"("polymer_build":{"anyOf":[{"$ref":"#/definitions/PolymerBuildArtifactRef"},{"type":"null"}],"default":null},)"
            R"("run_id":{"default":null,"type":["string","null"]},"schema_version":{"default":"vorn-pack.agent.v1",)"
            R"("type":"string"},"solute":{"anyOf":[{"$ref":"#/definitions/ArtifactRef"},{"type":"null"}],"default":null}})");
  // The definitions member holds one schema per record type, and the $ref entries elsewhere point
  // into it.
  const vorn_json::Value& defs = *s.find("definitions");
  std::string names;
  // The object iterates in key order, so the names come out sorted, each followed by a space,
  // including the last.
  for (const auto& [k, v] : defs.as_object()) names += k + " ";
  EXPECT_EQ(names,
            "ArtifactRef BoxRequest ComponentRequest ComponentSource CustomChemistryCatalogRequest "
            "CustomIonSpeciesRequest CustomSaltRequest EnvironmentRequest IonRequest MorphologyRequest "
            "NeutralizeConfig NeutralizeRequest OutputRequest PolymerBuildArtifactRef SaltRequest SolventRequest ");
  auto def = [&](const char* n) { return vorn_json::to_compact(*defs.find(n)); };
  // count is an unsigned integer with minimum 0 and default 1. This matches the reader, which
  // rejects -1 and fills in 1.
  EXPECT_EQ(def("ComponentRequest"),
            R"({"properties":{"count":{"default":1,"format":"uint","minimum":0.0,"type":"integer"},)"
            R"("name":{"type":"string"},"source":{"$ref":"#/definitions/ComponentSource"}},)"
            R"("required":["name","source"],"type":"object"})");
  // The two source variants are told apart by a "kind" property limited to a single enum value.
  // Each variant requires kind together with its own payload member.
  EXPECT_EQ(def("ComponentSource"),
            R"({"oneOf":[{"properties":{"artifact":{"$ref":"#/definitions/ArtifactRef"},)"
            R"("kind":{"enum":["artifact"],"type":"string"}},"required":["artifact","kind"],"type":"object"},)"
            R"({"properties":{"kind":{"enum":["polymer_build"],"type":"string"},)"
            R"("polymer_build":{"$ref":"#/definitions/PolymerBuildArtifactRef"}},)"
            R"("required":["kind","polymer_build"],"type":"object"}]})");
  // Only path is required; every other artifact member is a nullable string defaulting to null.
  EXPECT_EQ(def("ArtifactRef"),
            R"({"properties":{"charge_manifest":{"default":null,"type":["string","null"]},)"
            R"("connectivity_hint":{"default":null,"type":["string","null"]},"kind":{"default":null,"type":["string","null"]},)"
            R"("parameter_source":{"default":null,"type":["string","null"]},"path":{"type":"string"},)"
            R"("topology":{"default":null,"type":["string","null"]}},"required":["path"],"type":"object"})");
  // Only coordinates and manifest are required; both flags default to true, as in the minimal
  // golden text.
  EXPECT_EQ(def("OutputRequest"),
            R"({"properties":{"coordinates":{"type":"string"},"format":{"default":null,"type":["string","null"]},)"
            R"("manifest":{"type":"string"},"md_package":{"default":null,"type":["string","null"]},)"
            R"("preserve_topology_graph":{"default":true,"type":"boolean"},"write_conect":{"default":true,"type":"boolean"}},)"
            R"("required":["coordinates","manifest"],"type":"object"})");
  // Each optional environment member wraps its $ref in allOf so that a default can sit beside the
  // reference. The defaults match the written text of the defaults.
  EXPECT_EQ(def("EnvironmentRequest"),
            R"({"properties":{"box":{"$ref":"#/definitions/BoxRequest"},)"
            R"("ions":{"allOf":[{"$ref":"#/definitions/IonRequest"}],"default":{"catalog":{"ions":[],"salts":[]},)"
            R"("neutralize":false,"salt":null}},"morphology":{"allOf":[{"$ref":"#/definitions/MorphologyRequest"}],)"
            R"("default":{"alignment_axis":null,"mode":"single_chain_solution","target_density_g_cm3":null}},)"
            R"("solvent":{"allOf":[{"$ref":"#/definitions/SolventRequest"}],"default":{"mode":"none","model":null}}},)"
            R"("required":["box"],"type":"object"})");
  // size_angstrom has a default but no type, so any JSON value validates, matching the reader that
  // keeps any value as read.
  EXPECT_EQ(def("BoxRequest"),
            R"({"properties":{"mode":{"type":"string"},"padding_angstrom":{"default":null,"format":"float",)"
            R"("type":["number","null"]},"shape":{"default":"cubic","type":"string"},"size_angstrom":{"default":null}},)"
            R"("required":["mode"],"type":"object"})");
  // The legacy keys salt_molar, cation and anion are not listed, and no additionalProperties limit
  // is set, so these keys still validate.
  EXPECT_EQ(def("IonRequest"),
            R"({"properties":{"catalog":{"allOf":[{"$ref":"#/definitions/CustomChemistryCatalogRequest"}],)"
            R"("default":{"ions":[],"salts":[]}},"neutralize":{"allOf":[{"$ref":"#/definitions/NeutralizeRequest"}],)"
            R"("default":false},"salt":{"anyOf":[{"$ref":"#/definitions/SaltRequest"},{"type":"null"}],"default":null}},)"
            R"("type":"object"})");
  // neutralize validates as either a plain boolean or a config object.
  EXPECT_EQ(def("NeutralizeRequest"), R"({"anyOf":[{"type":"boolean"},{"$ref":"#/definitions/NeutralizeConfig"}]})");
  EXPECT_EQ(def("NeutralizeConfig"),
            R"({"properties":{"enabled":{"default":true,"type":"boolean"},"with":{"default":null,)"
            R"("type":["string","null"]}},"type":"object"})");
  // All salt members are optional. Species values must be unsigned integers with minimum 0,
  // matching the reader's rejection of -1.
  EXPECT_EQ(def("SaltRequest"),
            R"({"properties":{"formula":{"default":null,"type":["string","null"]},"molar":{"default":null,)"
            R"("format":"float","type":["number","null"]},"name":{"default":null,"type":["string","null"]},)"
            R"("species":{"additionalProperties":{"format":"uint","minimum":0.0,"type":"integer"},"default":null,)"
            R"("type":["object","null"]}},"type":"object"})");
  EXPECT_EQ(def("MorphologyRequest"),
            R"({"properties":{"alignment_axis":{"default":null,"type":["string","null"]},)"
            R"("mode":{"default":"single_chain_solution","type":"string"},"target_density_g_cm3":{"default":null,)"
            R"("format":"float","type":["number","null"]}},"type":"object"})");
  EXPECT_EQ(def("SolventRequest"),
            R"({"properties":{"mode":{"default":"none","type":"string"},"model":{"default":null,)"
            R"("type":["string","null"]}},"type":"object"})");
}

// Runs the schema through an external validator to check that it accepts and rejects the same
// documents as the reader.
TEST(AgentRequest, SchemaAgreesWithJsonschema) {
  // Skipped when the helper reports that python3 or its jsonschema package is missing.
  if (!agent_test::have_jsonschema()) GTEST_SKIP() << "python3 with the jsonschema package is not available";
  BuildRequest full = read_ok(kFull);
  // These documents must all validate: the minimal input, both written forms of the full request,
  // the written minimal request, and a request with legacy ion keys and an unknown top-level key.
  const std::vector<std::string> good = {
      minimal_with(""), to_compact_text(full), vorn_json::to_compact(to_json_value(full)),
      to_compact_text(read_ok(minimal_with(""))),
      // legacy ion keys and unknown keys are allowed
      R"({"environment":{"box":{"mode":"m"},"ions":{"salt_molar":0.1,"cation":"K+"}},"x":1,)" + std::string(kOut) + "}",
  };
  // Each document here is one the reader also rejects, and it must fail schema validation too. The
  // list covers a missing environment, a negative count, an unknown source kind, a source without
  // its artifact member, a numeric neutralize, a negative species count and a string padding.
  const std::vector<std::string> bad = {
      std::string("{") + kOut + "}",
      minimal_with(R"("components":[{"name":"a","count":-1,"source":{"kind":"artifact","artifact":{"path":"p"}}}])"),
      minimal_with(R"("components":[{"name":"a","source":{"kind":"other","artifact":{"path":"p"}}}])"),
      minimal_with(R"("components":[{"name":"a","source":{"kind":"artifact","path":"p"}}])"),
      R"({"environment":{"box":{"mode":"m"},"ions":{"neutralize":1}},)" + std::string(kOut) + "}",
      R"({"environment":{"box":{"mode":"m"},"ions":{"salt":{"species":{"Na+":-1}}}},)" + std::string(kOut) + "}",
      R"({"environment":{"box":{"mode":"m","padding_angstrom":"10"}},)" + std::string(kOut) + "}",
  };
  EXPECT_EQ(agent_test::check_with_jsonschema(vorn_json::to_pretty(request_schema()), good, bad), "");
  // Python reads the compact text back and writes the same bytes.
  for (const std::string& text : {to_compact_text(full), to_compact_text(read_ok(minimal_with(""))),
                                 to_compact_text(read_ok(minimal_with(R"("run_id":"\u00fc \"q\" \\ \n\t/")")))})
    EXPECT_EQ(agent_test::python_compact(text), text);
}

}  // namespace
