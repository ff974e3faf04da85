// Answer records: error details, envelopes with the result schema, run
// events with the event schema, and the resolved inputs summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn-pack/src/agent/records_envelope.hpp"
#include "vorn-pack/tests/agent_records_schema_check.hpp"

namespace {

using namespace vorn_pack::agent;

// Builds the validation error detail used throughout; a nullopt path is dropped from the text
// entirely instead of being written as null, as the first two expectations show.
ErrorDetail detail(std::optional<std::string> path) {
  return ErrorDetail{"E_CONFIG_VALIDATION", std::move(path), "missing field `box`", "error"};
}

// Success fixture with full artifacts and one warning; ion_counts is given Na+ first but is
// expected as "Cl-":2 before "Na+":3, so the ion map is written in key order.
RunSuccessEnvelope success() {
  RunSuccessEnvelope e;
  e.run_id = "r1";
  e.output_dir = "out";
  e.artifacts = ArtifactEnvelope{"out/sys.pdb", "out/manifest.json", "out/md.json"};
  e.summary.component_count = 2;
  e.summary.total_atoms = 3000;
  e.summary.water_count = 900;
  e.summary.ion_counts = {{"Na+", 3}, {"Cl-", 2}};
  e.manifest_path = "out/manifest.json";
  e.warnings.push_back(ErrorDetail{"W_TOPOLOGY_GRAPH_MISSING", std::nullopt, "no graph", "warning"});
  return e;
}

// Error fixture with exit code 2 whose errors list repeats the primary error and adds one without
// a path; run_id and artifacts stay unset, so both are left out of the output.
RunErrorEnvelope failure() {
  RunErrorEnvelope e;
  e.exit_code = 2;
  e.error = detail("/environment/box");
  e.errors = {e.error, detail(std::nullopt)};
  return e;
}

// to_text keeps declaration order and omits unset optionals, while to_value followed by to_compact
// gives the same data with keys sorted at every level.
TEST(AgentEnvelope, WritesWithOmissions) {
  EXPECT_EQ(vorn_json::to_text(detail(std::nullopt)),
            R"({"code":"E_CONFIG_VALIDATION","message":"missing field `box`","severity":"error"})");
  EXPECT_EQ(vorn_json::to_text(detail("/a/b")),
            R"({"code":"E_CONFIG_VALIDATION","path":"/a/b","message":"missing field `box`","severity":"error"})");
  EXPECT_EQ(vorn_json::to_text(ArtifactEnvelope{"c.pdb", "m.json", std::nullopt}),
            R"({"coordinates":"c.pdb","manifest":"m.json"})");
  // A default RunSummary still writes each counter as 0, an empty ion map and packing_converged as
  // true.
  EXPECT_EQ(vorn_json::to_text(RunSummary{}),
            R"({"component_count":0,"total_atoms":0,"water_count":0,"ion_counts":{},"packing_converged":true})");

  const RunSuccessEnvelope ok = success();
  const std::string text = vorn_json::to_text(ok);
  // schema_version and status lead the text although success() never sets them, so both come from
  // the envelope's defaults.
  EXPECT_EQ(text,
            R"({"schema_version":"vorn-pack.agent.v1","status":"ok","run_id":"r1","output_dir":"out",)"
            R"("artifacts":{"coordinates":"out/sys.pdb","manifest":"out/manifest.json","md_package":"out/md.json"},)"
            R"("summary":{"component_count":2,"total_atoms":3000,"water_count":900,"ion_counts":{"Cl-":2,"Na+":3},)"
            R"("packing_converged":true},)"
            R"("manifest_path":"out/manifest.json","warnings":[{"code":"W_TOPOLOGY_GRAPH_MISSING","message":"no graph",)"
            R"("severity":"warning"}]})");
  // Same envelope as a value: keys are alphabetical at every depth, including inside summary and
  // the warning object.
  const vorn_json::Value value = vorn_json::to_value(ok);
  EXPECT_EQ(vorn_json::to_compact(value),
            R"({"artifacts":{"coordinates":"out/sys.pdb","manifest":"out/manifest.json","md_package":"out/md.json"},)"
            R"("manifest_path":"out/manifest.json","output_dir":"out","run_id":"r1","schema_version":"vorn-pack.agent.v1",)"
            R"("status":"ok","summary":{"component_count":2,"ion_counts":{"Cl-":2,"Na+":3},"packing_converged":true,)"
            R"("total_atoms":3000,)"
            R"("water_count":900},"warnings":[{"code":"W_TOPOLOGY_GRAPH_MISSING","message":"no graph","severity":"warning"}]})");
  // Text and value differ only in key order.
  EXPECT_EQ(*vorn_json::parse(text), value);

  // A deep copy keeps the envelope and its absent run id.
  const RunErrorEnvelope err = failure();
  // The expected text of the copy holds both errors with the primary path, and an empty warnings
  // list is written as [] rather than left out.
  const RunErrorEnvelope copy = err;
  EXPECT_EQ(vorn_json::to_text(copy),
            R"({"schema_version":"vorn-pack.agent.v1","status":"error","exit_code":2,"error":{"code":"E_CONFIG_VALIDATION",)"
            R"("path":"/environment/box","message":"missing field `box`","severity":"error"},"errors":[{)"
            R"("code":"E_CONFIG_VALIDATION","path":"/environment/box","message":"missing field `box`","severity":"error"},)"
            R"({"code":"E_CONFIG_VALIDATION","message":"missing field `box`","severity":"error"}],"warnings":[]})");
  // Searching the compact value for "run_id" checks that an unset run id is also absent from the
  // value form, not written as null.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(copy)).find("run_id"), std::string::npos);

  // A failed run that kept files lists them last.
  RunErrorEnvelope kept = failure();
  // One error keeps the expected text short; when an error envelope has artifacts, they come after
  // warnings as the last key.
  kept.errors = {kept.error};
  kept.artifacts = ArtifactEnvelope{"out/sys.pdb", "out/manifest.json", "out/md.json"};
  EXPECT_EQ(vorn_json::to_text(kept),
            R"({"schema_version":"vorn-pack.agent.v1","status":"error","exit_code":2,"error":{"code":"E_CONFIG_VALIDATION",)"
            R"("path":"/environment/box","message":"missing field `box`","severity":"error"},"errors":[{)"
            R"("code":"E_CONFIG_VALIDATION","path":"/environment/box","message":"missing field `box`","severity":"error"}],)"
            R"("warnings":[],"artifacts":{"coordinates":"out/sys.pdb","manifest":"out/manifest.json",)"
            R"("md_package":"out/md.json"}})");
}

// Checks the shape of the combined result schema, then validates real and malformed envelopes
// against it.
TEST(AgentEnvelope, ResultSchema) {
  vorn_json::Value s = result_schema();
  EXPECT_EQ(vorn_json::to_compact(*s.find("anyOf")),
            R"([{"$ref":"#/definitions/RunSuccessEnvelope"},{"$ref":"#/definitions/RunErrorEnvelope"}])");
  EXPECT_EQ(vorn_json::to_compact(*s.find("title")), R"("ResultEnvelopeSchema")");
  // The top level is only an anyOf of two references, so there is no "type" key and find returns
  // nullptr.
  EXPECT_EQ(s.find("type"), nullptr);
  const vorn_json::Value& defs = *s.find("definitions");
  std::string names;
  // Joining the keys in iteration order shows the definitions come out alphabetically sorted.
  for (const auto& [k, v] : defs.as_object()) names += k + " ";
  EXPECT_EQ(names, "ArtifactEnvelope ErrorDetail RunErrorEnvelope RunSuccessEnvelope RunSummary ");
  auto def = [&](const char* n) { return vorn_json::to_compact(*defs.find(n)); };
  // Optional fields such as path accept string or null and are left out of required.
  EXPECT_EQ(def("ErrorDetail"),
            R"({"properties":{"code":{"type":"string"},"message":{"type":"string"},"path":{"type":["string","null"]},)"
            R"("severity":{"type":"string"}},"required":["code","message","severity"],"type":"object"})");
  // run_id and artifacts are nullable and not required; exit_code is an integer with int32 format.
  EXPECT_EQ(def("RunErrorEnvelope"),
            R"({"properties":{"artifacts":{"anyOf":[{"$ref":"#/definitions/ArtifactEnvelope"},{"type":"null"}]},)"
            R"("error":{"$ref":"#/definitions/ErrorDetail"},"errors":{"items":{"$ref":"#/definitions/ErrorDetail"},)"
            R"("type":"array"},"exit_code":{"format":"int32","type":"integer"},"run_id":{"type":["string","null"]},)"
            R"("schema_version":{"type":"string"},"status":{"type":"string"},"warnings":{"items":)"
            R"({"$ref":"#/definitions/ErrorDetail"},"type":"array"}},"required":["error","errors","exit_code",)"
            R"("schema_version","status","warnings"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("RunSuccessEnvelope")->find("required")),
            R"(["artifacts","manifest_path","output_dir","schema_version","status","summary","warnings"])");
  // Unsigned counters carry minimum 0.0; packing_converged has default true and is not in
  // required.
  EXPECT_EQ(def("RunSummary"),
            R"({"properties":{"component_count":{"format":"uint","minimum":0.0,"type":"integer"},)"
            R"("ion_counts":{"additionalProperties":{"format":"uint","minimum":0.0,"type":"integer"},"type":"object"},)"
            R"("packing_converged":{"default":true,"type":"boolean"},)"
            R"("total_atoms":{"format":"uint","minimum":0.0,"type":"integer"},"water_count":{"format":"uint",)"
            R"("minimum":0.0,"type":"integer"}},"required":["component_count","ion_counts","total_atoms","water_count"],)"
            R"("type":"object"})");
  EXPECT_EQ(def("ArtifactEnvelope"),
            R"({"properties":{"coordinates":{"type":"string"},"manifest":{"type":"string"},"md_package":{"type":)"
            R"(["string","null"]}},"required":["coordinates","manifest"],"type":"object"})");

  // The remaining checks need an external python3 jsonschema validator, so they are skipped when
  // it is missing; the structural checks above have already run by then.
  if (!agent_test::have_jsonschema()) GTEST_SKIP() << "python3 with the jsonschema package is not available";
  // A default success envelope with only artifacts set, showing that zero counts and empty strings
  // still validate.
  RunSuccessEnvelope bare;
  bare.artifacts = ArtifactEnvelope{"c", "m", std::nullopt};
  RunErrorEnvelope unconverged = failure();
  unconverged.exit_code = 4;
  unconverged.artifacts = ArtifactEnvelope{"c", "m", "p"};
  // The first list should validate and the second should be rejected: an error envelope without
  // the required exit_code, and a success envelope whose artifacts lacks manifest. An empty
  // returned string is expected.
  EXPECT_EQ(agent_test::check_with_jsonschema(
                vorn_json::to_pretty(s),
                {vorn_json::to_text(success()), vorn_json::to_compact(vorn_json::to_value(failure())),
                 vorn_json::to_text(bare), vorn_json::to_text(unconverged)},
                {R"({"schema_version":"v","status":"error","error":{"code":"E","message":"m","severity":"error"},)"
                 R"("errors":[],"warnings":[]})",
                 R"({"schema_version":"v","status":"ok","output_dir":"o","artifacts":{"coordinates":"c"},)"
                 R"("summary":{"component_count":1,"total_atoms":1,"water_count":0,"ion_counts":{}},"manifest_path":"m",)"
                 R"("warnings":[]})"}),
            "");
}

// Event lines start with the event tag and schema_version, then the set fields, and leave out
// optionals that are unset.
TEST(AgentEnvelope, RunEvents) {
  PhaseProgressEvent p;
  p.run_id = "r";
  p.phase = "packing";
  p.progress_pct = 12.5f;
  p.elapsed_ms = 100;
  // 12.5f is exact in float and prints as 12.5; eta_ms and artifact are absent while unset.
  EXPECT_EQ(to_event_line(p),
            R"({"event":"phase_progress","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"packing",)"
            R"("progress_pct":12.5,"elapsed_ms":100})");
  p.eta_ms = 700;
  p.artifact = "a.pdb";
  // 0.1f is not exact in binary, yet the line must show 0.1, so the float is printed in its
  // shortest form for float precision rather than as the wider double value.
  p.progress_pct = 0.1f;
  EXPECT_EQ(to_event_line(p),
            R"({"event":"phase_progress","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"packing",)"
            R"("progress_pct":0.1,"elapsed_ms":100,"eta_ms":700,"artifact":"a.pdb"})");
  // NaN is not a valid JSON number, so progress_pct is written as null.
  p.progress_pct = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_event_line(p).find(R"("progress_pct":null)"), std::string::npos);

  PhaseCompletedEvent c;
  c.run_id = "r";
  c.phase = "manifest";
  // The largest uint64 must appear as all twenty digits, which checks that the value is not passed
  // through a double.
  c.elapsed_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_event_line(c),
            R"({"event":"phase_completed","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"manifest",)"
            R"("elapsed_ms":18446744073709551615})");
  // Aggregate order here is schema_version, run_id, elapsed_ms, so kSchemaVersion is passed in
  // explicitly.
  EXPECT_EQ(to_event_line(RunStartedEvent{std::string(kSchemaVersion), "vorn-pack-run", 0}),
            R"({"event":"run_started","schema_version":"vorn-pack.agent.v1","run_id":"vorn-pack-run","elapsed_ms":0})");
  EXPECT_EQ(to_event_line(PhaseStartedEvent{std::string(kSchemaVersion), "r", "solvation", 5}),
            R"({"event":"phase_started","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"solvation","elapsed_ms":5})");

  RunFailedEvent f;
  f.run_id = "vorn-pack-run";
  f.elapsed_ms = 3;
  f.final_envelope = failure();
  // resize(1) drops the pathless second error, keeping the embedded final_envelope short.
  f.final_envelope.errors.resize(1);
  EXPECT_EQ(to_event_line(f),
            R"({"event":"run_failed","schema_version":"vorn-pack.agent.v1","run_id":"vorn-pack-run","elapsed_ms":3,)"
            R"("final_envelope":{"schema_version":"vorn-pack.agent.v1","status":"error","exit_code":2,"error":)"
            R"({"code":"E_CONFIG_VALIDATION","path":"/environment/box","message":"missing field `box`","severity":"error"},)"
            R"("errors":[{"code":"E_CONFIG_VALIDATION","path":"/environment/box","message":"missing field `box`",)"
            R"("severity":"error"}],"warnings":[]}})");
  RunCompletedEvent done;
  done.run_id = "r1";
  done.elapsed_ms = 9;
  done.final_envelope = success();
  const std::string done_line = to_event_line(done);
  // rfind at position 0 only checks that the line starts with this prefix; the embedded success
  // envelope is not compared in full.
  EXPECT_EQ(done_line.rfind(R"({"event":"run_completed","schema_version":"vorn-pack.agent.v1","run_id":"r1",)"
                            R"("elapsed_ms":9,"final_envelope":{"schema_version":"vorn-pack.agent.v1","status":"ok",)",
                            0),
            0u);

  // The event schema is a oneOf of six event shapes titled RunEvent, again with no top-level type.
  vorn_json::Value s = event_schema();
  EXPECT_EQ(vorn_json::to_compact(*s.find("title")), R"("RunEvent")");
  EXPECT_EQ(s.find("type"), nullptr);
  const vorn_json::Array& alts = s.find("oneOf")->as_array();
  ASSERT_EQ(alts.size(), 6u);
  // The first alternative is run_started; all four of its fields are required and elapsed_ms is a
  // uint64 with minimum 0.
  EXPECT_EQ(vorn_json::to_compact(alts[0]),
            R"({"properties":{"elapsed_ms":{"format":"uint64","minimum":0.0,"type":"integer"},)"
            R"("event":{"enum":["run_started"],"type":"string"},"run_id":{"type":"string"},)"
            R"("schema_version":{"type":"string"}},"required":["elapsed_ms","event","run_id","schema_version"],)"
            R"("type":"object"})");
  // The third alternative is phase_progress; eta_ms and artifact are nullable and not required,
  // while progress_pct is a required float number.
  EXPECT_EQ(vorn_json::to_compact(*alts[2].find("properties")),
            R"({"artifact":{"type":["string","null"]},"elapsed_ms":{"format":"uint64","minimum":0.0,"type":"integer"},)"
            R"("eta_ms":{"format":"uint64","minimum":0.0,"type":["integer","null"]},"event":{"enum":["phase_progress"],)"
            R"("type":"string"},"phase":{"type":"string"},"progress_pct":{"format":"float","type":"number"},)"
            R"("run_id":{"type":"string"},"schema_version":{"type":"string"}})");
  EXPECT_EQ(vorn_json::to_compact(*alts[2].find("required")),
            R"(["elapsed_ms","event","phase","progress_pct","run_id","schema_version"])");
  // The sixth alternative references RunErrorEnvelope for final_envelope, tying run_failed to the
  // error shape.
  EXPECT_EQ(vorn_json::to_compact(*alts[5].find("properties")->find("final_envelope")),
            R"({"$ref":"#/definitions/RunErrorEnvelope"})");
  // The event schema carries exactly the same definitions as the result schema, so the envelope
  // references resolve the same way.
  EXPECT_EQ(*s.find("definitions"), *result_schema().find("definitions"));

  if (!agent_test::have_jsonschema()) GTEST_SKIP() << "python3 with the jsonschema package is not available";
  // Resets progress_pct because the NaN set earlier is written as null, and the schema types
  // progress_pct as a number.
  p.progress_pct = 50.0f;
  // Expected rejections: run_started without elapsed_ms, an unknown event tag, and run_failed with
  // an empty final_envelope.
  EXPECT_EQ(agent_test::check_with_jsonschema(
                vorn_json::to_pretty(s),
                {to_event_line(p), to_event_line(c), to_event_line(f), done_line,
                 to_event_line(RunStartedEvent{std::string(kSchemaVersion), "r", 1})},
                {R"({"event":"run_started","schema_version":"v","run_id":"r"})",
                 R"({"event":"other","schema_version":"v","run_id":"r","elapsed_ms":1})",
                 R"({"event":"run_failed","schema_version":"v","run_id":"r","elapsed_ms":1,"final_envelope":{}})"}),
            "");
}

