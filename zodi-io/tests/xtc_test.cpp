// XtcReader / XtcWriter: GROMACS-written frames (reference values decoded by
// MDAnalysis, tests/data/xdr_vil_ref.f32), builder settings, selections, fast
// paths, cells, writer round trips and error texts.
#include "zodi-io/src/xtc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "xdrfile/src/xdrfile_xtc.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_io::xtc::XtcReader;
using zodi_io::xtc::XtcWriter;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";
// Villin atom count; the reference file keeps every 7th of these atoms.
constexpr size_t kVilAtoms = 9697;

std::string temp_path(const char* name) {
  // The process id in the name keeps parallel test processes from sharing a temp file.
  return std::string(::testing::TempDir()) + "zxtc_" + std::to_string(getpid()) + "_" + name;
}

struct RefFrame {
  int index, step;
  float time;
  float box[9];
  std::vector<float> xyz;  // nm, every 7th atom
};
// Reads fixed-size records in native byte order. Each record holds index, step, time and nine box
// values (12 four-byte words), followed by xyz of atoms 0, 7, 14 and so on. nsel = (9697+6)/7 =
// 1386 atoms, so a record is 4*(12+4158) = 16680 bytes. A trailing partial record is ignored, and
// an unreadable file yields no frames.
std::vector<RefFrame> load_ref() {
  std::ifstream in(kData + "xdr_vil_ref.f32", std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  const size_t nsel = (kVilAtoms + 6) / 7;
  const size_t per = 4 * (12 + 3 * nsel);
  std::vector<RefFrame> out;
  for (size_t off = 0; off + per <= b.size(); off += per) {
    RefFrame r;
    std::memcpy(&r.index, &b[off], 4);
    std::memcpy(&r.step, &b[off + 4], 4);
    std::memcpy(&r.time, &b[off + 8], 4);
    std::memcpy(r.box, &b[off + 12], 36);
    r.xyz.resize(3 * nsel);
    std::memcpy(r.xyz.data(), &b[off + 48], r.xyz.size() * 4);
    out.push_back(std::move(r));
  }
  return out;
}

// Frame k of a taken chunk against a reference frame (Angstrom = nm * 10).
void expect_frame(const zodi_core::FrameChunk& c, size_t k, const RefFrame& r) {
  auto coords = c.frame_coords(k);
  size_t bad = 0;
  // Atom 7*j of the chunk matches reference slot j while 7*j stays below the atom count.
  for (size_t j = 0; 7 * j < c.n_atoms; ++j) {
    for (int a = 0; a < 3; ++a) bad += coords[7 * j][a] != r.xyz[3 * j + a] * 10.0f;
    bad += coords[7 * j][3] != 1.0f;
  }
  EXPECT_EQ(bad, 0u) << "frame " << r.index;
  ASSERT_TRUE(c.frame_time(k).has_value());
  EXPECT_EQ(*c.frame_time(k), r.time);
  const CellBox cell = c.frame_box(k);
  ASSERT_TRUE(cell.is_triclinic());  // the villin box is a dodecahedron
  for (int e = 0; e < 9; ++e) EXPECT_EQ(cell.v[e], r.box[e] * 10.0f);
}

TEST(XtcReader, GromacsFramesThroughTheBuilder) {
  const std::vector<RefFrame> ref = load_ref();
  auto r = XtcReader::open(kData + "xdr_vil3.xtc");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), kVilAtoms);
  // XTC gives no frame count up front, unlike the TRR reader.
  EXPECT_FALSE(r->n_frames_hint().has_value());
  FrameChunkBuilder b;
  auto n = r->read_chunk(128, b);
  ASSERT_TRUE(n.ok());
  // 128 frames are requested but the file holds 3.
  EXPECT_EQ(*n, 3u);
  auto chunk = b.finish_take();
  ASSERT_TRUE(chunk.ok());
  for (size_t k = 0; k < 3; ++k) expect_frame(*chunk, k, ref[k]);
  b.reclaim(std::move(*chunk));
  // the file ends exactly after its last frame
  EXPECT_EQ(*r->read_chunk(128, b), 0u);
  EXPECT_EQ(*r->read_chunk(128, b), 0u);
  ASSERT_TRUE(r->reset().ok());
  // After reset, one frame is read again and must equal reference frame 0.
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  auto again = b.finish_take();
  expect_frame(*again, 0, ref[0]);
}

