// TrrReader / TrrWriter: a GROMACS-written subset of the villin run (values as
// MDAnalysis reads them), extras through the builder, the two collection
// routines, writer round trips and error texts.
#include "zodi-io/src/trr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "xdrfile/src/xdrfile_trr.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_io::trr::TrrReader;
using zodi_io::trr::TrrWriter;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";
// The file holds four frames at steps 0, 250, 500 and 750, with times 0, 0.5, 1.0 and 1.5 ps.
const std::string kSub = kData + "xdr_vil_sub4.trr";  // 300 atoms, steps 0..750, x and v

std::string temp_path(const char* name) {
  // The process id in the name keeps parallel test processes from sharing a temp file.
  return std::string(::testing::TempDir()) + "ztrr_" + std::to_string(getpid()) + "_" + name;
}

TEST(TrrReader, GromacsFramesWithExtras) {
  auto r = TrrReader::open(kSub);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 300u);
  ASSERT_TRUE(r->n_frames_hint().has_value());
  EXPECT_EQ(*r->n_frames_hint(), 4u);
  FrameChunkBuilder b;
  b.collect_velocities = true;
  b.collect_forces = true;
  b.collect_lambda = true;
  ASSERT_EQ(*r->read_chunk(3, b), 3u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // The reader multiplies nm by 10 in float, so the exact comparison holds against the reference
  // times 10.0f.
  EXPECT_EQ(c->coords[0][0], 3.937987f * 10.0f);
  EXPECT_EQ(c->coords[0][2], 1.2620612f * 10.0f);
  EXPECT_EQ(c->coords[0][3], 1.0f);
  ASSERT_TRUE(c->velocities.has_value());
  EXPECT_EQ((*c->velocities)[0][0], -0.0060613407f * 10.0f);
  ASSERT_TRUE(c->forces.has_value());  // requested: the file stores none, so zeros
  // Frames lie one after another in the chunk, 300 atoms each, so row 300*2+17 is atom 17 of frame
  // 2.
  EXPECT_EQ((*c->forces)[300 * 2 + 17][1], 0.0f);
  ASSERT_TRUE(c->lambda.has_value());
  EXPECT_EQ(*c->frame_time(2), 1.0f);
  EXPECT_TRUE(c->frame_box(0).is_triclinic());
  // reclaim hands the chunk's buffers back to the builder for reuse. Only frame 3 is left, then
  // nothing, and further reads keep returning 0.
  b.reclaim(std::move(*c));
  ASSERT_EQ(*r->read_chunk(3, b), 1u);
  EXPECT_EQ(*r->read_chunk(3, b), 0u);
  ASSERT_TRUE(r->reset().ok());
  // skip_frames reports how many frames it actually passed: 4, not the 10 asked.
  EXPECT_EQ(*r->skip_frames(10), 4u);
  // the interface's selected read over this reader
  ASSERT_TRUE(r->reset().ok());
  const std::vector<uint32_t> sel = {299, 0};
  // Selected atoms come back in the order given, so row 1 is atom 0 and carries the value checked
  // for atom 0 above.
  ASSERT_EQ(*r->read_chunk_selected(1, sel, b), 1u);
  auto s = b.finish_take();
  EXPECT_EQ(s->n_atoms, 2u);
  EXPECT_EQ(s->coords[1][0], 3.937987f * 10.0f);
}

TEST(TrrReader, StridedAndSelectedCollections) {
  auto r = TrrReader::open(kSub);
  ASSERT_TRUE(r.ok());
  // Frames 1 to 10 with step 2, clipped to the file's four frames, give indices 1 and 3; the
  // second member lists them.
  auto s = r->collect_strided_frames(1, 10, 2, true, true, true, false, true);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->second, (std::vector<size_t>{1, 3}));
  ASSERT_EQ(s->first.size(), 2u);
  EXPECT_EQ(*s->first[1].time, 1.5f);
  EXPECT_EQ(s->first[1].coords[0][0], 3.9019392f * 10.0f);
  EXPECT_EQ((*s->first[1].velocities)[0][1], 0.081955895f * 10.0f);
  EXPECT_FALSE(s->first[1].forces.has_value());
  EXPECT_EQ(*s->first[0].lambda, 0.0f);

  ASSERT_TRUE(r->reset().ok());
  // start equal to stop yields an empty, successful result. A step of 0 is refused. A start beyond
  // the last frame yields an empty success rather than an error.
  auto empty = r->collect_strided_frames(5, 5, 0, true, true, true, true, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->first.empty());
  auto bad = r->collect_strided_frames(0, 5, 0, true, true, true, true, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "step must be >= 1");
  auto beyond = r->collect_strided_frames(7, 9, 1, true, true, true, true, true);
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->first.empty());

  ASSERT_TRUE(r->reset().ok());
  // Records follow the request order and repeat duplicates. Index 99 lies past the file and is
  // dropped, leaving 3 records.
  const std::vector<size_t> want = {3, 1, 3, 99};
  auto sel = r->collect_selected_frames(want, false, true, false, false, false);
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(sel->size(), 3u);
  EXPECT_EQ(*(*sel)[0].time, 1.5f);
  EXPECT_EQ(*(*sel)[1].time, 0.5f);
  EXPECT_EQ((*sel)[0].coords, (*sel)[2].coords);
  // With these flags the records carry no cell.
  EXPECT_EQ((*sel)[1].cell, CellBox::None());
}

