// TNG reader and writer: GROMACS files against the XTC of the same run and
// gmx dump numbers, round trips through our writer, and the error texts.
#include "zodi-io/src/tng.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "xdrfile/src/xdrfile.hpp"
#include "xdrfile/src/xdrfile_xtc.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_io::tng::TngReader;
using zodi_io::tng::TngWriter;
using zodi_io::tng::Vec3f;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// The process id in the name keeps parallel test runs on separate files.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vorn_zio_tng_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Reads the whole trajectory in chunks of `chunk` frames.
std::vector<FrameChunk> read_all(TngReader& r, size_t chunk, bool velocities = false, bool forces = false) {
  // The collect flags are set before any read because they decide whether the builder keeps
  // velocity and force columns.
  FrameChunkBuilder b;
  b.collect_velocities = velocities;
  b.collect_forces = forces;
  std::vector<FrameChunk> out;
  for (;;) {
    // The loop reads until a call returns 0 frames or fails. Each non-empty read becomes its own
    // chunk, so the last chunk may be short.
    auto n = r.read_chunk(chunk, b);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().to_string());
    if (!n.ok() || *n == 0) break;
    auto c = b.finish_take();
    EXPECT_TRUE(c.ok());
    out.push_back(std::move(*c));
  }
  return out;
}

TEST(TngReader, VillinAgreesWithXtcOfTheSameRun) {
  if (!std::filesystem::exists(kVillin + "vil.tng")) GTEST_SKIP() << "peer data not present: " << kVillin;
  auto r = TngReader::open(kVillin + "vil.tng");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 9697u);
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(101));  // frames stored every 250 steps
  // 101 frames in chunks of 32 give 32, 32, 32 and 5, hence 4 chunks.
  const std::vector<FrameChunk> chunks = read_all(*r, 32);
  ASSERT_EQ(chunks.size(), 4u);

  int natoms = 0;
  ASSERT_EQ(read_xtc_natoms((kVillin + "vil.xtc").c_str(), &natoms), exdrOK);
  ASSERT_EQ(natoms, 9697);
  // The XTC file is read one frame per chunk frame, in nm, so its values are multiplied by 10 to
  // compare with the reader's Angstrom.
  XDRFILE* xd = xdrfile_open((kVillin + "vil.xtc").c_str(), "r");
  ASSERT_NE(xd, nullptr);
  std::vector<xdr_rvec> x(static_cast<size_t>(natoms));
  size_t frames = 0;
  float worst = 0.0f;
  for (const FrameChunk& c : chunks) {
    for (size_t k = 0; k < c.n_frames; ++k, ++frames) {
      int step = 0;
      float time = 0.0f, prec = 0.0f;
      xdr_matrix box;
      ASSERT_EQ(read_xtc(xd, natoms, &step, &time, box, x.data(), &prec), exdrOK);
      ASSERT_TRUE(c.frame_time(k).has_value());
      EXPECT_FLOAT_EQ(*c.frame_time(k), time);
      const auto xyz = c.frame_coords(k);
      for (size_t i = 0; i < xyz.size(); ++i)
        for (size_t d = 0; d < 3; ++d) worst = std::max(worst, std::fabs(xyz[i][d] - x[i][d] * 10.0f));
      const CellBox cell = c.frame_box(k);
      ASSERT_TRUE(cell.is_triclinic());
      // Index m maps to box row m / 3, column m % 3.
      for (size_t m = 0; m < 9; ++m) EXPECT_NEAR(cell.v[m], box[m / 3][m % 3] * 10.0f, 1e-4f);
    }
  }
  xdrfile_close(xd);
  EXPECT_EQ(frames, 101u);
  EXPECT_LT(worst, 1e-4f);  // both files hold 0.001 nm steps of the same coordinates
}

