// DcdReader / DcdWriter: an MDAnalysis-written file (and the same records
// rewritten big-endian with 8-byte markers), the villin DCD, writer round
// trips, header frame count, truncation and unsupported files.
#include "zodi-io/src/dcd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_io::dcd::DcdReader;
using zodi_io::dcd::DcdWriter;

// Fixture paths are built from the VORN_SOURCE_DIR and VORN_SHARED_DATA_DIR macros; the villin
// directory is optional, and the test that needs it skips when its file is absent.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// The process id in the name keeps parallel runs of this binary from writing the same temporary
// file, and the zdcd_ prefix keeps these files apart from the other suites' temporaries.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "zdcd_" + std::to_string(getpid()) + "_" + name;
}
// Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector, because
// the iterator on a failed stream is already at its end.
std::vector<char> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}
// Truncates the file and writes the bytes as they are, so a cut or patched copy of a fixture
// replaces whatever the path held before.
void spit(const std::string& p, const std::vector<char>& b) {
  std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// The cell MDAnalysis gives these files (A = B = C = 52.0542, alpha = beta = 60, gamma = 90).
void expect_villin_cell(const CellBox& c) {
  ASSERT_TRUE(c.is_triclinic());
  // Row vectors A, B, C: with gamma 90, A and B lie on x and y; C makes 60 degrees with both, so
  // cx = cy = 52.0542 * cos 60 = 26.0271 and cz = sqrt(52.0542^2 - 2 * 26.0271^2) = 36.8079. The
  // 2e-4 tolerance absorbs the float rounding of that conversion.
  const float want[9] = {52.0542f, 0, 0, 0, 52.0542f, 0, 26.027098f, 26.027098f, 36.8079f};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(c.v[k], want[k], 2e-4) << k;
}

// Both files hold the same three frames, so every expectation inside the loop must hold for either
// byte order and marker width.
TEST(DcdReader, MdanalysisFileInBothByteOrders) {
  for (const char* name : {"traj_mda_sub3.dcd", "traj_mda_sub3_be8.dcd"}) {
    SCOPED_TRACE(name);
    auto r = DcdReader::open(kData + name);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->n_atoms(), 30u);
    EXPECT_EQ(*r->n_frames_hint(), 3u);
    FrameChunkBuilder b;
    // Asking for 10 frames returns only the 3 the file holds, and the later call at the end
    // returns 0 rather than an error.
    ASSERT_EQ(*r->read_chunk(10, b), 3u);
    auto c = b.finish_take();
    ASSERT_TRUE(c.ok());
    // Coordinates are stored four floats per atom in frame-major order, at index frame * n_atoms +
    // atom, with the fourth component set to 1; 2 * 30 + 29 is the last atom of the last frame.
    EXPECT_EQ(c->coords[0][0], 39.38f);
    EXPECT_EQ(c->coords[0][2], 12.620001f);
    EXPECT_EQ(c->coords[0][3], 1.0f);
    EXPECT_EQ(c->coords[2 * 30 + 29][2], 17.240002f);
    EXPECT_FALSE(c->time_ps.has_value());
    expect_villin_cell(c->frame_box(2));
    // reclaim hands the chunk's buffers back to the builder so the next read can reuse them.
    b.reclaim(std::move(*c));
    EXPECT_EQ(*r->read_chunk(10, b), 0u);
    ASSERT_TRUE(r->reset().ok());
    // After the rewind, a request for zero frames reads nothing, so the skip that follows still
    // starts at frame 0.
    EXPECT_EQ(*r->read_chunk(0, b), 0u);
    EXPECT_EQ(*r->skip_frames(2), 2u);
    // There is room for two frames of packed x, y, z floats, prefilled with -1. After skipping two
    // frames only frame 2 remains, so only the first 90 floats are written and the second frame's
    // slots keep the sentinel.
    std::vector<float> out(3 * 30 * 2, -1.0f);
    ASSERT_EQ(*r->read_chunk_into_coords3(5, out), 1u);
    EXPECT_EQ(out[29 * 3 + 2], 17.240002f);
    EXPECT_EQ(out[3 * 30], -1.0f);
  }
  EXPECT_TRUE(DcdReader::open(kData + "traj_mda_sub3_be8.dcd")->swap_bytes());
}