TEST(XtcReader, BuilderSettingsZeroCountsAndSkips) {
  auto r = XtcReader::open(kData + "xdr_vil3.xtc");
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  b.collect_box = false;
  b.collect_time = false;
  // Zero-frame reads and skips must not advance, so the next read returns the first frame.
  EXPECT_EQ(*r->read_chunk(0, b), 0u);
  EXPECT_EQ(*r->skip_frames(0), 0u);
  ASSERT_EQ(*r->read_chunk(1, b), 1u);  // still the first frame
  auto c = b.finish_take();
  // With box and time collection off, the chunk holds no box data or times, and frame_box falls
  // back to None.
  EXPECT_TRUE(c->box.empty());
  EXPECT_FALSE(c->time_ps.has_value());
  EXPECT_EQ(c->frame_box(0), CellBox::None());
  b.reclaim(std::move(*c));
  // Two frames remain after the one read; a second skip finds none.
  EXPECT_EQ(*r->skip_frames(5), 2u);
  EXPECT_EQ(*r->skip_frames(5), 0u);
  // velocities, forces and lambda asked of a reader that never gives them:
  // the chunk has none
  ASSERT_TRUE(r->reset().ok());
  FrameChunkBuilder bv;
  bv.collect_velocities = bv.collect_forces = bv.collect_lambda = true;
  ASSERT_EQ(*r->read_chunk(2, bv), 2u);
  auto cv = bv.finish_take();
  ASSERT_TRUE(cv.ok()) << cv.error().to_string();
  EXPECT_FALSE(cv->velocities || cv->forces || cv->lambda);
}

TEST(XtcReader, SelectionsAndFastPaths) {
  const std::vector<RefFrame> ref = load_ref();
  auto r = XtcReader::open(kData + "xdr_vil3.xtc");
  ASSERT_TRUE(r.ok());
  // an array shorter than one frame: nothing read
  std::vector<float> tiny(3 * kVilAtoms - 1);
  // The flat array holds 3 floats per atom with no fourth component. One float short of a frame
  // means nothing is read.
  EXPECT_EQ(*r->read_chunk_into_coords3(4, tiny), 0u);
  std::vector<float> all(2 * 3 * kVilAtoms + 5, -1.0f);
  ASSERT_EQ(*r->read_chunk_into_coords3(8, all), 2u);
  // all[3*7] is frame 0, atom 7, x, which is reference slot 1 (xyz[3]). The next index is frame 1,
  // atom 14, z, which is slot 2 (xyz[8]).
  EXPECT_EQ(all[3 * 7], ref[0].xyz[3] * 10.0f);
  EXPECT_EQ(all[3 * kVilAtoms + 3 * 14 + 2], ref[1].xyz[8] * 10.0f);
  // Room for 5 extra floats is not filled: only whole frames are written.
  EXPECT_EQ(all.back(), -1.0f);

  const std::vector<uint32_t> sel = {14, 7, 7, 0};
  ASSERT_TRUE(r->reset().ok());
  std::vector<float> out(3 * 4 * 3);
  // 5 frames are asked and 3 exist. out[12+9+2] is frame 1 (offset 12), selection position 3 (atom
  // 0, offset 9), z.
  ASSERT_EQ(*r->read_chunk_into_coords3_selected(5, sel, out), 3u);
  EXPECT_EQ(out[0], ref[0].xyz[6] * 10.0f);   // atom 14
  EXPECT_EQ(out[3], ref[0].xyz[3] * 10.0f);   // atom 7
  EXPECT_EQ(out[6], out[3]);                  // repeated
  EXPECT_EQ(out[12 + 9 + 2], ref[1].xyz[2] * 10.0f);  // frame 1, atom 0, z

  // an index equal to the atom count fails and keeps the previous cache
  const std::vector<uint32_t> bad = {3, static_cast<uint32_t>(kVilAtoms)};
  ASSERT_TRUE(r->reset().ok());
  FrameChunkBuilder b;
  auto e = r->read_chunk_selected(2, bad, b);
  ASSERT_FALSE(e.ok());
  // The selection is checked against the atom count and the call fails before reading a frame.
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
  EXPECT_EQ(e.error().detail(), "selection index 9697 out of bounds for trajectory with 9697 atoms");
  // After the failed call the reader still stands at frame 0, so this read returns frames 0 and 1.
  // Row 4 is frame 1's first selected atom, 14.
  ASSERT_EQ(*r->read_chunk_selected(2, sel, b), 2u);
  auto c = b.finish_take();
  EXPECT_EQ(c->n_atoms, 4u);
  EXPECT_EQ(c->coords[4 + 0][0], ref[1].xyz[6] * 10.0f);
  EXPECT_TRUE(c->frame_box(1).is_triclinic());
  b.reclaim(std::move(*c));
  // an empty selection still delivers the frame with its cell and time
  ASSERT_EQ(*r->read_chunk_selected(4, {}, b), 1u);
  auto c2 = b.finish_take();
  EXPECT_EQ(c2->n_atoms, 0u);
  EXPECT_EQ(*c2->frame_time(0), ref[2].time);
}