TEST(TngReader, VelocitiesSkipAndReset) {
  auto r = TngReader::open(kData + "tng_vel_triplet.tng");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 40u);
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(7));
  // Skipping 2 of the 7 frames leaves 5, so a request for 10 returns 5.
  auto skipped = r->skip_frames(2);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, 2u);
  FrameChunkBuilder b;
  b.collect_velocities = true;
  auto n = r->read_chunk(10, b);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 5u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok());
  // Frame 0 of this chunk is the file's third frame. With frames 0.5 ps apart, chunk frame 4 is at
  // 3.0 ps (step 1500).
  EXPECT_FLOAT_EQ(*c->frame_time(0), 1.0f);  // step 500
  EXPECT_FLOAT_EQ(*c->frame_time(4), 3.0f);
  // gmx dump: step 500 x[0] = (3.789, 2.742, 1.174) nm; step 1500 v[39] = (-1.231, -0.254, 0.070) nm/ps.
  EXPECT_NEAR(c->frame_coords(0)[0][0], 37.89f, 1e-4f);
  EXPECT_NEAR(c->frame_coords(0)[0][2], 11.74f, 1e-4f);
  ASSERT_TRUE(c->velocities.has_value());
  // Velocities are stored frame after frame, 40 rows each, so 4 * 40 + 39 is atom 39 of the last
  // frame. Values in nm/ps read back multiplied by 10.
  const Vec3f v = (*c->velocities)[4 * 40 + 39];
  EXPECT_NEAR(v[0], -12.31f, 1e-4f);
  EXPECT_NEAR(v[1], -2.54f, 1e-4f);
  EXPECT_NEAR(v[2], 0.70f, 1e-4f);
  // reclaim hands the chunk's storage back to the builder for the next read.
  b.reclaim(std::move(*c));
  auto end = r->read_chunk(10, b);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(r->reset().ok());
  // After reset, a request for 0 frames returns 0. The next read gets the first frame at time 0,
  // checked directly in the builder without finishing a chunk.
  auto zero = r->read_chunk(0, b);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  auto first = r->read_chunk(1, b);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(*first, 1u);
  EXPECT_NEAR(b.coords()[0][0], 39.38f, 1e-4f);
  EXPECT_FLOAT_EQ(b.times()[0], 0.0f);
}

TEST(TngReader, MdrunOutputWithStridedBlocks) {
  // Full-precision mdrun output: positions and velocities every 20 steps,
  // forces every 30: frames 20 and 40 carry no forces (zeros in the chunk).
  auto r = TngReader::open(kData + "tng_mdrun_water_full.tng");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(4));
  const std::vector<FrameChunk> chunks = read_all(*r, 10, true, true);
  ASSERT_EQ(chunks.size(), 1u);
  const FrameChunk& c = chunks[0];
  // Positions at steps 0, 20, 40 and 60 give 4 frames.
  ASSERT_EQ(c.n_frames, 4u);
  // 0.04 ps at step 20 and 0.12 ps at step 60 mean 0.002 ps per step.
  EXPECT_NEAR(*c.frame_time(1), 0.04f, 1e-6f);
  EXPECT_NEAR(*c.frame_time(3), 0.12f, 1e-6f);
  ASSERT_TRUE(c.velocities && c.forces);
  // gmx dump: step 20 v[182] = (-1.10263, -4.14429, 1.80060) nm/ps; step 0 f[0] = (151.495, 673.771, -154.966).
  EXPECT_NEAR((*c.velocities)[183 + 182][1], -41.4429f, 1e-3f);
  EXPECT_NEAR((*c.forces)[0][1], 673.771f, 1e-3f);
  // Rows 183, 2 * 183 and 3 * 183 start frames 1, 2 and 3. Only frame 3 (step 60) falls on a force
  // output step.
  EXPECT_EQ((*c.forces)[183][0], 0.0f);
  EXPECT_EQ((*c.forces)[2 * 183][2], 0.0f);
  EXPECT_NE((*c.forces)[3 * 183][0], 0.0f);
  EXPECT_TRUE(c.frame_box(0).is_orthorhombic());

  // The compressed output of the same run: 31 frames, 30 of them in one frame set.
  auto rc = TngReader::open(kData + "tng_mdrun_water_compressed.tng");
  ASSERT_TRUE(rc.ok()) << rc.error().to_string();
  EXPECT_EQ(rc->n_frames_hint(), std::optional<size_t>(31));
  // Chunks of 7 over 31 frames give 7, 7, 7, 7 and 3, so chunk 4 frame 1 is overall frame 29.
  const std::vector<FrameChunk> cc = read_all(*rc, 7);
  size_t total = 0;
  for (const FrameChunk& k : cc) total += k.n_frames;
  EXPECT_EQ(total, 31u);
  // Frame 29 is step 58: x[182] = (0.064, 0.829, 0.339) nm.
  EXPECT_NEAR(cc[4].frame_coords(1)[182][1], 8.29f, 1e-4f);
  EXPECT_NEAR(*cc[4].frame_time(1), 0.116f, 1e-6f);
}

