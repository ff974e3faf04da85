// Error details, run events and the error answers: key order of event lines,
// sorted value trees, float forms and the event schema.
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/envelopes.hpp"
#include "vorn-build/src/contract/events.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;

// Fills coordinates, build_manifest and charge_manifest and leaves the other five empty. The
// positions follow the key order of the run_completed line below: coordinates, raw_coordinates,
// build_manifest, charge_manifest, inpcrd, topology, topology_graph, ensemble_manifest.
ArtifactRequest artifacts() {
  return ArtifactRequest{"out/p.pdb", std::nullopt, "out/m.json", "out/c.json", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(RunEvents, EventLines) {
  const ErrorDetail err = error_detail("E_RUNTIME_BUILD", std::nullopt, "build failed");
  // Event lines keep declaration order (event, request_id, then the fields), not sorted order.
  const std::pair<RunEvent, const char*> cases[] = {
      {event::RunStarted{"r1"}, R"({"event":"run_started","request_id":"r1"})"},
      {event::SourceLoaded{"r1", 5, "b1"}, R"({"event":"source_loaded","request_id":"r1","training_oligomer_n":5,"bundle_id":"b1"})"},
      {event::PhaseStarted{"r1", "chain_growth"}, R"({"event":"phase_started","request_id":"r1","phase":"chain_growth"})"},
      {event::ChainGrowthStarted{"r1", 12, "extended", 18446744073709551615ull},
       R"({"event":"chain_growth_started","request_id":"r1","target_repeats":12,"conformation_mode":"extended","seed":18446744073709551615})"},
      {event::ChainGrowthProgress{"r1", 12, 12, 100.0f},
       R"({"event":"chain_growth_progress","request_id":"r1","completed_repeats":12,"target_repeats":12,"progress_pct":100.0})"},
      {event::ChainGrowthProgress{"r1", 1, 3, 1.2f},
       R"({"event":"chain_growth_progress","request_id":"r1","completed_repeats":1,"target_repeats":3,"progress_pct":1.2})"},
      {event::ChainGrowthProgress{"r1", 0, 0, std::numeric_limits<float>::infinity()},
       R"({"event":"chain_growth_progress","request_id":"r1","completed_repeats":0,"target_repeats":0,"progress_pct":null})"},
      {event::ChainGrowthCompleted{"r1", 12, 345}, R"({"event":"chain_growth_completed","request_id":"r1","target_repeats":12,"elapsed_ms":345})"},
      {event::ManifestWritten{"r1", "out/m.json"}, R"({"event":"manifest_written","request_id":"r1","path":"out/m.json"})"},
      {event::PhaseCompleted{"r1", "chain_growth"}, R"({"event":"phase_completed","request_id":"r1","phase":"chain_growth"})"},
      {event::RunCompleted{"r1", artifacts()},
       R"({"event":"run_completed","request_id":"r1","artifacts":{"coordinates":"out/p.pdb","raw_coordinates":null,)"
       R"("build_manifest":"out/m.json","charge_manifest":"out/c.json","inpcrd":null,"topology":null,"topology_graph":null,)"
       R"("ensemble_manifest":null}})"},
      {event::RunFailed{"r1", err},
       R"({"event":"run_failed","request_id":"r1","error":{"code":"E_RUNTIME_BUILD","message":"build failed","severity":"error"}})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(event_line(e), text);
  // Written to a stream as one line.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  write_event_line(f, event::RunStarted{"r1"});
  std::rewind(f);
  // The buffer is zeroed and 128 bytes suffice, so fgets returns the whole line including its
  // newline.
  char buf[128] = {0};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(buf, "{\"event\":\"run_started\",\"request_id\":\"r1\"}\n");
}

// A path key appears only when a path was given, and compact text, value tree and pretty text
// agree on it.
TEST(RunEvents, ErrorDetailPathOnlyWhenPresent) {
  const ErrorDetail with = error_detail("E_MISSING_SEED", std::string("/realization/seed"), "random_walk realization requires explicit seed");
  const ErrorDetail without = warning_detail("W_DEBUG_ARTIFACT", std::nullopt, "debug");
  EXPECT_EQ(to_compact_text(with),
            R"({"code":"E_MISSING_SEED","path":"/realization/seed","message":"random_walk realization requires explicit seed","severity":"error"})");
  EXPECT_EQ(to_compact_text(without), R"({"code":"W_DEBUG_ARTIFACT","message":"debug","severity":"warning"})");
  // Converting to a Value tree and printing compactly gives the same text as to_compact_text.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(without)), R"({"code":"W_DEBUG_ARTIFACT","message":"debug","severity":"warning"})");
  EXPECT_EQ(to_pretty_text(with),
            "{\n  \"code\": \"E_MISSING_SEED\",\n  \"path\": \"/realization/seed\",\n"
            "  \"message\": \"random_walk realization requires explicit seed\",\n  \"severity\": \"error\"\n}");
  // The generated schema sorts its keys, types path as string or null, and leaves it out of
  // required.
  const vorn_json::Value schema = schema_document<ErrorDetail>();
  EXPECT_EQ(vorn_json::to_compact(schema),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"code":{"type":"string"},)"
            R"("message":{"type":"string"},"path":{"type":["string","null"]},"severity":{"type":"string"}},)"
            R"("required":["code","message","severity"],"title":"ErrorDetail","type":"object"})");
}

// Error answers go through sorted value trees, so keys come out alphabetically, unlike event
// lines, and warnings is present even when empty.
TEST(RunEvents, ErrorAnswersAreSortedValueTrees) {
  ErrorEnvelope env;
  env.request_id = std::string(kUnreadableRequestId);
  env.errors.push_back(error_detail("E_CONFIG_VALIDATION", std::nullopt, "EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(vorn_json::to_compact(to_json_value(env)),
            R"({"errors":[{"code":"E_CONFIG_VALIDATION","message":"EOF while parsing a value at line 1 column 0",)"
            R"("severity":"error"}],"request_id":"vorn-build","schema_version":"vorn-build.agent.v1","status":"error","warnings":[]})");
  // A validation answer carries valid false and no request_id.
  ValidateErrorAnswer v;
  v.errors.push_back(error_detail("E_INVALID_TARGET", std::string("/target/n_repeat"), "n_repeat must be >= 1"));
  EXPECT_EQ(vorn_json::to_compact(to_json_value(v)),
            R"({"errors":[{"code":"E_INVALID_TARGET","message":"n_repeat must be >= 1","path":"/target/n_repeat",)"
            R"("severity":"error"}],"schema_version":"vorn-build.agent.v1","status":"error","valid":false,"warnings":[]})");
}

// The event schema is a oneOf over ten event shapes, with error details referenced through
// definitions. It must accept real event lines and reject malformed ones.
TEST(RunEvents, EventSchema) {
  const vorn_json::Value doc = schema_document<RunEvent>();
  EXPECT_EQ(doc.find("title")->as_string(), "RunEvent");
  const vorn_json::Array& members = doc.find("oneOf")->as_array();
  ASSERT_EQ(members.size(), 10u);
  // Each member pins its event name with a one-value enum, so an unknown event name matches no
  // member.
  EXPECT_EQ(vorn_json::to_compact(members[0]),
            R"({"properties":{"event":{"enum":["run_started"],"type":"string"},"request_id":{"type":"string"}},)"
            R"("required":["event","request_id"],"type":"object"})");
  // Index 4 is chain_growth_progress; unsigned counts are integers with minimum 0, and
  // progress_pct is a float.
  EXPECT_EQ(vorn_json::to_compact(members[4]),
            R"({"properties":{"completed_repeats":{"format":"uint","minimum":0.0,"type":"integer"},)"
            R"("event":{"enum":["chain_growth_progress"],"type":"string"},)"
            R"("progress_pct":{"format":"float","type":"number"},"request_id":{"type":"string"},)"
            R"("target_repeats":{"format":"uint","minimum":0.0,"type":"integer"}},)"
            R"("required":["completed_repeats","event","progress_pct","request_id","target_repeats"],"type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*members[9].find("properties")->find("error")), R"({"$ref":"#/definitions/ErrorDetail"})");
  EXPECT_NE(doc.find("definitions")->find("ArtifactRequest"), nullptr);
  // Four generated lines must validate. The four rejected lines lack request_id, use an unknown
  // event, have a negative elapsed_ms, or have an error missing message and severity.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(doc),
                {event_line(event::RunStarted{"r1"}), event_line(event::ChainGrowthProgress{"r1", 12, 12, 100.0f}),
                 event_line(event::RunCompleted{"r1", artifacts()}),
                 event_line(event::RunFailed{"r1", error_detail("E_X", std::string("/a"), "m")})},
                {R"({"event":"run_started"})", R"({"event":"nope","request_id":"r"})",
                 R"({"event":"chain_growth_completed","request_id":"r","target_repeats":1,"elapsed_ms":-1})",
                 R"({"event":"run_failed","request_id":"r","error":{"code":"E"}})"}}});
}

}  // namespace
