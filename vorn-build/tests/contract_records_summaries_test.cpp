// Run summary, preflight summary, build manifest summary and the documents
// around them, over stand-in quality and solver reports.
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/summaries.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace standin {

// Checks the run, preflight and manifest summaries and the envelopes around them, all built over
// two small report records, Qc and Solver; their json_record overloads give vorn_json the field
// lists and the names BuildQcReport and BuildSolverReport, which appear in the schema definitions.
// Each test fills a record, writes it with to_json_value or build_manifest_text, and compares key
// sets, exact text or schema fragments. summary() supplies a filled RunSummary that two tests
// share. keys_of shows that objects from to_json_value list their keys alphabetically.
struct Qc {
  bool passed = true;
  float min_bond = 1.5f;
  bool operator==(const Qc&) const = default;
};
struct Solver {
  std::string mode = "random_walk";
  bool operator==(const Solver&) const = default;
};
// vorn_json finds this by overload on Tag<Qc>; the static local builds the description once and
// returns the same reference on each call. The fields are listed passed then min_bond, yet written
// objects show min_bond first because keys come out sorted.
inline const vorn_json::RecordDesc<Qc>& json_record(vorn_json::Tag<Qc>) {
  static const auto d = vorn_json::RecordBuilder<Qc>("BuildQcReport").field("passed", &Qc::passed).field("min_bond", &Qc::min_bond).build();
  return d;
}
// Gives Solver the record name BuildSolverReport, under which it appears in the result schema's
// definitions.
inline const vorn_json::RecordDesc<Solver>& json_record(vorn_json::Tag<Solver>) {
  static const auto d = vorn_json::RecordBuilder<Solver>("BuildSolverReport").field("mode", &Solver::mode).build();
  return d;
}

}  // namespace standin