// Each row gets distinct values: x rises by 1.25 per atom, y is base − 3.5, and z is 0.001 times
// the index. For base 500, row 1 has x = 501.25.
std::vector<Vec3f> rows(size_t n, float base) {
  std::vector<Vec3f> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = {base + 1.25f * static_cast<float>(i), -3.5f + base, 0.001f * static_cast<float>(i)};
  return v;
}

TEST(TngWriter, RoundTripTimesCellsAndExtras) {
  const std::string path = temp_path("rt.tng");
  {
    auto w = TngWriter::create(path, 3);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    const auto x0 = rows(3, 10.0f), x1 = rows(3, 20.0f), x2 = rows(3, 30.0f), x3 = rows(3, 40.0f);
    const auto v = rows(3, 1.0f), f = rows(3, 500.0f);
    const CellBox ortho = CellBox::Orthorhombic(30.0f, 31.0f, 32.0f);
    // tric has an off-diagonal of 2e-5 and nearly has one of 5e-6. The read-back below expects the
    // first to stay triclinic and the second to return orthorhombic.
    const CellBox tric = CellBox::Triclinic({30.0f, 0.0f, 0.0f, 2e-5f, 31.0f, 0.0f, 0.0f, 0.0f, 32.0f});
    const CellBox nearly = CellBox::Triclinic({30.0f, 5e-6f, 0.0f, 0.0f, 31.0f, 0.0f, 0.0f, 0.0f, 32.0f});
    // The frames differ in content. Frame 0 has velocities and forces, frame 1 forces only, frame
    // 2 velocities only and no time, and frame 3 neither and no box.
    ASSERT_TRUE(w->write_frame(x0, ortho, 0, 0.5f, std::span<const Vec3f>(v), std::span<const Vec3f>(f)).ok());
    ASSERT_TRUE(w->write_frame(x1, tric, 1, 1.5f, std::nullopt, std::span<const Vec3f>(f)).ok());
    ASSERT_TRUE(w->write_frame(x2, nearly, 250, std::nullopt, std::span<const Vec3f>(v), std::nullopt).ok());
    ASSERT_TRUE(w->write_frame(x3, CellBox::None(), 7, 250.0f, std::nullopt, std::nullopt).ok());
    // After flush the writer refuses frames with the Invalid kind, yet a second flush still
    // succeeds.
    ASSERT_TRUE(w->flush().ok());
    auto closed = w->write_frame(x0, ortho, 0, 0.5f, std::nullopt, std::nullopt);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind(), ZodiErrorKind::Invalid);
    EXPECT_EQ(closed.error().detail(), "TNG writer is closed");
    EXPECT_TRUE(w->flush().ok());
  }
  auto r = TngReader::open(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(4));
  const std::vector<FrameChunk> chunks = read_all(*r, 8, true, true);
  ASSERT_EQ(chunks.size(), 1u);
  const FrameChunk& c = chunks[0];
  ASSERT_EQ(c.n_frames, 4u);
  // Times from the frame-time block: given times, the step when none was
  // given, and a repeated time.
  EXPECT_FLOAT_EQ(*c.frame_time(0), 0.5f);
  EXPECT_FLOAT_EQ(*c.frame_time(1), 1.5f);
  EXPECT_FLOAT_EQ(*c.frame_time(2), 250.0f);
  EXPECT_FLOAT_EQ(*c.frame_time(3), 250.0f);
  ASSERT_TRUE(c.frame_box(0).is_orthorhombic());
  EXPECT_NEAR(c.frame_box(0).v[1], 31.0f, 1e-5f);  // float32 * 0.1 as float64, read back * 10 in float32
  EXPECT_TRUE(c.frame_box(1).is_triclinic());      // off-diagonal 2e-5 Angstrom
  EXPECT_TRUE(c.frame_box(2).is_orthorhombic());   // off-diagonal 5e-6 Angstrom
  EXPECT_TRUE(c.frame_box(3).is_none());
  // Positions: float32 * 0.1 as float64 in nm, read back * 10 in float32.
  const auto x1 = rows(3, 20.0f);
  for (size_t i = 0; i < 3; ++i)
    for (size_t d = 0; d < 3; ++d) EXPECT_NEAR(c.frame_coords(1)[i][d], x1[i][d], 1e-5f * std::fabs(x1[i][d]) + 1e-7f);
  ASSERT_TRUE(c.velocities.has_value());
  ASSERT_TRUE(c.forces.has_value());
  EXPECT_NEAR((*c.velocities)[0][0], 1.0f, 1e-6f);
  // Missing velocity or force blocks read back as zero rows. Index 3 is frame 1 atom 0, and index
  // 6 is frame 2 atom 0.
  EXPECT_EQ((*c.velocities)[3][0], 0.0f);  // frame 1 has no velocities
  // Row 6 + 2 is frame 2 atom 2, whose velocity z is 0.001 * 2.
  EXPECT_NEAR((*c.velocities)[6 + 2][2], 0.002f, 1e-8f);
  EXPECT_EQ((*c.forces)[3 + 1][0], 501.25f);  // forces are not scaled
  EXPECT_EQ((*c.forces)[6][0], 0.0f);         // frame 2 has no forces
  std::remove(path.c_str());
}

