// Frame counting, strided and listed collection, and runs over frame lists.
#include <gtest/gtest.h>

#include <climits>

#include "zodi-engine/tests/engine_test_support.hpp"

using namespace engine_test;

namespace {
// Maps each delivered frame to the x coordinate of its first atom, or -1 for a frame with no
// atoms. The tests compare the result with ids(...) lists to check which trajectory frames came
// back, and in what order.
std::vector<float> frame_ids_of(const std::vector<SelectedFrame>& frames) {
  std::vector<float> out;
  for (const auto& f : frames) out.push_back(f.coords.empty() ? -1.0f : f.coords[0][0]);
  return out;
}
}  // namespace

TEST(FrameIndexLists, NormalizeAndPrefix) {
  // With 10 frames, -1 becomes 9. The values 12 and -11 fall outside 0..9 and are dropped. The
  // repeated 3 is kept and the caller's order is preserved.
  EXPECT_EQ(normalize_frame_indices({3, -1, 12, -11, 3, 0}, 10), (std::vector<uint64_t>{3, 9, 3, 0}));
  // With 4 frames, -4 maps to 0, while -5 and 4 are both out of range and vanish.
  EXPECT_EQ(normalize_frame_indices({-4, -5, 4, 3}, 4), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(normalize_frame_indices({-1, -1}, 4), (std::vector<uint64_t>{3, 3}));
  // A frame count of zero drops every index, negative or not.
  EXPECT_EQ(normalize_frame_indices({0, -1, 5}, 0), (std::vector<uint64_t>{}));
  // Negative values map to count + index without overflowing: INT64_MIN lands at UINT64_MAX - 2^63
  // and -1 at UINT64_MAX - 1.
  EXPECT_EQ(normalize_frame_indices({INT64_MIN, INT64_MAX, -1}, UINT64_MAX),
            (std::vector<uint64_t>{UINT64_MAX - (uint64_t{1} << 63), uint64_t{INT64_MAX}, UINT64_MAX - 1}));

  // The empty list counts as a prefix. Otherwise the list must be 0, 1, 2, ... in order, with no
  // repeat or gap.
  EXPECT_TRUE(is_contiguous_prefix(std::vector<uint64_t>{}));
  EXPECT_TRUE(is_contiguous_prefix(std::vector<uint64_t>{0}));
  EXPECT_TRUE(is_contiguous_prefix(std::vector<uint64_t>{0, 1, 2}));
  EXPECT_FALSE(is_contiguous_prefix(std::vector<uint64_t>{1, 0}));
  EXPECT_FALSE(is_contiguous_prefix(std::vector<uint64_t>{0, 1, 1}));
  EXPECT_FALSE(is_contiguous_prefix(std::vector<uint64_t>{1, 2, 3}));
}

// count_frames counts from the reader's current position, not from frame 0.
TEST(FrameCounting, CountsFromPositionAndPassesErrors) {
  RecordingReader empty(2, 0);
  EXPECT_EQ(count_frames(empty, 16).value(), 0u);

  RecordingReader reader(2, 37);
  ASSERT_TRUE(reader.skip_frames(5).ok());
  // After skipping 5 of 37 frames, 32 remain. With chunk 0 treated as 1, that costs 32 one-frame
  // reads plus a final empty read. The 33 reads and the earlier skip give 34 recorded ops.
  EXPECT_EQ(count_frames(reader, 0).value(), 32u);  // chunk 0 behaves as 1
  EXPECT_EQ(reader.ops.size(), 1u + 33u);

  RecordingReader failing(2, 37);
  // A failing read ends counting, and the reader's error comes back unchanged as the result's
  // error.
  failing.fail_on_read = 3;
  auto r = count_frames(failing, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "parse error: corrupt frame in test trajectory");
}

TEST(FrameCounting, RemainingFramesLeaveTheReaderInPlace) {
  RecordingReader reader(2, 10);
  ASSERT_TRUE(reader.skip_frames(3).ok());
  // The count covers frames 3..9, which is 7. Afterwards the cursor is back at 3, so the caller
  // can still read from where it was.
  auto n = count_remaining_frames(reader, 4, [&] { return reader.rewind(); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(reader.cursor, 3u);

  // Negative and non-negative indices count from the same place: frame 3 is
  // position 0, the last frame (9) is position 6 = index -1.
  auto list = resolve_frame_indices(reader, {-1, 0, -7, -8}, 4, [&] { return reader.rewind(); });
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<uint64_t>{6, 0, 0}));
  RecordingPlan plan;
  // Resolved positions are relative to the cursor, so 6, 0, 0 read trajectory frames 9, 3, 3.
  ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, *list).ok());
  EXPECT_EQ(plan.frame_ids, ids({9, 3, 3}));

  // Without negative indices nothing is counted and nothing moves.
  RecordingReader untouched(2, 10);
  // With no negative index nothing is counted, so 20 passes through even though it lies beyond the
  // 10 frames. Such an index is only found missing when frames are read.
  auto plain = resolve_frame_indices(untouched, {4, 20}, 4, [&] { return untouched.rewind(); });
  EXPECT_EQ(*plain, (std::vector<uint64_t>{4, 20}));
  EXPECT_TRUE(untouched.ops.empty());
  EXPECT_EQ(untouched.rewinds, 0u);
}