TEST(DcdReader, SelectionsScaleAndCellSetting) {
  // The second argument scales every coordinate and every cell length, here by 0.1.
  auto r = DcdReader::open(kData + "traj_mda_sub3.dcd", 0.1f);
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  b.collect_box = false;
  // A selection may reorder and repeat atoms: {29, 0, 0} yields three atoms, the last two both
  // copies of atom 0.
  const std::vector<uint32_t> sel = {29, 0, 0};
  ASSERT_EQ(*r->read_chunk_selected(1, sel, b), 1u);
  auto c = b.finish_take();
  EXPECT_EQ(c->n_atoms, 3u);
  EXPECT_EQ(c->coords[1][0], 39.38f * 0.1f);
  EXPECT_EQ(c->coords[2], c->coords[1]);
  EXPECT_TRUE(c->box.empty());
  b.reclaim(std::move(*c));
  // Index 30 equals the atom count, so it is the first index out of range.
  const std::vector<uint32_t> bad = {30};
  auto e = r->read_chunk_selected(1, bad, b);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().detail(), "selection index 30 out of bounds for trajectory with 30 atoms");
  // Nine floats hold one frame of the three selected atoms, so the request for 3 frames is capped
  // at 1. That frame is frame 1, whose atom 0 has x 38.92 rather than frame 0's 39.38, so the
  // failed selected read above consumed no frame.
  std::vector<float> out(9);
  ASSERT_EQ(*r->read_chunk_into_coords3_selected(3, sel, out), 1u);  // the cache from before still holds
  EXPECT_EQ(out[3], 38.920002f * 0.1f);
  b.collect_box = true;
  // With collect_box on again the frame carries its cell, and 52.0542 scaled by 0.1 gives 5.20542.
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  auto c2 = b.finish_take();
  EXPECT_NEAR(c2->frame_box(0).v[0], 5.20542f, 1e-5);  // lengths scaled too
}

// The 20 frames, read in chunks of 8, arrive as 8, 8 and 4. Only the chunk that brings the total
// to 20 is checked, at its last frame and last atom, 9696.
TEST(DcdReader, FullVillinFile) {
  if (!std::ifstream(kVillin + "vil.dcd").good()) GTEST_SKIP() << "shared villin data not present";
  auto r = DcdReader::open(kVillin + "vil.dcd");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_atoms(), 9697u);
  EXPECT_EQ(*r->n_frames_hint(), 20u);
  FrameChunkBuilder b;
  size_t total = 0, got;
  while ((got = *r->read_chunk(8, b)) > 0) {
    auto c = b.finish_take();
    if (total + got == 20) {
      const auto last = c->frame_coords(got - 1)[9696];
      EXPECT_EQ(last[0], 5.46f);
      EXPECT_EQ(last[1], 40.92f);
      EXPECT_EQ(last[2], 13.410001f);
      expect_villin_cell(c->frame_box(got - 1));
    }
    total += got;
    b.reclaim(std::move(*c));
  }
  EXPECT_EQ(total, 20u);
}

TEST(DcdWriter, RoundTripAndHeaderCount) {
  const std::string p = temp_path("w.dcd");
  // Twelve atoms make a coordinate record of 12 floats of 4 bytes, 48 bytes, the size of the cell
  // record, so record length alone cannot tell the two apart.
  for (size_t n : {size_t{5}, size_t{12}}) {  // 12 atoms: coordinate records as long as a cell record
    SCOPED_TRACE(n);
    std::vector<Vec3f> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = Vec3f{1.0f * i, -2.5f, 100.125f};
    const CellBox tri = CellBox::Triclinic({30, 0, 0, 15, 25.980762f, 0, 0, 0, 40});  // gamma = 60
    {
      auto w = DcdWriter::create(p, n, 0);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 40, 50)).ok());
      ASSERT_TRUE(w->write_frame(x, CellBox::None()).ok());
      // A second reader opened while this writer is still live must already see the two flushed
      // frames.
      ASSERT_TRUE(w->flush().ok());
      auto mid = DcdReader::open(p);
      EXPECT_EQ(*mid->n_frames_hint(), 2u);  // the count follows the frames written
      ASSERT_TRUE(w->write_frame(x, tri).ok());
      // A frame one atom short is refused with Mismatch and is not written, so the file still ends
      // up with three frames.
      auto e = w->write_frame(std::span<const Vec3f>(x).first(n - 1), CellBox::None());
      EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
    }
    auto r = DcdReader::open(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->n_frames_hint(), 3u);
    FrameChunkBuilder b;
    ASSERT_EQ(*r->read_chunk(10, b), 3u);
    auto c = b.finish_take();
    ASSERT_TRUE(c.ok());
    for (size_t k = 0; k < 3; ++k) {
      for (size_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) EXPECT_EQ(c->frame_coords(k)[i][a], x[i][a]);
      }
    }
    // A None cell is written and read back as None, distinct from the orthorhombic frame before
    // it.
    EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(30, 40, 50));
    EXPECT_EQ(c->frame_box(1), CellBox::None());
    const CellBox t = c->frame_box(2);
    ASSERT_TRUE(t.is_triclinic());
    // The triclinic cell is rebuilt from the stored record, so it matches only within 1e-4.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(t.v[k], tri.v[k], 1e-4) << k;
  }
  // header, title and atom count only: no frames
  const std::vector<char> bytes = slurp(p);
  // The cut keeps 92 bytes for the 84-byte header record with its two 4-byte markers, the same
  // again for the title record as this writer lays it out, and 12 for the atom-count record: 196
  // bytes in all.
  spit(p, std::vector<char>(bytes.begin(), bytes.begin() + (4 + 84 + 4) * 2 + 12));
  auto r0 = DcdReader::open(p);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(*r0->n_frames_hint(), 0u);  // the header says 3, the file holds none
  FrameChunkBuilder b;
  // With no frame bytes left, the first read returns 0 frames, not an error.
  EXPECT_EQ(*r0->read_chunk(4, b), 0u);
  std::remove(p.c_str());
}