TEST(AgentEnvelope, ResolvedInputsSummary) {
  // An empty list gives no value at all.
  EXPECT_FALSE(one_or_many({}).has_value());
  // Duplicates collapse, so two equal entries give the single-string form.
  EXPECT_EQ(*one_or_many({"g.v1", "g.v1"}), OneOrManyStrings{"g.v1"});
  // Distinct values are deduplicated and sorted: g.v2, g.v1, g.v2 become the list g.v1, g.v2.
  EXPECT_EQ(*one_or_many({"g.v2", "g.v1", "g.v2"}), (OneOrManyStrings{std::vector<std::string>{"g.v1", "g.v2"}}));

  ResolvedInputsSummary r;
  r.morphology_mode = "single_chain_solution";
  r.component_inventory_count = 1;
  r.component_instance_count = 4;
  r.output_format = "pdb";
  r.md_package = "md.json";
  // Unlike the envelopes, this summary writes unset optionals as null, and preserve_topology_graph
  // and write_conect default to true.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(r)),
            R"({"charge_source_kind":null,"charge_source_kinds":[],"component_instance_count":4,)"
            R"("component_inventory_count":1,"md_package":"md.json","morphology_mode":"single_chain_solution",)"
            R"("neutralization_preconditions":{"missing_charge_components":[],"requested":false,"satisfied":false},)"
            R"("output_format":"pdb","polymer_build_handoff_present":false,"polymer_build_manifest_version":null,)"
            R"("preserve_topology_graph":true,"salt":null,"topology_graph_present":false,)"
            R"("topology_graph_version":null,"write_conect":true})");
  r.polymer_build_handoff_present = true;
  r.polymer_build_manifest_version = one_or_many({"vorn-build.manifest.v1"});
  r.topology_graph_present = true;
  // Input b, a is expected below as ["a","b"], showing the sort.
  r.topology_graph_version = one_or_many({"b", "a"});
  r.charge_source_kind = "mixed";
  r.charge_source_kinds = {"charge_manifest", "prmtop"};
  r.neutralization_preconditions = NeutralizationPreconditions{true, false, {"pep"}};
  // molar is left nullopt and appears as null inside the salt fragment, whose species keys come
  // out sorted.
  r.salt = SaltSummary{"nacl", "NaCl", {{"Na+", 1}, {"Cl-", 1}}, std::nullopt};
  const std::string v = vorn_json::to_compact(vorn_json::to_value(r));
  // Only fragments are matched; a failure prints the fragment and the whole text.
  for (const char* fragment :
       {R"("polymer_build_manifest_version":"vorn-build.manifest.v1")", R"("topology_graph_version":["a","b"])",
        R"("charge_source_kind":"mixed","charge_source_kinds":["charge_manifest","prmtop"])",
        R"("neutralization_preconditions":{"missing_charge_components":["pep"],"requested":true,"satisfied":false})",
        R"("salt":{"formula":"NaCl","molar":null,"name":"nacl","species":{"Cl-":1,"Na+":1}})"})
    EXPECT_NE(v.find(fragment), std::string::npos) << fragment << "\n" << v;

  // The validation envelope embeds the normalised request as a sorted value.
  ValidateSuccessEnvelope val;
  // Only box.mode is set; the other request fields serialize as null, for example components.
  val.normalized_request.environment.box.mode = "padding";
  val.resolved_inputs = r;
  const std::string vv = vorn_json::to_compact(vorn_json::to_value(val));
  // Sorted keys put normalized_request first; the second check expects schema_version, status,
  // valid true and an empty warnings list as the last keys.
  EXPECT_EQ(vv.rfind(R"({"normalized_request":{"components":null,"environment":{"box":{"mode":"padding",)", 0), 0u);
  EXPECT_NE(vv.find(R"("schema_version":"vorn-pack.agent.v1","status":"ok","valid":true,"warnings":[]})"),
            std::string::npos);
}

}  // namespace