// Each case lists the expected reader ops: 'r' n is a chunk read asking for n frames and 's' n is
// a skip of n frames.
TEST(StridedCollection, Ranges) {
  struct Case {
    std::size_t frames;
    uint64_t begin, end, step;
    std::size_t chunk;
    std::vector<uint64_t> indices;
    std::vector<Op> ops;
  };
  // In case 1, a step above 1 reads one frame and then skips step - 1. No op follows frame 9
  // because 12 >= end. In case 2 the last skip runs off the 7-frame trajectory and ends the pass.
  // With step 1, frames are read in chunks of up to `chunk`, and a read is repeated until it comes
  // back empty. Cases 8 and 9 are empty ranges: they touch no frame, and step 0 is not even
  // checked.
  const std::vector<Case> cases = {
      {20, 0, 10, 3, 8, {0, 3, 6, 9}, {{'r', 1}, {'s', 2}, {'r', 1}, {'s', 2}, {'r', 1}, {'s', 2}, {'r', 1}}},
      {7, 0, 10, 3, 8, {0, 3, 6}, {{'r', 1}, {'s', 2}, {'r', 1}, {'s', 2}, {'r', 1}, {'s', 2}}},
      {20, 2, 7, 1, 2, {2, 3, 4, 5, 6}, {{'s', 2}, {'r', 2}, {'r', 2}, {'r', 1}}},
      {20, 2, 7, 1, 0, {2, 3, 4, 5, 6}, {{'s', 2}, {'r', 1}, {'r', 1}, {'r', 1}, {'r', 1}, {'r', 1}}},
      {5, 4, 100, 1, 8, {4}, {{'s', 4}, {'r', 8}, {'r', 8}}},
      {5, 5, 100, 2, 8, {}, {{'s', 5}, {'r', 1}}},
      {5, 9, 100, 1, 8, {}, {{'s', 9}}},
      {5, 3, 3, 0, 8, {}, {}},
      {5, 4, 1, 1, 8, {}, {}},
  };
  for (const auto& c : cases) {
    RecordingReader reader(2, c.frames);
    // The two trailing flags ask for cell boxes and times. With both true, every collected frame
    // carries the box and time of its source frame.
    auto r = collect_strided_frames_with_requirements(reader, c.begin, c.end, c.step, c.chunk, true, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->indices, c.indices) << c.begin << " " << c.end << " " << c.step;
    EXPECT_EQ(reader.ops, c.ops) << c.begin << " " << c.end << " " << c.step;
    ASSERT_EQ(r->frames.size(), c.indices.size());
    for (std::size_t k = 0; k < c.indices.size(); ++k) {
      EXPECT_EQ(r->frames[k].coords[1], atom_pos(c.indices[k], 1));
      EXPECT_EQ(r->frames[k].box, frame_box(c.indices[k]));
      EXPECT_EQ(r->frames[k].time, frame_time(c.indices[k]));
    }
  }

  RecordingReader reader(2, 10);
  // A zero step over a non-empty range is rejected before the reader is touched.
  auto bad = collect_strided_frames_with_requirements(reader, 1, 5, 0, 8, true, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "parse error: step must be >= 1");
  EXPECT_TRUE(reader.ops.empty());

  // A far-away end with step 1 neither fails nor reserves for it.
  RecordingReader far(1, 3);
  // Collection stops at the trajectory's end, so an end of UINT64_MAX with step 1 returns just the
  // 3 existing frames. With both flags false, the frames carry no box and no time.
  auto all = collect_strided_frames_with_requirements(far, 0, UINT64_MAX, 1, 2, false, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->indices, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(all->frames[0].box.is_none());
  EXPECT_FALSE(all->frames[0].time.has_value());
}

// The list is served in one forward pass up to its largest index, and results come back in caller
// order. For {2, 0, 2}, the pass reads frame 0, skips 1 and reads frame 2, then hands out 2, 0, 2.
TEST(SelectedCollection, OneForwardPassInCallerOrder) {
  struct Case {
    std::size_t frames, chunk;
    std::vector<uint64_t> list;
    std::vector<float> seen;
    std::vector<Op> ops;
  };
  // Missing indices are dropped silently. In {5, 100}, the skip of 94 falls short and 100 yields
  // nothing. In {3, 2, 3, 4, 5} on 4 frames, only 3, 2, 3 exist. In the 20-frame case with chunk
  // 2, a run of consecutive indices is read in chunks and a gap is skipped. The last case reads
  // frame 0 and then starts a skip toward 2^40 with a block of 2^20; that skip comes up short,
  // which ends the pass.
  const std::vector<Case> cases = {
      {10, 8, {2, 0, 2}, ids({2, 0, 2}), {{'r', 1}, {'s', 1}, {'r', 1}}},
      {10, 8, {1, 2, 3}, ids({1, 2, 3}), {{'s', 1}, {'r', 3}}},
      {20, 2, {3, 4, 5, 9}, ids({3, 4, 5, 9}), {{'s', 3}, {'r', 2}, {'r', 1}, {'s', 3}, {'r', 1}}},
      {10, 8, {5, 100}, ids({5}), {{'s', 5}, {'r', 1}, {'s', 94}}},
      {5, 8, {7}, ids({}), {{'s', 7}}},
      {4, 8, {3, 2, 3, 4, 5}, ids({3, 2, 3}), {{'s', 2}, {'r', 4}}},
      {10, 8, {}, ids({}), {}},
      // A far gap is skipped in bounded blocks.
      {10, 8, {uint64_t{1} << 40, 0}, ids({0}), {{'r', 1}, {'s', std::size_t{1} << 20}}},
  };
  for (const auto& c : cases) {
    RecordingReader reader(3, c.frames);
    // Box is required and time is not, so every frame gets a cell box but no time.
    auto r = collect_selected_frames_with_requirements(reader, c.list, c.chunk, true, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(frame_ids_of(*r), c.seen);
    EXPECT_EQ(reader.ops, c.ops);
    for (const auto& f : *r) {
      EXPECT_FALSE(f.box.is_none());
      EXPECT_FALSE(f.time.has_value());
    }
  }

  // Repeats are independent copies.
  RecordingReader reader(2, 4);
  // A repeated index gives two separate coordinate buffers with equal contents.
  auto r = collect_selected_frames_with_requirements(reader, std::vector<uint64_t>{1, 1}, 4, true, true);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_NE((*r)[0].coords.data(), (*r)[1].coords.data());
  EXPECT_EQ((*r)[0].coords, (*r)[1].coords);

  RecordingReader failing(2, 10);
  // A read failure during collection is returned as the reader's own error.
  failing.fail_on_read = 2;
  auto e = collect_selected_frames_with_requirements(failing, std::vector<uint64_t>{0, 5}, 4, true, true);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "parse error: corrupt frame in test trajectory");
}

TEST(FrameListRuns, PrefixStreamsThroughTheLimitingReader) {
  {
    RecordingReader reader(2, 10);
    RecordingPlan plan;
    // A list 0, 1, 2 is streamed directly, without collecting first. The reader ends just after
    // frame 2.
    ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{0, 1, 2}).ok());
    EXPECT_EQ(plan.frame_ids, ids({0, 1, 2}));
    EXPECT_EQ(reader.cursor, 3u);
  }
  {
    RecordingReader reader(2, 2);
    RecordingPlan plan;
    // A prefix longer than the trajectory is not an error: the run simply gets the frames that
    // exist.
    ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{0, 1, 2}).ok());
    EXPECT_EQ(plan.frame_ids, ids({0, 1}));
  }
  {  // chunk 2, five frames of a long trajectory: 2, 2, 1, then the end without asking again
    RecordingReader reader(2, 100);
    RecordingPlan plan;
    const std::vector<uint64_t> list{0, 1, 2, 3, 4};
    ASSERT_TRUE(Executor(make_system(2)).with_chunk_frames(2).run_plan_on_selected_frames(plan, reader, list).ok());
    // Once the list's five frames are delivered, no further read is issued, although the
    // trajectory continues.
    EXPECT_EQ(reader.ops, (std::vector<Op>{{'r', 2}, {'r', 2}, {'r', 1}}));
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 2", "chunk 2", "chunk 1", "finalize"}));
  }
  {  // the empty list: zero frames, init and finalize
    RecordingReader reader(2, 10);
    RecordingPlan plan;
    ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{}).ok());
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "finalize"}));
    EXPECT_TRUE(reader.ops.empty());
  }
  {  // a mismatching system is refused before any frame is read
    RecordingReader reader(2, 10);
    RecordingPlan plan;
    // The executor's system has 3 atoms and the reader has 2, so the run fails before any read.
    auto out = Executor(make_system(3)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{0});
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(reader.ops.empty());
  }
}

