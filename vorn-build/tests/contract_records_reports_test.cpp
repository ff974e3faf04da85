// Phase timings, relaxation reports and the overlap status: written forms,
// keys left out when absent, the overlap rules and the schema.
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;

// spring_pass fills every field the schema below lists as required and leaves the optional ones
// such as movable_atom_count and the fallback fields empty. Tests copy it and change single
// fields.
RelaxReport spring_pass() {
  RelaxReport r;
  r.mode = "graph_spring";
  r.steps_requested = 64;
  r.steps_executed = 40;
  r.initial_max_clash = 0.3f;
  r.final_max_clash = 0.25f;
  r.rms_displacement = 0.1f;
  r.initial_overlap_pairs = 9;
  r.final_overlap_pairs = 2;
  r.max_atom_displacement_angstrom = 0.5f;
  return r;
}

// The text forms keep declaration order and print 32-bit floats in their shortest form, so 0.3f is
// written as 0.3. Empty optional fields like movable_atom_count and the fallback_* keys are left
// out, but raw_coordinates is still written as null.
TEST(BuildReports, RelaxReportWrittenForms) {
  const RelaxReport r = spring_pass();
  EXPECT_EQ(to_compact_text(r),
            R"({"mode":"graph_spring","steps_requested":64,"steps_executed":40,"initial_max_clash":0.3,)"
            R"("final_max_clash":0.25,"rms_displacement":0.1,"initial_overlap_pairs":9,"final_overlap_pairs":2,)"
            R"("max_atom_displacement_angstrom":0.5,"raw_coordinates":null})");
  // The value tree sorts keys and widens each float to double, so 0.3f becomes 0.30000001192092896
  // and 0.1f becomes 0.10000000149011612, while 0.25 and 0.5 are exact.
  EXPECT_EQ(vorn_json::to_compact(to_json_value(r)),
            R"({"final_max_clash":0.25,"final_overlap_pairs":2,"initial_max_clash":0.30000001192092896,)"
            R"("initial_overlap_pairs":9,"max_atom_displacement_angstrom":0.5,"mode":"graph_spring",)"
            R"("raw_coordinates":null,"rms_displacement":0.10000000149011612,"steps_executed":40,"steps_requested":64})");
  RelaxReport fallback;
  fallback.mode = "targeted_steric";
  // The size_t maximum checks that a full 64-bit count is written as digits and not truncated.
  fallback.steps_requested = std::numeric_limits<std::size_t>::max();
  fallback.steps_executed = 12;
  fallback.final_max_clash = 0.0f;
  fallback.final_overlap_pairs = 0;
  fallback.movable_atom_count = 30;
  // Traced from the expected text: steps_executed is 40+12=52, and the final clash and pair count
  // come from the fallback (0.0, 0). rms_displacement 0.2 and max displacement 0.75 come from the
  // two float arguments. The first pass's final values 0.25 and 2 move to pre_fallback_*, and mode
  // stays graph_spring.
  RelaxReport c = combine_with_fallback(r, fallback, 0.2f, 0.75f);
  // raw_coordinates is set after combining, so the pretty text ends with a path rather than null.
  c.raw_coordinates = "out/p.raw.pdb";
  // Pretty text indents by two spaces and puts ": " after each key. A float zero keeps its decimal
  // point as 0.0.
  EXPECT_EQ(to_pretty_text(c),
            "{\n  \"mode\": \"graph_spring\",\n  \"steps_requested\": 18446744073709551615,\n"
            "  \"steps_executed\": 52,\n  \"initial_max_clash\": 0.3,\n  \"final_max_clash\": 0.0,\n"
            "  \"rms_displacement\": 0.2,\n  \"initial_overlap_pairs\": 9,\n  \"final_overlap_pairs\": 0,\n"
            "  \"movable_atom_count\": 30,\n  \"max_atom_displacement_angstrom\": 0.75,\n"
            "  \"fallback_mode\": \"targeted_steric\",\n  \"fallback_steps_requested\": 18446744073709551615,\n"
            "  \"fallback_steps_executed\": 12,\n  \"pre_fallback_max_clash\": 0.25,\n"
            "  \"pre_fallback_overlap_pairs\": 2,\n  \"raw_coordinates\": \"out/p.raw.pdb\"\n}");
  // A NaN clash has no JSON number, so both the text form and the value tree give null for it.
  RelaxReport nan = r;
  nan.final_max_clash = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_compact_text(nan).find(R"("final_max_clash":null)"), std::string::npos);
  EXPECT_TRUE(to_json_value(nan).find("final_max_clash")->is_null());
}

// add_phase_time sums 5 and 7 to 12. max-1 plus 3 would wrap to 1 in plain uint64 arithmetic, but
// the sum stops at the maximum.
TEST(BuildReports, TimingsSaturate) {
  BuildPhaseTimingsMs t;
  add_phase_time(t.build_graph, 5);
  add_phase_time(t.build_graph, 7);
  add_phase_time(t.artifact_write, std::numeric_limits<std::uint64_t>::max() - 1);
  add_phase_time(t.artifact_write, 3);
  EXPECT_EQ(t.build_graph, 12u);
  EXPECT_EQ(t.artifact_write, std::numeric_limits<std::uint64_t>::max());
  // All seven phases are written in declaration order, and phases never added to stay 0.
  EXPECT_EQ(to_compact_text(t),
            R"({"compile_plan":0,"resolve_junctions":0,"prepare_graph_specs":0,"build_graph":12,"solver_cleanup":0,)"
            R"("user_relax":0,"artifact_write":18446744073709551615})");
}