TEST(DcdReader, TruncationAndBadFiles) {
  const std::vector<char> good = slurp(kData + "traj_mda_sub3.dcd");
  // One frame of this 30-atom file is a 48-byte cell record plus three 120-byte coordinate records
  // of 30 floats each, every record framed by two 4-byte markers: 56 + 3 * 128 = 440 bytes.
  const size_t frame = (4 + 48 + 4) + 3 * (4 + 120 + 4);
  // The fixture holds exactly three frames after its header, so this is the offset of frame 0.
  const size_t start = good.size() - 3 * frame;
  const std::string p = temp_path("bad.dcd");
  struct Cut {
    size_t keep;  // bytes after the first frame
    bool error;
  };
  // Each copy keeps frame 0 whole plus keep bytes of frame 1. Cuts inside the cell record or into
  // the x record's first marker end the file cleanly with one frame read. Cuts inside the x data,
  // or one byte before frame 1 ends, make the read fail with Io.
  for (Cut c : {Cut{0, false}, Cut{2, false}, Cut{4 + 48 + 4, false}, Cut{4 + 48 + 4 + 2, false},
                Cut{4 + 48 + 4 + 4 + 60, true}, Cut{frame - 1, true}}) {
    spit(p, std::vector<char>(good.begin(), good.begin() + static_cast<long>(start + frame + c.keep)));
    auto r = DcdReader::open(p);
    ASSERT_TRUE(r.ok());
    FrameChunkBuilder b;
    auto n = r->read_chunk(5, b);
    if (c.error) {
      ASSERT_FALSE(n.ok()) << c.keep;
      EXPECT_EQ(n.error().kind(), ZodiErrorKind::Io);
    } else {
      ASSERT_TRUE(n.ok()) << c.keep;
      EXPECT_EQ(*n, 1u) << c.keep;
    }
  }
  // Writes value in host byte order over four bytes at the given offset of a fresh copy of the
  // fixture, saves it to the temporary path and opens it.
  auto with = [&](size_t at, uint32_t value) {
    std::vector<char> b = good;
    std::memcpy(&b[at], &value, 4);
    spit(p, b);
    return DcdReader::open(p);
  };
  // The first marker of this file is the header record length, 84; the value 85 matches no
  // accepted marker.
  auto e = with(0, 85);
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Unsupported);
  EXPECT_EQ(e.error().detail(), "unsupported DCD record marker");
  // Offset 4 + 84 is the header's closing marker; 83 no longer matches the opening 84.
  e = with(4 + 84, 83);
  EXPECT_EQ(e.error().detail(), "DCD header record length mismatch");
  e = with(4 + 9 * 4, 7);  // fixed atoms
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Unsupported);
  // Offset 8 is the second word of the header record. A count far beyond the file is not taken at
  // its word: the hint falls back to the 3 frames the file holds.
  e = with(4 + 4, 0x7fffffff);  // a header frame count far beyond the file
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e->n_frames_hint(), 3u);
  // The atom count is the middle word of the 12-byte record that ends right before frame 0, so it
  // starts 8 bytes before that frame.
  const size_t natoms_at = good.size() - 3 * frame - 8;
  e = with(natoms_at, 0);
  EXPECT_EQ(e.error().detail(), "invalid natoms");
  e = with(natoms_at, 0x7fffffff);  // more atoms than the file could hold: no huge buffers
  ASSERT_TRUE(e.ok());
  FrameChunkBuilder b;
  // Opening succeeds, but the first read fails because the coordinate record's marker does not
  // match the length the claimed atom count needs.
  auto n = e->read_chunk(1, b);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().detail(), "unexpected DCD coordinate record length");
  // A path that was never created fails at open with Io.
  auto missing = DcdReader::open(temp_path("missing.dcd"));
  EXPECT_EQ(missing.error().kind(), ZodiErrorKind::Io);
  std::remove(p.c_str());
}

}  // namespace