TEST(FrameListRuns, OtherListsAreCollectedAndReplayed) {
  {
    RecordingReader reader(2, 10);
    RecordingPlan plan;
    // A non-prefix list is collected and then replayed, here as one chunk of 3. The cursor ends at
    // 3, just after position 2, the furthest frame read.
    ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{2, 0, 2}).ok());
    EXPECT_EQ(plan.frame_ids, ids({2, 0, 2}));
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 3", "finalize"}));
    EXPECT_EQ(reader.cursor, 3u);  // just after the largest position read
    // Replay keeps caller order: entry 0's box is frame 2's, and entry 1's time is frame 0's.
    EXPECT_EQ(plan.chunks[0].box[0], frame_box(2));
    EXPECT_EQ((*plan.chunks[0].time_ps)[1], frame_time(0));
  }
  {  // chunks of min(chunk_frames, frames left); a partly read reader counts from its position
    RecordingReader reader(2, 10);
    ASSERT_TRUE(reader.skip_frames(4).ok());
    RecordingPlan plan;
    const std::vector<uint64_t> list{5, 1, 0, 1, 3};
    ASSERT_TRUE(Executor(make_system(2)).with_chunk_frames(2).run_plan_on_selected_frames(plan, reader, list).ok());
    // The reader already stands at 4, so list positions 5, 1, 0, 1, 3 read frames 9, 5, 4, 5, 7,
    // delivered in chunks of 2, 2 and 1.
    EXPECT_EQ(plan.frame_ids, ids({9, 5, 4, 5, 7}));
    EXPECT_EQ(plan.events, (std::vector<std::string>{"init", "chunk 2", "chunk 2", "chunk 1", "finalize"}));
  }
  {  // cells and times only as the plan requires them
    RecordingReader reader(2, 10);
    RecordingPlan plan;
    plan.box = false;
    plan.time = false;
    ASSERT_TRUE(Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{1, 0}).ok());
    EXPECT_TRUE(plan.chunks[0].box.empty());
    EXPECT_FALSE(plan.chunks[0].time_ps.has_value());
  }
  {  // a selected-atom plan gathers its atoms from the replayed frames
    RecordingReader reader(3, 10);
    SelectedRecordingPlan plan;
    plan.selection = std::vector<uint32_t>{2, 1};
    // Each replayed frame yields the selected atoms in selection order, 2 then 1, one frame after
    // another.
    ASSERT_TRUE(Executor(make_system(3)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{6, 4}).ok());
    EXPECT_EQ(plan.chunks[0].coords,
              (std::vector<Vec4f>{atom_pos(6, 2), atom_pos(6, 1), atom_pos(4, 2), atom_pos(4, 1)}));
  }
  {  // through the reader interface itself
    RecordingReader concrete(2, 10);
    zodi_io::ZodiReader& reader = concrete;
    RecordingPlan plan;
    const Executor exec(make_system(2));
    ASSERT_TRUE(exec.run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{4, 4}).ok());
    ASSERT_TRUE(exec.run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{0}).ok());
    // The first run leaves the cursor just after frame 4, so the second list's position 0 is frame
    // 5.
    EXPECT_EQ(plan.frame_ids, ids({4, 4, 5}));  // the second list counts from just after frame 4
  }
  {  // a collection error comes before init
    RecordingReader reader(2, 10);
    reader.fail_on_read = 1;
    RecordingPlan plan;
    // fail_on_read = 1 makes collection fail, so the plan is never initialised.
    auto out = Executor(make_system(2)).run_plan_on_selected_frames(plan, reader, std::vector<uint64_t>{3, 1});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(plan.inits, 0);
  }
}