// The cases set the order of sources: a relax report wins even when the cleanup report shows no
// overlaps, then the cleanup report, then the measured structure. With none of these the status is
// not_evaluated.
TEST(BuildReports, OverlapStatusRules) {
  RelaxReport relax = spring_pass();
  RelaxReport cleanup = spring_pass();
  cleanup.final_overlap_pairs = 0;
  cleanup.final_max_clash = 0.0f;
  // The pair count 3 and the largest overlap 0.4 reappear as overlap_pairs and
  // max_overlap_angstrom in the "final structure" case.
  const MeasuredOverlap measured{3, 0.4f};
  struct Case {
    const char* name;
    std::optional<RelaxReport> relax, cleanup;
    std::optional<MeasuredOverlap> measured;
    const char* text;
  };
  const Case cases[] = {
      {"relax first", relax, cleanup, measured,
       R"({"status":"remaining","may_report_no_overlaps":false,"metric":"vdw_overlap_pairs_excluding_1_2_1_3_and_1_4",)"
       R"("report_source":"relax","overlap_pairs":2,"max_overlap_angstrom":0.25})"},
      {"cleanup next", std::nullopt, cleanup, measured,
       R"({"status":"clear","may_report_no_overlaps":true,"metric":"vdw_overlap_pairs_excluding_1_2_1_3_and_1_4",)"
       R"("report_source":"solver_cleanup","overlap_pairs":0,"max_overlap_angstrom":0.0})"},
      {"final structure", std::nullopt, std::nullopt, measured,
       R"({"status":"remaining","may_report_no_overlaps":false,"metric":"vdw_overlap_pairs_excluding_1_2_1_3_and_1_4",)"
       R"("report_source":"final_structure","overlap_pairs":3,"max_overlap_angstrom":0.4})"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt,
       R"({"status":"not_evaluated","may_report_no_overlaps":false,"metric":"vdw_overlap_pairs_excluding_1_2_1_3_and_1_4"})"},
  };
  // Each failure is labelled with the case name, because the loop alone would not show which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(to_compact_text(overlap_status_summary(c.relax, c.cleanup, c.measured)), c.text) << c.name;
}

// In these schemas, required lists hold only non-optional fields in sorted order. Optional fields
// pair their type with null, and unsigned integers carry a minimum of 0 and a format naming their
// width.
TEST(BuildReports, Schemas) {
  const vorn_json::Value relax = schema_document<RelaxReport>();
  EXPECT_EQ(vorn_json::to_compact(*relax.find("required")),
            R"(["final_max_clash","final_overlap_pairs","initial_max_clash","initial_overlap_pairs",)"
            R"("max_atom_displacement_angstrom","mode","rms_displacement","steps_executed","steps_requested"])");
  EXPECT_EQ(vorn_json::to_compact(*relax.find("properties")->find("movable_atom_count")),
            R"({"format":"uint","minimum":0.0,"type":["integer","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*relax.find("properties")->find("pre_fallback_max_clash")),
            R"({"format":"float","type":["number","null"]})");
  const vorn_json::Value timings = schema_document<BuildPhaseTimingsMs>();
  EXPECT_EQ(vorn_json::to_compact(*timings.find("properties")->find("user_relax")),
            R"({"format":"uint64","minimum":0.0,"type":"integer"})");
  // All seven timing phases are required, since none of them is optional.
  EXPECT_EQ(timings.find("required")->as_array().size(), 7u);
  const vorn_json::Value overlap = schema_document<OverlapStatusSummary>();
  EXPECT_EQ(vorn_json::to_compact(*overlap.find("required")), R"(["may_report_no_overlaps","metric","status"])");
  RelaxReport fallback = spring_pass();
  fallback.mode = "targeted_steric";
  // Each group gives a schema, writer outputs it must accept, and texts it must refuse. The
  // refused texts include one missing required keys, one with a negative steps_requested against
  // the minimum of 0, and an overlap summary without may_report_no_overlaps.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{
                vorn_json::to_pretty(relax),
                {vorn_json::to_compact(to_json_value(spring_pass())),
                 to_compact_text(combine_with_fallback(spring_pass(), fallback, 0.1f, 0.2f))},
                {R"({"mode":"graph_spring"})", R"({"mode":"graph_spring","steps_requested":-1,"steps_executed":0,)"
                                               R"("initial_max_clash":0,"final_max_clash":0,"rms_displacement":0,)"
                                               R"("initial_overlap_pairs":0,"final_overlap_pairs":0,"max_atom_displacement_angstrom":0})"}},
      {
                vorn_json::to_pretty(overlap), {to_compact_text(overlap_status_summary(spring_pass(), std::nullopt, std::nullopt)),
                                                to_compact_text(OverlapStatusSummary{})},
                {R"({"status":"clear","metric":"m"})"}}});
}

}  // namespace