TEST(TrrWriter, RoundTripChecksAndRanges) {
  const std::string p = temp_path("w.trr");
  const size_t n = 10;
  std::vector<Vec3f> x(n), v(n), f(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = Vec3f{1.5f * i, 2.0f, -7.25f};
    v[i] = Vec3f{0.5f, -1.0f * i, 3.0f};
    f[i] = Vec3f{123.456f, -1e4f, 0.001f * i};
  }
  {
    auto w = TrrWriter::create(p, n);
    ASSERT_TRUE(w.ok());
    // Frame 0 gets a box, step 10, no time or lambda, velocities and forces. Frame 1 gets no box,
    // time 3.5, lambda 0.75, and neither velocities nor forces.
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 40, 50), 10, std::nullopt, std::nullopt, v, f).ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::None(), 20, 3.5f, 0.75f, std::nullopt, std::nullopt).ok());
    auto e = w->write_frame(x, CellBox::None(), 0, std::nullopt, std::nullopt,
                            std::span<const Vec3f>(v).first(9), std::nullopt);
    // Each array's length is checked against the writer's atom count separately, and the message
    // names the array.
    EXPECT_EQ(e.error().detail(), "velocity atom count 9 does not match writer atom count 10");
    e = w->write_frame(std::span<const Vec3f>(x).first(9), CellBox::None(), 0, std::nullopt, std::nullopt,
                       std::span<const Vec3f>(v).first(9), std::nullopt);
    EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
    EXPECT_EQ(e.error().detail(), "frame atom count 9 does not match writer atom count 10");
    e = w->write_frame(x, CellBox::None(), 0, std::nullopt, std::nullopt, std::nullopt,
                       std::span<const Vec3f>(f).first(3));
    EXPECT_EQ(e.error().detail(), "force atom count 3 does not match writer atom count 10");
    // 2^31 does not fit the signed 32-bit step field, so the write is refused.
    e = w->write_frame(x, CellBox::None(), uint64_t{1} << 31, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().detail(),
              "trr error: Illegal step while writing trajectory: Failed to cast 2147483648 to i32");
    ASSERT_TRUE(w->flush().ok());
  }
  auto r = TrrReader::open(p);
  ASSERT_TRUE(r.ok());
  // The failed writes added no frames: only the two good ones are in the file.
  EXPECT_EQ(*r->n_frames_hint(), 2u);
  auto recs = r->collect_strided_frames(0, 2, 1, true, true, true, true, true);
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->first.size(), 2u);
  const auto& a = recs->first[0];
  EXPECT_EQ(*a.time, 10.0f);  // no time given: the step
  EXPECT_EQ(*a.lambda, 0.0f);
  EXPECT_EQ(a.cell, CellBox::Orthorhombic(30, 40, 50));
  EXPECT_EQ(*a.forces, f);  // forces are stored unscaled
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      // Coordinates and velocities are compared within 1e-5*(1+|value|) rather than exactly. For x
      // = 13.5 that allows 1.45e-4.
      EXPECT_NEAR(a.coords[i][k], x[i][k], 1e-5f * (1 + std::fabs(x[i][k])));
      EXPECT_NEAR((*a.velocities)[i][k], v[i][k], 1e-5f * (1 + std::fabs(v[i][k])));
    }
  }
  const auto& b2 = recs->first[1];
  EXPECT_EQ(*b2.time, 3.5f);
  EXPECT_EQ(*b2.lambda, 0.75f);
  EXPECT_EQ(b2.cell, CellBox::Orthorhombic(0, 0, 0));  // no box: the zeroed matrix
  // a frame without forces yields the buffer's earlier content (here frame 0's)
  EXPECT_EQ(*b2.forces, f);
  std::remove(p.c_str());
}

