// The executor's run cycle over a recording reader and a recording plan.
#include <gtest/gtest.h>

#include "zodi-engine/tests/engine_test_support.hpp"

using namespace engine_test;

// 300 frames at the default 128 per chunk give chunks of 128, 128 and 44.
TEST(ExecutorRun, ChunksOf128ThenFinalize) {
  RecordingReader reader(3, 300);
  RecordingPlan plan;
  const Executor exec(make_system(3));
  EXPECT_EQ(exec.chunk_frames(), 128u);
  EXPECT_TRUE(exec.device().is_cpu());
  auto out = exec.run_plan(plan, reader);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 128", "chunk 128", "chunk 44", "finalize"}));
  // The fourth read finds no frames left and ends the loop.
  EXPECT_EQ(reader.ops, (std::vector<Op>{{'r', 128}, {'r', 128}, {'r', 128}, {'r', 128}}));
  // Every frame once, in order, and a chunk never carries frames of the one before.
  ASSERT_EQ(out->kind(), PlanOutput::Kind::Series);
  const auto& seen = out->get_if<PlanOutput::Series>()->values;
  ASSERT_EQ(seen.size(), 300u);
  for (std::size_t f = 0; f < 300; ++f) EXPECT_EQ(seen[f], static_cast<float>(f));
  EXPECT_EQ(plan.chunks[2].coords.size(), 44u * 3u);
  // Row 43 of the last chunk is frame 128 + 128 + 43 = 299.
  EXPECT_EQ(plan.chunks[2].coords[3 * 43 + 2], atom_pos(299, 2));
}

TEST(ExecutorRun, ChunkFramesZeroBehavesAsOneAndShortReadsContinue) {
  RecordingReader reader(2, 3);
  RecordingPlan plan;
  // A chunk size of 0 is clamped to 1, so each frame is its own chunk.
  const Executor exec = Executor(make_system(2)).with_chunk_frames(0);
  EXPECT_EQ(exec.chunk_frames(), 1u);
  ASSERT_TRUE(exec.run_plan(plan, reader).ok());
  EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 1", "chunk 1", "chunk 1", "finalize"}));

  // A reader that delivers fewer frames than asked is simply read again.
  RecordingReader slow(2, 5);
  // 5 frames at no more than 2 per read arrive as chunks of 2, 2 and 1, each read handed on as its
  // own chunk.
  slow.max_per_read = 2;
  RecordingPlan plan2;
  ASSERT_TRUE(Executor(make_system(2)).run_plan(plan2, slow).ok());
  EXPECT_EQ(plan2.events, (std::vector<std::string>{"init", "chunk 2", "chunk 2", "chunk 1", "finalize"}));
}

TEST(ExecutorRun, EmptyTrajectoryInitialisesAndFinalises) {
  RecordingReader reader(2, 0);
  RecordingPlan plan;
  auto out = Executor(make_system(2)).run_plan(plan, reader);
  ASSERT_TRUE(out.ok());
  // With no frames, init and finalize still run and no chunk is processed.
  EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "finalize"}));
}

TEST(ExecutorRun, AtomCountMismatchComesBeforeInit) {
  RecordingReader reader(5, 10);
  RecordingPlan plan;
  // The reader has 5 atoms and the system 4; the mismatch is reported before init and before any
  // read.
  auto out = Executor(make_system(4)).run_plan(plan, reader);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), zodi_core::ZodiErrorKind::Mismatch);
  EXPECT_EQ(out.error().to_string(), "mismatch: trajectory atom count does not match system");
  EXPECT_EQ(plan.inits, 0);
  EXPECT_TRUE(reader.ops.empty());
}

TEST(ExecutorRun, FirstErrorEndsTheRun) {
  {  // the plan's second chunk fails
    RecordingReader reader(1, 10);
    RecordingPlan plan;
    // 10 frames in chunks of 3: the second chunk fails after 6 frames are read, and finalize is
    // never called.
    plan.fail_on_chunk = 2;
    auto out = Executor(make_system(1)).with_chunk_frames(3).run_plan(plan, reader);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "mismatch: plan refused chunk");
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 3", "chunk 3"}));
    EXPECT_EQ(reader.cursor, 6u);  // after the last frame read
  }
  {  // the reader's third read fails
    RecordingReader reader(1, 10);
    // Reads 1 and 2 deliver 2 frames each, then read 3 fails, so two chunks were processed and no
    // finalize follows.
    reader.fail_on_read = 3;
    RecordingPlan plan;
    auto out = Executor(make_system(1)).with_chunk_frames(2).run_plan(plan, reader);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "parse error: corrupt frame in test trajectory");
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 2", "chunk 2"}));
  }
  {  // init fails: nothing is read
    RecordingReader reader(1, 10);
    RecordingPlan plan;
    plan.fail_init = true;
    auto out = Executor(make_system(1)).run_plan(plan, reader);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "invalid: init refused");
    EXPECT_TRUE(reader.ops.empty());
    EXPECT_EQ(plan.finals, 0);
  }
}