TEST(TngWriter, LibraryFrameTimesAndUnits) {
  // Without the frame-time block the library time (seconds) is used; a file
  // in 1e-10 m units is read without scaling.
  const std::string path = temp_path("plain.tng");
  {
    tng_trajectory_t t = nullptr;
    // The file is written with the TNG library directly: one particle, distance exponent -10, and
    // times 2e-12 and 3e-12 s, which read back as 2 and 3 ps.
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &t), TNG_SUCCESS);
    ASSERT_EQ(tng_implicit_num_particles_set(t, 1), TNG_SUCCESS);
    ASSERT_EQ(tng_distance_unit_exponential_set(t, -10), TNG_SUCCESS);
    const double x[3] = {1.5, 2.5, 3.5};
    ASSERT_EQ(tng_util_pos_with_time_double_write(t, 0, 2e-12, x), TNG_SUCCESS);
    ASSERT_EQ(tng_util_pos_with_time_double_write(t, 1, 3e-12, x), TNG_SUCCESS);
    ASSERT_EQ(tng_util_trajectory_close(&t), TNG_SUCCESS);
  }
  auto r = TngReader::open(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::vector<FrameChunk> chunks = read_all(*r, 4);
  ASSERT_EQ(chunks.size(), 1u);
  // With the 1e-10 m unit, 2.5 is not multiplied by 10.
  EXPECT_EQ(chunks[0].frame_coords(0)[0][1], 2.5f);
  EXPECT_FLOAT_EQ(*chunks[0].frame_time(0), 2.0f);
  EXPECT_FLOAT_EQ(*chunks[0].frame_time(1), 3.0f);
  // No box was written, so the frame has none.
  EXPECT_TRUE(chunks[0].frame_box(0).is_none());
  std::remove(path.c_str());
}