namespace {

using namespace vorn_build::contract;
using RunSummary = RunSummaryOf<standin::Qc, standin::Solver>;
using PreflightSummary = PreflightSummaryOf<standin::Qc, standin::Solver>;
using SuccessEnvelope = SuccessEnvelopeOf<standin::Qc, standin::Solver>;
using ValidateEnvelope = ValidateEnvelopeOf<standin::Qc, standin::Solver>;
using ResultEnvelopeSchema = ResultEnvelopeSchemaOf<standin::Qc, standin::Solver>;
using BuildManifest = BuildManifestSchemaOf<standin::Qc, standin::Solver>;

// Joins the object's keys in iteration order, each followed by a comma, so an object with keys a
// and b gives "a,b,".
std::string keys_of(const vorn_json::Value& v) {
  std::string k;
  for (const auto& [key, _] : v.as_object()) k += key + ",";
  return k;
}

// The chained assignment sets n_repeat, total_repeat_units and total_residues all to 10. An
// overlap status built from two nullopt arguments and a measured count of zero names
// final_structure as its report source, as the envelope test checks.
RunSummary summary() {
  RunSummary s;
  s.build_mode = "linear_homopolymer";
  s.n_repeat = s.total_repeat_units = s.total_residues = 10;
  s.atom_count = 150;
  s.conformation_mode = "extended";
  s.seed = 7;
  s.overlap_status = overlap_status_summary(std::nullopt, std::nullopt, MeasuredOverlap{0, 0.0f});
  return s;
}

// The unset optional members relax and solver are still written, as keys with null values;
// topology_graph_version and qc come from their defaults, qc being a default Qc.
TEST(BuildSummaries, RunSummaryAndSuccessEnvelope) {
  SuccessEnvelope env;
  env.request_id = "r1";
  // ArtifactRequest is filled by position with eight values, four of them nullopt.
  env.artifacts = ArtifactRequest{"out/p.pdb", std::nullopt, "out/m.json", "out/c.json", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  env.summary = summary();
  const vorn_json::Value v = to_json_value(env);
  EXPECT_EQ(keys_of(v), "artifacts,request_id,schema_version,status,summary,warnings,");
  EXPECT_EQ(keys_of(*v.find("summary")),
            "atom_count,build_mode,conformation_mode,ensemble_size,n_repeat,overlap_status,qc,relax,seed,solver,"
            "solver_cleanup,timings_ms,topology_graph_version,total_repeat_units,total_residues,");
  EXPECT_TRUE(v.find("summary")->find("relax")->is_null());
  EXPECT_TRUE(v.find("summary")->find("solver")->is_null());
  EXPECT_EQ(v.find("summary")->find("topology_graph_version")->as_string(), "vorn-build.topology-graph.v5");
  EXPECT_EQ(vorn_json::to_compact(*v.find("summary")->find("qc")), R"({"min_bond":1.5,"passed":true})");
  EXPECT_EQ(v.find("summary")->find("overlap_status")->find("report_source")->as_string(), "final_structure");
  // A default ValidateEnvelope with only its preflight set is written as valid, with status ok.
  ValidateEnvelope ok;
  ok.preflight = shallow_preflight<standin::Qc, standin::Solver>();
  const vorn_json::Value vv = to_json_value(ok);
  EXPECT_EQ(keys_of(vv), "normalized_request,preflight,resolved_inputs,schema_version,status,valid,warnings,");
  EXPECT_TRUE(vv.find("valid")->as_bool());
  EXPECT_EQ(vv.find("status")->as_string(), "ok");
}

// shallow_preflight fills mode and reason and leaves every timing at zero.
TEST(BuildSummaries, ShallowAndDeepPreflight) {
  const PreflightSummary shallow = shallow_preflight<standin::Qc, standin::Solver>();
  EXPECT_EQ(vorn_json::to_compact(to_json_value(shallow)),
            R"({"executed":false,"mode":"shallow","overlap_status":{"may_report_no_overlaps":false,)"
            R"("metric":"vdw_overlap_pairs_excluding_1_2_1_3_and_1_4","status":"not_evaluated"},)"
            R"("reason":"geometry/QC preflight skipped; set validation.depth=deep to execute build and QC during validation",)"
            R"("timings_ms":{"artifact_write":0,"build_graph":0,"compile_plan":0,"prepare_graph_specs":0,)"
            R"("resolve_junctions":0,"solver_cleanup":0,"user_relax":0}})");
  // A default PreflightSummary carries no mode or reason key, and the optional fields set below
  // appear only once they hold values, so unset ones are left out rather than written as null.
  PreflightSummary deep;
  deep.executed = true;
  deep.base_conformation_mode = "random_walk";
  deep.target_residue_count = 12;
  deep.applied_junctions = std::map<std::string, AppliedJunctionSummary>{{"pmma", AppliedJunctionSummary{"C1", {"H1"}, "C2", {}}}};
  deep.qc = standin::Qc{};
  deep.solver = standin::Solver{};
  const vorn_json::Value v = to_json_value(deep);
  EXPECT_EQ(keys_of(v), "applied_junctions,base_conformation_mode,executed,overlap_status,qc,solver,target_residue_count,timings_ms,");
}

// Manifest text keeps declaration order rather than sorting: schema_version, then version when
// set, then request_id, with a newline after the closing brace.
TEST(BuildSummaries, BuildManifestText) {
  BuildManifest m;
  m.request_id = "r1";
  m.summary.applied_junctions["pmma"] = AppliedJunctionSummary{};
  m.summary.net_charge_e = 0.1f;
  m.warnings.push_back(warning_detail("W_DEBUG_ARTIFACT", std::nullopt, "debug coordinates kept"));
  const std::string text = build_manifest_text(m);
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"vorn-build.manifest.v1\",\n  \"request_id\": \"r1\",\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  // Two-space indentation matches only a top-level key, so a deeper version key would not count;
  // an unset version is left out.
  EXPECT_EQ(text.find("\n  \"version\""), std::string::npos);  // top level
  // The float 0.1f is written as 0.1, not as a longer decimal expansion.
  EXPECT_NE(text.find("\"net_charge_e\": 0.1,"), std::string::npos);
  // warning_detail with nullopt as its second argument writes only code, message and severity, the
  // last being warning; no key appears for the nullopt.
  EXPECT_NE(text.find("\"warnings\": [\n    {\n      \"code\": \"W_DEBUG_ARTIFACT\",\n      \"message\": \"debug coordinates kept\",\n"
                      "      \"severity\": \"warning\"\n    }\n  ]\n}\n"),
            std::string::npos);
  // Once set, version sits straight after schema_version.
  m.version = "v9";
  EXPECT_EQ(build_manifest_text(m).rfind("{\n  \"schema_version\": \"vorn-build.manifest.v1\",\n  \"version\": \"v9\",\n  \"request_id\"", 0), 0u);
}

// The result schema is an anyOf of the two envelopes, and every nested record, the two report
// records under their json_record names among them, sits in definitions. relax, solver and
// solver_cleanup are missing from RunSummary's required list, in line with their being written as
// null when unset.
TEST(BuildSummaries, Schemas) {
  const vorn_json::Value result = schema_document<ResultEnvelopeSchema>();
  EXPECT_EQ(result.find("title")->as_string(), "ResultEnvelopeSchema");
  EXPECT_EQ(vorn_json::to_compact(*result.find("anyOf")),
            R"([{"$ref":"#/definitions/SuccessEnvelope"},{"$ref":"#/definitions/ErrorEnvelope"}])");
  const vorn_json::Value& defs = *result.find("definitions");
  for (const char* name : {"SuccessEnvelope", "ErrorEnvelope", "ErrorDetail", "ArtifactRequest", "RunSummary",
                           "BuildQcReport", "BuildSolverReport", "RelaxReport", "BuildPhaseTimingsMs", "OverlapStatusSummary"})
    EXPECT_NE(defs.find(name), nullptr) << name;
  EXPECT_EQ(vorn_json::to_compact(*defs.find("RunSummary")->find("required")),
            R"(["atom_count","build_mode","conformation_mode","ensemble_size","n_repeat","overlap_status","qc","seed",)"
            R"("timings_ms","topology_graph_version","total_repeat_units","total_residues"])");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ErrorEnvelope")->find("required")),
            R"(["errors","request_id","schema_version","status","warnings"])");
  const vorn_json::Value manifest = schema_document<BuildManifest>();
  EXPECT_EQ(manifest.find("title")->as_string(), "BuildManifestSchema");
  EXPECT_EQ(vorn_json::to_compact(*manifest.find("required")),
            R"(["artifact_digests","artifacts","md_ready_handoff","normalized_request","provenance","realization",)"
            R"("request_id","resolved_inputs","schema_version","source_bundle","summary","target","warnings"])");
  EXPECT_EQ(vorn_json::to_compact(*manifest.find("definitions")->find("BuildManifestSummary")->find("properties")->find("applied_junctions")),
            R"({"additionalProperties":{"$ref":"#/definitions/AppliedJunctionSummary"},"type":"object"})");
  for (const char* name : {"NormalizedBuildRequest", "ResolvedInputsSummary", "BuildTarget", "MdReadyHandoff",
                           "BuildManifestProvenance", "TrainingContext", "AppliedCapSummary", "CapBinding"})
    EXPECT_NE(manifest.find("definitions")->find(name), nullptr) << name;
  // Written envelopes and manifest text go to their schemas as documents to accept, next to short
  // counter-examples: a bare status object, an error envelope with an empty error entry and a
  // manifest holding only schema_version.
  SuccessEnvelope env;
  env.request_id = "r1";
  env.summary = summary();
  ErrorEnvelope err;
  err.request_id = "vorn-build";
  err.errors.push_back(error_detail("E_CONFIG_VALIDATION", std::nullopt, "m"));
  BuildManifest m;
  m.request_id = "r1";
  m.target.mode = "linear_homopolymer";
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{vorn_json::to_pretty(result),
                                   {vorn_json::to_compact(to_json_value(env)), vorn_json::to_compact(to_json_value(err))},
                                   {R"({"status":"ok"})", R"({"schema_version":"s","status":"error","request_id":"r","errors":[{}],"warnings":[]})"}},
                                  {vorn_json::to_pretty(manifest), {build_manifest_text(m)}, {R"({"schema_version":"s"})"}}});
}

}  // namespace