TEST(XtcReader, CellRuleOnConvertedValues) {
  struct Case {
    float off;  // nm, one off-diagonal element
    bool triclinic;
  };
  // One off-diagonal element (nm) decides the cell kind after scaling to Å. 2e-6 makes it
  // triclinic, 5e-7 leaves it orthorhombic, and NaN counts as triclinic.
  for (Case c : {Case{0.0f, false}, Case{2e-6f, true}, Case{5e-7f, false}, Case{NAN, true}}) {
    xdr_matrix box = {{5, 0, 0}, {0, 5, 0}, {0, 0, 5}};
    box[2][0] = c.off;
    const CellBox cell = zodi_io::xtc::cell_from_nm_box(box);
    EXPECT_EQ(cell.is_triclinic(), c.triclinic) << c.off;
    if (!c.triclinic) {
      EXPECT_EQ(cell, CellBox::Orthorhombic(50, 50, 50));
    }
  }
  xdr_matrix zero = {};
  // An all-zero box becomes a zero orthorhombic cell, not None.
  EXPECT_EQ(zodi_io::xtc::cell_from_nm_box(zero), CellBox::Orthorhombic(0, 0, 0));
}

TEST(XtcWriter, RoundTripAndErrors) {
  const std::string p = temp_path("w.xtc");
  const size_t n = 10;
  std::vector<Vec3f> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = Vec3f{1.2345f * i, -3.3f + i, 17.0f};
  {
    auto w = XtcWriter::create(p, n);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 40, 50), 250, std::nullopt).ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::Triclinic({30, 0, 0, 5, 40, 0, 1, 2, 50}), 500, 1.25f).ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::None(), 750, 2.0f).ok());
    ASSERT_TRUE(w->flush().ok());

    // These writes come after flush; each must fail without adding a frame.
    auto e = w->write_frame(std::span<const Vec3f>(x).first(9), CellBox::None(), 0, std::nullopt);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
    EXPECT_EQ(e.error().detail(), "frame atom count 9 does not match writer atom count 10");
    e = w->write_frame(x, CellBox::None(), uint64_t{1} << 31, std::nullopt);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), ZodiErrorKind::Parse);
    EXPECT_EQ(e.error().detail(),
              "xtc error: Illegal step while writing trajectory: Failed to cast 2147483648 to i32");
    std::vector<Vec3f> bad = x;
    bad[4][1] = std::numeric_limits<float>::quiet_NaN();
    e = w->write_frame(bad, CellBox::None(), 1000, std::nullopt);
    ASSERT_FALSE(e.ok());
    // A NaN coordinate makes the underlying compressed write fail.
    EXPECT_EQ(e.error().detail(), "xtc error: Error while writing trajectory: C API returned error code Exdr3dx");
  }
  auto r = XtcReader::open(p);
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  ASSERT_EQ(*r->read_chunk(10, b), 3u);  // the failed writes left nothing behind
  auto c = b.finish_take();
  EXPECT_EQ(*c->frame_time(0), 250.0f);  // no time given: the step
  EXPECT_EQ(*c->frame_time(1), 1.25f);
  EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(30, 40, 50));
  const CellBox tri = c->frame_box(1);
  ASSERT_TRUE(tri.is_triclinic());
  // The box's off-diagonal elements come back within 1e-5, not exactly.
  EXPECT_NEAR(tri.v[3], 5.0f, 1e-5);
  EXPECT_NEAR(tri.v[7], 2.0f, 1e-5);
  // A frame written without a box reads back as the zeroed matrix.
  EXPECT_EQ(c->frame_box(2), CellBox::Orthorhombic(0, 0, 0));
  double worst = 0;
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < n; ++i) {
      for (int a = 0; a < 3; ++a) worst = std::max(worst, std::fabs(double(c->frame_coords(k)[i][a]) - x[i][a]));
    }
  }
  EXPECT_LE(worst, 0.0051);  // half of 0.001 nm, in Angstrom
  std::remove(p.c_str());
}