TEST(TngErrors, TextsAndKinds) {
  struct Case {
    zodi_core::ZStatus status;
    ZodiErrorKind kind;
    std::string text;
  };
  const std::string missing = "/nonexistent/dir/none.tng";
  auto open_missing = TngReader::open(missing);
  // A path holding a 0xFF byte is rejected with Invalid.
  auto bad_utf8 = TngReader::open(std::string("a\xff.tng"));
  // The explicit length 7 keeps the NUL inside the string, which is also rejected with Invalid.
  auto nul = TngReader::open(std::string("a\0b.tng", 7));
  auto zero = TngWriter::create(temp_path("zero.tng"), 0);
  const std::string path = temp_path("err.tng");
  auto w = TngWriter::create(path, 2);
  ASSERT_TRUE(w.ok());
  const auto two = rows(2, 1.0f), three = rows(3, 1.0f);
  std::vector<Case> cases;
  // Any result becomes a status: empty on success, otherwise carrying its error.
  auto status_of = [](auto&& r) -> zodi_core::ZStatus {
    if (r.ok()) return {};
    return zodi_core::Err(r.error());
  };
  cases.push_back({status_of(open_missing), ZodiErrorKind::Parse, "TNG critical: open TNG trajectory: " + missing});
  cases.push_back({status_of(bad_utf8), ZodiErrorKind::Invalid, "TNG path is not valid UTF-8"});
  cases.push_back({status_of(nul), ZodiErrorKind::Invalid, "TNG path contains interior NUL"});
  cases.push_back({status_of(zero), ZodiErrorKind::Invalid, "TNG writer requires at least one atom"});
  // Each count mismatch fails with the Mismatch kind, naming the offending count and the writer's
  // count.
  cases.push_back({w->write_frame(three, CellBox::None(), 0, std::nullopt, std::nullopt, std::nullopt),
                   ZodiErrorKind::Mismatch, "frame atom count 3 does not match writer atom count 2"});
  cases.push_back({w->write_frame(two, CellBox::None(), 0, std::nullopt, std::span<const Vec3f>(three), std::nullopt),
                   ZodiErrorKind::Mismatch, "velocity atom count 3 does not match writer atom count 2"});
  cases.push_back({w->write_frame(two, CellBox::None(), 0, std::nullopt, std::nullopt, std::span<const Vec3f>(three)),
                   ZodiErrorKind::Mismatch, "force atom count 3 does not match writer atom count 2"});
  // tng_ok maps library status 1, the TNG failure status, to the failure text. Code 7, which is
  // not a TNG status, gets the unknown text; both use the Parse kind.
  cases.push_back({zodi_io::tng::tng_ok(1, "x"), ZodiErrorKind::Parse, "TNG failure: x"});
  cases.push_back({zodi_io::tng::tng_ok(7, "y"), ZodiErrorKind::Parse, "TNG unknown: y"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.text;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.text;
    EXPECT_EQ(c.status.error().detail(), c.text);
  }
  std::vector<float> out;
  zodi_io::tng::OwnedTngValues none;
  // The refused type is named in the error text.
  auto bad_type = zodi_io::tng::OwnedTngValues::convert_to_f32(none, 0, 0, 1.0f, out);
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error().detail(), "unsupported TNG data type: 0");
  // Exponent -9 (nm) gives a scale of 10 to Angstrom, -10 gives 1, and a missing exponent is
  // treated like nm.
  EXPECT_EQ(zodi_io::tng::length_scale(-9), 10.0f);
  EXPECT_EQ(zodi_io::tng::length_scale(-10), 1.0f);
  EXPECT_EQ(zodi_io::tng::length_scale(std::nullopt), 10.0f);
  ASSERT_TRUE(w->flush().ok());
  std::remove(path.c_str());
}

TEST(TngErrors, CorruptFileGivesParseError) {
  // A GROMACS file with a damaged position payload: the read reports the
  // library's failure for that frame, earlier frames are delivered.
  const std::string src = kData + "tng_vel_triplet.tng";
  std::FILE* in = std::fopen(src.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> bytes(20000);
  // At most 20000 bytes are kept, and the vector shrinks to the count actually read.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  // Third frame set's positions payload (found by its "TNGP" magic).
  size_t hits = 0, at = 0;
  // at is set only on the third "TNGP" match, since the increment runs only when all four bytes
  // match. ASSERT_GT checks that a third match was found.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (bytes[i] == 'T' && bytes[i + 1] == 'N' && bytes[i + 2] == 'G' && bytes[i + 3] == 'P' && ++hits == 3) at = i;
  ASSERT_GT(at, 0u);
  // Flipping every bit of one byte in that payload makes the third frame unreadable.
  bytes[at + 60] ^= 0xFF;
  const std::string path = temp_path("corrupt.tng");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  auto r = TngReader::open(path);
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  auto n = r->read_chunk(10, b);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ZodiErrorKind::Parse);
  EXPECT_EQ(n.error().detail(), "TNG critical: read TNG position frame");
  // The first two frames stay in the builder after the failed read.
  EXPECT_EQ(b.n_frames(), 2u);
  std::remove(path.c_str());
}

}  // namespace