TEST(FrameListReaders, LimitAndReplayReaders) {
  RecordingReader inner(2, 10);
  inner.hint = 10;
  // The limit wrapper reports min(inner hint, 4) and clamps a skip of 9 to the 4 frames its limit
  // allows.
  FrameLimitReader<RecordingReader> limited(inner, 4);
  EXPECT_EQ(limited.n_frames_hint(), 4u);
  EXPECT_EQ(limited.skip_frames(9).value(), 4u);
  EXPECT_EQ(inner.ops, (std::vector<Op>{{'s', 4}}));
  FrameChunkBuilder b(2, 4);
  // Once the limit is used up, reads and skips return 0 without reaching the inner reader, as the
  // unchanged op count shows. The hint drops to 0 even after the inner hint changes.
  EXPECT_EQ(limited.read_chunk(4, b).value(), 0u);
  EXPECT_EQ(limited.skip_frames(1).value(), 0u);
  EXPECT_EQ(inner.ops.size(), 1u);
  inner.hint = 2;
  EXPECT_EQ(limited.n_frames_hint(), 0u);

  // Replay: at its end it delivers nothing and leaves the buffer alone.
  std::vector<SelectedFrame> frames(2);
  frames[0].coords = {atom_pos(7, 0)};
  frames[0].time = 1.5f;
  frames[1].coords = {atom_pos(8, 0)};  // no time, no cell
  SelectedFramesReader replay(std::move(frames), 1);
  FrameChunkBuilder out(1, 4);
  // A chunk size of 0 is treated as 1, so the first read delivers frame 0 only.
  EXPECT_EQ(replay.read_chunk(0, out).value(), 1u);  // 0 behaves as 1
  EXPECT_EQ(replay.read_chunk(8, out).value(), 1u);
  // Frame 1 has no time. The builder therefore stores a 0.0 placeholder and reports that it has no
  // times.
  EXPECT_EQ(out.times(), (std::vector<float>{0.0f}));
  EXPECT_FALSE(out.have_time());
  // At the end of replay, read_chunk returns 0 and leaves the builder holding the previous frame.
  EXPECT_EQ(replay.read_chunk(8, out).value(), 0u);
  EXPECT_EQ(out.n_frames(), 1u);  // untouched
  EXPECT_EQ(replay.n_frames_hint(), 2u);

  // A chunk without cells or times gives frames without them.
  FrameChunk chunk;
  chunk.n_atoms = 1;
  chunk.n_frames = 2;
  chunk.coords = {atom_pos(0, 0), atom_pos(1, 0)};
  // Frame 1's coordinates start at index n_atoms * 1. Because the chunk carries no cells or times,
  // the extracted frame has none either.
  const SelectedFrame f = extract_chunk_frame(chunk, 1);
  EXPECT_EQ(f.coords, (std::vector<Vec4f>{atom_pos(1, 0)}));
  EXPECT_TRUE(f.box.is_none());
  EXPECT_FALSE(f.time.has_value());
}
