#include "zodi-io/src/zodi_io.hpp"

#include <vector>

#include <gtest/gtest.h>

using namespace zodi_io;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

namespace {

// A trajectory of `frames` frames of `atoms` atoms held in memory; atom i of
// frame k sits at (k, i, 0). Frames carry a cell, optionally times and
// velocities. Records every read_chunk request.
class FakeReader : public ZodiReader {
 public:
  FakeReader(size_t atoms, size_t frames, bool times, bool vels)
      : atoms_(atoms), frames_(frames), times_(times), vels_(vels) {}

  size_t n_atoms() const override { return atoms_; }
  std::optional<size_t> n_frames_hint() const override { return frames_; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override {
    requests.push_back(max_frames);
    if (fail_next) return vorn_support::Err(ZodiError::Parse("boom"));
    if (cursor_ >= frames_) return size_t{0};
    const size_t f = std::max<size_t>(max_frames, 1);
    out.reset(atoms_, f);
    size_t n = 0;
    std::vector<Vec3f> v(atoms_);
    for (; n < f && cursor_ < frames_; ++n, ++cursor_) {
      const float k = static_cast<float>(cursor_);
      auto xyz = out.start_frame(CellBox::Orthorhombic(k + 1, 1, 1),
                                 times_ ? std::optional<float>(10 * k) : std::nullopt);
      for (size_t i = 0; i < atoms_; ++i) {
        xyz[i] = {k, static_cast<float>(i), 0, 1};
        v[i] = {k, static_cast<float>(i), -1};
      }
      auto st = out.set_frame_extras(vels_ ? std::optional<std::span<const Vec3f>>(v) : std::nullopt,
                                     std::nullopt, vels_ ? std::optional<float>(k / 2) : std::nullopt);
      if (!st.ok()) return vorn_support::Err(std::move(st).error());
    }
    return n;
  }
  size_t position() const { return cursor_; }

  std::vector<size_t> requests;
  bool fail_next = false;

 private:
  size_t atoms_, frames_;
  bool times_, vels_;
  size_t cursor_ = 0;
};

}  // namespace

TEST(ZodiReaderDefaults, SkipFramesInBlocks) {
  FakeReader r(3, 300, true, false);
  EXPECT_EQ(*r.skip_frames(0), 0u);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(*r.skip_frames(1000), 300u);
  EXPECT_EQ(r.requests, (std::vector<size_t>{256, 256, 256}));
  EXPECT_EQ(*r.skip_frames(5), 0u);

  FakeReader s(3, 10, true, false);
  EXPECT_EQ(*s.skip_frames(4), 4u);
  EXPECT_EQ(s.requests, (std::vector<size_t>{4}));
  FrameChunkBuilder b(3, 2);
  ASSERT_EQ(*s.read_chunk(2, b), 2u);
  EXPECT_EQ(b.coords()[0][0], 4.0f);  // resumed after the skipped frames

  s.fail_next = true;
  auto e = s.skip_frames(3);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "parse error: boom");
}

TEST(ZodiReaderDefaults, ReadChunkSelectedGathersInCallerOrder) {
  FakeReader r(5, 3, true, true);
  FrameChunkBuilder out(2, 2);
  out.collect_velocities = true;
  out.collect_lambda = true;
  const std::vector<uint32_t> sel = {4, 1, 4};
  ASSERT_EQ(*r.read_chunk_selected(2, sel, out), 2u);
  auto c = *out.finish_take();
  EXPECT_EQ(c.n_atoms, 3u);
  EXPECT_EQ(c.n_frames, 2u);
  EXPECT_EQ(c.coords[0], (Vec4f{0, 4, 0, 1}));
  EXPECT_EQ(c.coords[1], (Vec4f{0, 1, 0, 1}));
  EXPECT_EQ(c.coords[5], (Vec4f{1, 4, 0, 1}));
  EXPECT_EQ(c.box[1], CellBox::Orthorhombic(2, 1, 1));
  EXPECT_EQ(*c.time_ps, (std::vector<float>{0, 10}));
  ASSERT_TRUE(c.velocities.has_value());
  EXPECT_EQ((*c.velocities)[4], (Vec3f{1, 1, -1}));
  EXPECT_EQ(*c.lambda, (std::vector<float>{0, 0.5f}));
  out.reclaim(std::move(c));

  // max_frames 0 behaves as 1; then the end: 0 frames, `out` reset to the
  // selection's length.
  ASSERT_EQ(*r.read_chunk_selected(0, sel, out), 1u);
  EXPECT_EQ(r.requests.back(), 1u);
  (void)*out.finish_take();
  ASSERT_EQ(*r.read_chunk_selected(4, sel, out), 0u);
  EXPECT_EQ(out.n_atoms(), 3u);
  EXPECT_EQ(out.n_frames(), 0u);
}

TEST(ZodiReaderDefaults, ReadChunkSelectedChecksFirstAndKeepsPresenceRules) {
  FakeReader r(5, 4, false, false);
  FrameChunkBuilder out(1, 1);
  const std::vector<uint32_t> bad = {0, 5};
  auto e = r.read_chunk_selected(2, bad, out);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
  EXPECT_EQ(e.error().to_string(), "mismatch: selection index 5 out of bounds for trajectory with 5 atoms");
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(out.n_atoms(), 1u);

  // Empty selection: frames without atoms, cells still delivered. The file
  // has no times, so the caller's chunk has none either.
  ASSERT_EQ(*r.read_chunk_selected(3, {}, out), 3u);
  auto c = *out.finish_take();
  EXPECT_EQ(c.n_atoms, 0u);
  EXPECT_EQ(c.n_frames, 3u);
  EXPECT_TRUE(c.coords.empty());
  EXPECT_EQ(c.box.size(), 3u);
  EXPECT_FALSE(c.time_ps.has_value());
  EXPECT_TRUE(check_selection(std::vector<uint32_t>{0, 4}, 5).ok());

  r.fail_next = true;
  auto f = r.read_chunk_selected(1, std::vector<uint32_t>{0}, out);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().detail(), "boom");
}

TEST(ZodiReaderDefaults, SteadySelectedReadsReuseStorage) {
  // The defaults keep their private builder between calls: after the first
  // chunk, the caller's chunk cycle finds all room reserved.
  FakeReader r(40, 50, true, false);
  FrameChunkBuilder out(2, 5);
  const std::vector<uint32_t> sel = {3, 7};
  ASSERT_EQ(*r.read_chunk_selected(5, sel, out), 5u);
  out.reclaim(*out.finish_take());
  const auto* coords_before = out.coords().data();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(*r.read_chunk_selected(5, sel, out), 5u);
    EXPECT_EQ(out.coords().data(), coords_before);
    out.reclaim(*out.finish_take());
  }
}
