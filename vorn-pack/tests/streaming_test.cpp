// Progress events: keys, derived values and the stream switch.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "json/src/writer.hpp"
#include "vorn-pack/src/streaming.hpp"

using namespace vorn_pack::streaming;

namespace {
std::string line(const vorn_json::Value& v) { return vorn_json::to_compact(v); }
}  // namespace

TEST(ProgressEvents, EventLines) {
  EXPECT_EQ(line(pack_started_event({12, {10, 20, 0.1f}, {0, 0, 0}, std::nullopt})),
            R"({"box_origin":[0.0,0.0,0.0],"box_size":[10.0,20.0,0.10000000149011612],"event":"pack_started",)"
            R"("output_path":null,"total_molecules":12})");
  EXPECT_EQ(line(phase_started_event({PackPhase::TemplateLoad, 12, std::nullopt})),
            R"({"event":"phase_started","max_iterations":null,"phase":"template_load","total_molecules":12})");
  EXPECT_EQ(line(phase_complete_event({PackPhase::Relax, 15, 40, std::nullopt})),
            R"({"elapsed_ms":15,"event":"phase_complete","final_obj_value":null,"iterations":40,"phase":"relax"})");
  EXPECT_EQ(line(molecule_placed_event({3, 12, "water.pdb", true})),
            R"({"event":"molecule_placed","molecule_index":3,"molecule_name":"water.pdb","progress_pct":25.0,)"
            R"("successful":true,"total_molecules":12})");
  EXPECT_EQ(line(gencan_iteration_event({10, 50, 1.5f, 1.0f, 0.5f, 0.25f, 2.0f, 200})),
            R"({"elapsed_ms":200,"eta_ms":800,"event":"gencan_iteration","iteration":10,"max_iterations":50,)"
            R"("obj_constraint":0.5,"obj_overlap":1.0,"obj_value":1.5,"pg_norm":2.0,"pg_sup":0.25,"progress_pct":20.0})");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string first = line(gencan_iteration_event({0, 20, nan, 0, 0, 0, 0, 5}));
  EXPECT_NE(first.find(R"("eta_ms":0,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("obj_value":null,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("progress_pct":0.0})"), std::string::npos) << first;
  EXPECT_NE(line(phase_complete_event({PackPhase::Gencan, 1, std::nullopt, nan})).find(R"("final_obj_value":null)"),
            std::string::npos);
  EXPECT_STREQ(phase_name(PackPhase::CorePlacement), "core_placement");
  EXPECT_STREQ(phase_name(PackPhase::Movebad), "movebad");
}

TEST(ProgressEvents, DerivedValues) {
  EXPECT_EQ(progress_pct(1, 0), 0.0);
  EXPECT_EQ(eta_ms(5, 20, 0), 0u);
  EXPECT_EQ(eta_ms(30, 20, 300), 0u);  // past the limit: never negative
  EXPECT_EQ(eta_ms(1, std::numeric_limits<std::uint64_t>::max(), 2), std::numeric_limits<std::uint64_t>::max() - 2);
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(2'345'999'999)), 2345u);
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(-5)), 0u);
}

TEST(ProgressEvents, StreamSwitch) {
  testing::internal::CaptureStderr();
  const StreamEmitter off(false);
  emit_pack_started(off, {1, {1, 1, 1}, {0, 0, 0}, "out.pdb"});
  emit_phase_started(off, {PackPhase::Gencan, 1, 20});
  emit_phase_complete(off, {PackPhase::Gencan, 1, std::nullopt, std::nullopt});
  emit_molecule_placed(off, {1, 1, "a", true});
  emit_gencan_iteration(off, {0, 20, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  const StreamEmitter on(true);
  emit_phase_started(on, {PackPhase::Movebad, 4, std::nullopt});
  emit_molecule_placed(on, {1, 4, "a.pdb", true});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "{\"event\":\"phase_started\",\"max_iterations\":null,\"phase\":\"movebad\",\"total_molecules\":4}\n"
            "{\"event\":\"molecule_placed\",\"molecule_index\":1,\"molecule_name\":\"a.pdb\",\"progress_pct\":25.0,"
            "\"successful\":true,\"total_molecules\":4}\n");
}