TEST(TrrReader, FrameWithoutPositionsIsAnError) {
  // Frames 0 and 2 hold positions and velocities, frame 1 velocities alone
  // (GROMACS writes such frames when nstvout is not a multiple of nstxout).
  const std::string path = temp_path("vonly.trr");
  {
    XDRFILE* xd = xdrfile_open(path.c_str(), "w");
    ASSERT_NE(xd, nullptr);
    // Two atoms; frame 1 at step 250 gets velocities but a null position array.
    xdr_rvec x[2] = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}}, v[2] = {{1, 2, 3}, {4, 5, 6}};
    xdr_matrix box = {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}};
    ASSERT_EQ(write_trr(xd, 2, 0, 0.0f, 0.0f, box, x, v, nullptr), exdrOK);
    ASSERT_EQ(write_trr(xd, 2, 250, 0.5f, 0.0f, box, nullptr, v, nullptr), exdrOK);
    ASSERT_EQ(write_trr(xd, 2, 500, 1.0f, 0.0f, box, x, v, nullptr), exdrOK);
    xdrfile_close(xd);
  }
  auto r = TrrReader::open(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  FrameChunkBuilder b;
  b.collect_velocities = true;
  // A chunk read that reaches frame 1 fails as a whole and names the frame's step and time.
  auto n = r->read_chunk(3, b);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().to_string(), "parse error: trr frame 1 (step 250, time 0.5 ps) holds no positions");
  // Skipping it is fine; the frame after it reads.
  ASSERT_TRUE(r->reset().ok());
  // Skipping passes frame 1 without needing its positions, and read_next_frame then returns frame
  // 2, whose atom 1 z is 0.6 nm.
  EXPECT_EQ(*r->skip_frames(2), 2u);
  auto last = r->read_next_frame(true, true, false, false, false);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->coords[1][2], 0.6f * 10.0f);
  ASSERT_TRUE(r->reset().ok());
  // Read one frame at a time, frame 0 succeeds and the next call fails on frame 1.
  EXPECT_TRUE(r->read_next_frame(true, true, false, false, false).ok());
  auto second = r->read_next_frame(true, true, false, false, false);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().to_string().find("trr frame 1 "), std::string::npos);
  std::remove(path.c_str());
}

TEST(TrrReader, OpenErrors) {
  const std::string missing = temp_path("missing.trr");
  auto r = TrrReader::open(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZodiErrorKind::Io);
  // A missing path is an Io error whose detail carries the path.
  EXPECT_EQ(r.error().detail(), "failed to open TRR for read: " + missing);
  // The three-byte string holds a NUL in the middle. The path is refused before any open, and
  // "\xff" is refused as non-UTF-8 text.
  EXPECT_EQ(TrrReader::open(std::string("a\0b", 3)).error().detail(), "TRR path contains interior NUL");
  EXPECT_EQ(TrrReader::open("\xff.trr").error().detail(), "TRR path is not valid UTF-8");
  EXPECT_EQ(TrrWriter::create(std::string("a\0b", 3), 1).error().kind(), ZodiErrorKind::Invalid);

  // a file declaring zero atoms
  const std::string zero = temp_path("zero.trr");
  {
    XDRFILE* w = xdrfile_open(zero.c_str(), "w");
    xdr_matrix box = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // A header declaring zero atoms, with no arrays, is written successfully.
    ASSERT_EQ(write_trr(w, 0, 0, 0.f, 0.f, box, nullptr, nullptr, nullptr), exdrOK);
    xdrfile_close(w);
  }
  auto z = TrrReader::open(zero);
  // The reader refuses the zero-atom file at open with a Parse error.
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().kind(), ZodiErrorKind::Parse);
  EXPECT_EQ(z.error().detail(), "trr error: Error while reading trajectory: C API returned error code ExdrOk");
  std::remove(zero.c_str());
}

TEST(TrrReader, FullVillinTrajectory) {
  const std::string p = kVillin + "vil_vf.trr";
  if (!std::ifstream(p).good()) GTEST_SKIP() << "shared villin data not present";
  auto r = TrrReader::open(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_atoms(), 9697u);
  EXPECT_EQ(*r->n_frames_hint(), 9u);
  FrameChunkBuilder b;
  b.collect_velocities = true;
  size_t total = 0, got;
  // Chunks of 4 over the file's 9 frames give 4, 4, 1 and then 0, which ends the loop.
  while ((got = *r->read_chunk(4, b)) > 0) {
    auto c = b.finish_take();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->velocities.has_value());
    total += got;
    b.reclaim(std::move(*c));
  }
  EXPECT_EQ(total, 9u);
}

}  // namespace