TEST(ExecutorRun, SelectedAtomPlansGetOnlyTheirAtoms) {
  {  // own process_chunk_selected; repeats and any order
    RecordingReader reader(4, 5);
    SelectedRecordingPlan plan;
    // The selected chunk lists atoms in selection order, duplicates kept, while cells stay one per
    // frame.
    plan.selection = std::vector<uint32_t>{3, 0, 3};
    ASSERT_TRUE(Executor(make_system(4)).run_plan(plan, reader).ok());
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "selected 5", "finalize"}));
    EXPECT_EQ(plan.seen_selection, (std::vector<uint32_t>{3, 0, 3}));
    const FrameChunk& c = plan.chunks[0];
    ASSERT_EQ(c.n_atoms, 3u);
    EXPECT_EQ(c.coords[1 * 3 + 0], atom_pos(1, 3));
    EXPECT_EQ(c.coords[1 * 3 + 1], atom_pos(1, 0));
    EXPECT_EQ(c.coords[1 * 3 + 2], atom_pos(1, 3));
    EXPECT_EQ(c.box[4], frame_box(4));
  }
  {  // without its own step the selected chunks arrive in process_chunk
    RecordingReader reader(4, 2);
    RecordingPlan plan;
    plan.selection = std::vector<uint32_t>{2};
    ASSERT_TRUE(Executor(make_system(4)).run_plan(plan, reader).ok());
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 2", "finalize"}));
    EXPECT_EQ(plan.chunks[0].coords, (std::vector<Vec4f>{atom_pos(0, 2), atom_pos(1, 2)}));
  }
  {  // an empty selection reads frames of no atoms
    RecordingReader reader(4, 3);
    RecordingPlan plan;
    // An empty selection still runs every frame, with zero atoms per chunk.
    plan.selection = std::vector<uint32_t>{};
    ASSERT_TRUE(Executor(make_system(4)).run_plan(plan, reader).ok());
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 3", "finalize"}));
    EXPECT_EQ(plan.chunks[0].n_atoms, 0u);
  }
}

TEST(ExecutorRun, SelectionOutOfBoundsNamesTheFirstOffender) {
  RecordingReader reader(4, 3);
  RecordingPlan plan;
  // Index 4 is the first one out of range for 4 atoms, so it is named rather than 9. The check
  // comes after init and before any read.
  plan.selection = std::vector<uint32_t>{1, 4, 9};
  auto out = Executor(make_system(4)).run_plan(plan, reader);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
  EXPECT_EQ(plan.inits, 1);
  EXPECT_EQ(plan.finals, 0);
  EXPECT_TRUE(reader.ops.empty());
  // An empty selection over zero atoms is valid.
  EXPECT_TRUE(validate_selection(std::vector<uint32_t>{}, 0).ok());
}

TEST(ExecutorRun, RequirementFlagsShapeTheChunks) {
  for (const bool box : {false, true}) {
    for (const bool time : {false, true}) {
      RecordingReader reader(2, 3);
      RecordingPlan plan;
      plan.box = box;
      plan.time = time;
      ASSERT_TRUE(Executor(make_system(2)).run_plan(plan, reader).ok());
      const FrameChunk& c = plan.chunks[0];
      // With a box requirement there is one cell per frame, 3 here; without it, none. Times are
      // present only on request, and velocities never appear.
      EXPECT_EQ(c.box.size(), box ? 3u : 0u);
      ASSERT_EQ(c.time_ps.has_value(), time);
      if (time) {
        EXPECT_EQ((*c.time_ps)[2], frame_time(2));
      }
      EXPECT_FALSE(c.velocities.has_value());
    }
  }
}

TEST(ExecutorRun, WithDeviceSpec) {
  // The device spec is trimmed and case-insensitive, and the chunk size set before it is kept.
  auto ok = Executor(make_system(1)).with_chunk_frames(7).with_device_spec(" CPU\t");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->device().is_cpu());
  EXPECT_EQ(ok->chunk_frames(), 7u);
  auto bad = Executor(make_system(1)).with_device_spec("gpu");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "unsupported: unknown device spec 'gpu'");
}