TEST(XtcReader, OpenErrors) {
  const std::string missing = temp_path("missing.xtc");
  auto r = XtcReader::open(missing);
  ASSERT_FALSE(r.ok());
  // Unlike the TRR reader, a missing file here is a Parse error whose detail quotes the path.
  EXPECT_EQ(r.error().kind(), ZodiErrorKind::Parse);
  EXPECT_EQ(r.error().detail(), "xtc error: Could not open file at \"" + missing + "\" in mode Read");
  auto nul = XtcReader::open(std::string("a\0b.xtc", 7));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ZodiErrorKind::Parse);
  EXPECT_EQ(nul.error().detail().rfind("xtc error: ", 0), 0u);
  const std::string empty = temp_path("empty.xtc");
  std::ofstream(empty).close();
  auto e = XtcReader::open(empty);
  ASSERT_FALSE(e.ok());
  // An empty file fails when reading the atom count from the first header.
  EXPECT_EQ(e.error().detail(),
            "xtc error: Error while reading atom number from trajectory: C API returned error code ExdrEndOfFile");
  // a negative atom count in the first header; one larger than the file
  for (uint32_t natoms : {0xfffffffbu, 0x00ffffffu}) {
    std::vector<unsigned char> h = {0, 0, 0x07, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bytes 4 to 7 get natoms, most significant byte first. 0xfffffffb reads as -5, and 0x00ffffff
    // asks for far more atoms than the 16 bytes hold.
    for (int k = 0; k < 4; ++k) h[4 + k] = static_cast<unsigned char>(natoms >> (24 - 8 * k));
    std::ofstream(empty, std::ios::binary).write(reinterpret_cast<const char*>(h.data()), 16);
    auto n = XtcReader::open(empty);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().detail(),
              natoms == 0xfffffffbu
                  ? "xtc error: Illegal atom count while reading atom number from trajectory: Failed to cast -5 to usize"
                  : "xtc error: Error while reading atom number from trajectory: C API returned error code ExdrHeader");
  }
  std::remove(empty.c_str());
  // a frame cut short: the frames before it, then the error
  std::ifstream in(kData + "xdr_vil3.xtc", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = temp_path("cut.xtc");
  // Dropping the last 100 bytes cuts into the third frame: the first two read, and the next chunk
  // read fails.
  std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 100));
  auto rc = XtcReader::open(cut);
  ASSERT_TRUE(rc.ok());
  FrameChunkBuilder b;
  ASSERT_EQ(*rc->read_chunk(2, b), 2u);
  auto f = rc->read_chunk(2, b);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().detail(), "xtc error: Error while reading trajectory: C API returned error code Exdr3dx");
  std::remove(cut.c_str());
}

TEST(XtcReader, FullVillinTrajectory) {
  if (!std::ifstream(kVillin + "vil.xtc").good()) GTEST_SKIP() << "shared villin data not present";
  const std::vector<RefFrame> ref = load_ref();
  auto r = XtcReader::open(kVillin + "vil.xtc");
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  size_t total = 0;
  for (;;) {
    // Each reference frame is checked in the chunk that holds its index. Index 20, for example,
    // falls in the second chunk of 16 (frames 16 to 31) at position 4.
    const size_t got = *r->read_chunk(16, b);
    if (got == 0) break;
    auto c = b.finish_take();
    for (const RefFrame& rf : ref) {
      if (rf.index >= static_cast<int>(total) && rf.index < static_cast<int>(total + got)) {
        expect_frame(*c, static_cast<size_t>(rf.index) - total, rf);
      }
    }
    total += got;
    b.reclaim(std::move(*c));
  }
  EXPECT_EQ(total, 101u);
}

}  // namespace
