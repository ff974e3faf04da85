// GroZodiReader / GroZodiWriter: a GROMACS-written subset of the villin frames
// (values as MDTraj reads them), text edge cases, writer layout and round trip.
#include "zodi-io/src/gro_zodi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_io::gro_zodi::GroZodiReader;
using zodi_io::gro_zodi::GroZodiWriter;

// These are the same fixture roots as in the other reader tests; the villin directory is optional.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// The pid and the zgro_ prefix keep concurrent runs and the other suites from sharing a temporary
// file.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "zgro_" + std::to_string(getpid()) + "_" + name;
}
// Writes the text in binary mode so CR LF sequences reach the file unchanged, then returns the
// path; calling it again with the same name overwrites that file.
std::string write_text(const char* name, const std::string& text) {
  const std::string p = temp_path(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}
// Returns the whole file as a string; a path that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(GroZodiReader, GromacsFrames) {
  auto r = GroZodiReader::open(kData + "traj_vil_sub20.gro");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 20u);
  // A GRO file carries no frame count, so there is no hint.
  EXPECT_FALSE(r->n_frames_hint().has_value());
  FrameChunkBuilder b;
  ASSERT_EQ(*r->read_chunk(0, b), 1u);  // 0 behaves as 1
  // Ten frames are asked for and two come back: what the file holds after the frame just read.
  ASSERT_EQ(*r->read_chunk(10, b), 2u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok());
  // coords[20 + 19] is atom 19 of the chunk's second frame. The file's nanometres become angstroms
  // by a factor of 10, so the values compare with FLOAT_EQ tolerance.
  EXPECT_FLOAT_EQ(c->coords[20 + 19][0], 38.14f);
  EXPECT_FLOAT_EQ(c->coords[20 + 19][2], 14.98f);
  EXPECT_EQ(*c->frame_time(1), 1.0f);
  const CellBox cell = c->frame_box(0);
  ASSERT_TRUE(cell.is_triclinic());
  // The box values are stored in nanometres with five decimals, so 2.60271 nm gives 26.0271 here,
  // close to but not equal to the DCD suite's 26.027098.
  const float want[9] = {52.0542f, 0, 0, 0, 52.0542f, 0, 26.0271f, 26.0271f, 36.8079f};
  for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(cell.v[k], want[k]);
  b.reclaim(std::move(*c));
  // At the end of the file a read returns 0 frames, not an error.
  EXPECT_EQ(*r->read_chunk(10, b), 0u);
  ASSERT_TRUE(r->reset().ok());
  // After the rewind two frames are skipped, so the next read yields the third frame, whose time
  // is the same 1.0 seen for the chunk's second frame above.
  EXPECT_EQ(*r->skip_frames(2), 2u);
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  EXPECT_EQ(*b.finish_take()->frame_time(0), 1.0f);
}

TEST(GroZodiReader, TextEdgeCases) {
  // blank lines, CR LF, velocities on some atoms, short and long lines, no final line end
  const std::string text =
      "\n  \r\nframe one t= 2.5 step= 5\r\n"
      "    3\r\n"
      "    1SOL     OW    1   0.126   1.624   1.679  0.1227 -0.0580  0.0434\r\n"
      "1.0 2.0 3.0\r\n"
      "    1SOL    HW2    3   0.100   0.200   0.300\r\n"
      "   3.0 3.0 3.0\r\n"
      "\n"
      "frame two t=5ps\n"
      "3\n"
      "                    1 1 1\n"
      "                    2 2 2\n"
      "                    3 3 3\n"
      "";  // no box line: truncated
  // The first frame opens after two blank lines, one ending in CR LF. Its title carries t= 2.5,
  // and its atom lines come with velocity columns, as a short whitespace-separated line, and with
  // no velocities at all.
  auto r = GroZodiReader::open(write_text("edge.gro", text));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  FrameChunkBuilder b;
  // Velocities are collected only when asked for; atoms whose line lacks them read as zero.
  b.collect_velocities = true;
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c->frame_time(0), 2.5f);
  // 0.126 nm is 1.26 A; the expected value is computed with the same float product, so the
  // comparison can be exact.
  EXPECT_EQ(c->coords[0][0], 0.126f * 10.0f);
  EXPECT_EQ(c->coords[1][2], 30.0f);
  EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(30, 30, 30));
  ASSERT_TRUE(c->velocities.has_value());
  // Velocities scale from nm/ps to A/ps by the same factor of 10.
  EXPECT_EQ((*c->velocities)[0][1], -0.0580f * 10.0f);
  EXPECT_EQ((*c->velocities)[2], (Vec3f{0, 0, 0}));
  b.reclaim(std::move(*c));
  // The second frame has its three atom lines but no box line, so the read fails and the message
  // names the box line.
  auto e = r->read_chunk(1, b);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().detail(), "truncated GRO frame while reading GRO box line");

  struct Bad {
    std::string text, message;
  };
  // Each text must fail at open with a Parse error: whitespace-only content, a zero or non-numeric
  // atom count, numeric fields that break the fixed widths, a line too short for three
  // coordinates, a box line with neither 3 nor 9 values or with a non-number, and an atom count
  // larger than the lines present.
  const Bad bad[] = {
      {"\n \n\n", "no frames found in GRO trajectory"},
      {"t\n0\n\n", "no atoms found in GRO trajectory"},
      {"t\nabc\n", "invalid GRO atom count 'abc'"},
      // Fields that do not keep the widths of the first line's decimal points.
      {"t\n1\n    1SOL     OW    1   0.126-1.624   1.679\n1 1 1\n", "invalid GRO numeric field '26-1.6'"},
      {"t\n1\n    1SOL     OW    1   0.126   1.624   1.679  0.1227  x.0580  0.0434\n1 1 1\n",
       "invalid GRO numeric field 'x.0580'"},
      {"t\n1\n    1SOL     OW    1   0.126\n1 1 1\n", "invalid GRO atom line:     1SOL     OW    1   0.126"},
      {"t\n1\n1 2 3\n1 2 3 4 5 6\n", "GRO box line must contain 3 or 9 values"},
      {"t\n1\n1 2 3\n1 2 x\n", "invalid GRO box value 'x'"},
      {"t\n2\n1 2 3\n", "truncated GRO frame while reading GRO atom line"},
  };
  // Every case fails in open itself, so open parses the whole first frame.
  for (const Bad& c2 : bad) {
    auto o = GroZodiReader::open(write_text("bad.gro", c2.text));
    ASSERT_FALSE(o.ok()) << c2.text;
    EXPECT_EQ(o.error().kind(), ZodiErrorKind::Parse);
    EXPECT_EQ(o.error().detail(), c2.message);
  }
  // empty box line: no cell; a second frame of another size: mismatch
  auto m = GroZodiReader::open(write_text("m.gro", "a\n1\n1 2 3\n\nb\n2\n1 2 3\n1 2 3\n1 1 1\n"));
  ASSERT_TRUE(m.ok());
  FrameChunkBuilder b2;
  auto me = m->read_chunk(5, b2);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind(), ZodiErrorKind::Mismatch);
  EXPECT_EQ(me.error().detail(), "GRO frame atom count 2 does not match first frame 1");
  // After the failed read the builder still holds frame a: its box is None, and its time is absent
  // or 0, since the title a has no t= field.
  EXPECT_EQ(b2.boxes().front(), CellBox::None());
  EXPECT_TRUE(b2.times().empty() || b2.times().front() == 0.0f);
}

// Reset rereads the file from disk. Once the file is emptied, reset fails with the same message as
// opening an empty file; once it is refilled, the same reader recovers and reads the new frame's
// time, 7.
TEST(GroZodiReader, ResetOnChangedFile) {
  const std::string p = write_text("reset.gro", "x t= 1\n1\n1 2 3\n1 1 1\n");
  auto r = GroZodiReader::open(p);
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  write_text("reset.gro", "");
  auto e = r->reset();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().detail(), "no frames found in GRO trajectory");
  write_text("reset.gro", "x t= 7\n1\n4 5 6\n1 1 1\n");
  ASSERT_TRUE(r->reset().ok());
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  EXPECT_EQ(*b.finish_take()->frame_time(0), 7.0f);
  std::remove(p.c_str());
}

TEST(GroZodiWriter, LayoutAndRoundTrip) {
  // A writer for zero atoms is refused at create.
  EXPECT_EQ(GroZodiWriter::create(temp_path("z.gro"), 0).error().detail(),
            "GRO trajectory writer requires at least one atom");
  EXPECT_EQ(zodi_io::gro_zodi::gro_box_line(CellBox::None()), "   0.00000   0.00000   0.00000");
  // An off-diagonal value of 5e-7 A counts as zero, so only the three lengths are written. 2e-6 A
  // does not, so all nine values are written, even though the extra ones print as 0.00000 at five
  // decimals. The lengths 30, 40 and 50 A print as 3, 4 and 5 nm.
  EXPECT_EQ(zodi_io::gro_zodi::gro_box_line(CellBox::Triclinic({30, 5e-7f, 0, 0, 40, 0, 0, 0, 50})),
            "   3.00000   4.00000   5.00000");
  EXPECT_EQ(zodi_io::gro_zodi::gro_box_line(CellBox::Triclinic({30, 2e-6f, 0, 0, 40, 0, 0, 0, 50})),
            "   3.00000   4.00000   5.00000   0.00000   0.00000   0.00000   0.00000   0.00000   0.00000");
  const std::string p = temp_path("w.gro");
  // 10001 atoms push atom numbers past a five-digit field, as checked below.
  std::vector<Vec3f> x(10001, Vec3f{1.0f, 2.0f, 3.0f});
  x[0] = Vec3f{12.345f, -0.5f, 100.0f};
  std::vector<Vec3f> v(10001, Vec3f{0.5f, -1.25f, 2.0f});
  {
    auto w = GroZodiWriter::create(p, x.size());
    ASSERT_TRUE(w.ok());
    // Frame 1 has step 7, no time and velocities for every atom; frame 2 has step 8, time 2.5 and
    // no velocities.
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 40, 50), 7, std::nullopt, v).ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::None(), 8, 2.5f, std::nullopt).ok());
    // Nine coordinates for a 10001-atom writer are refused with both counts in the message, and
    // three velocities are refused the same way.
    EXPECT_EQ(w->write_frame(std::span<const Vec3f>(x).first(9), CellBox::None(), 0, std::nullopt, std::nullopt)
                  .error()
                  .detail(),
              "frame atom count 9 does not match writer atom count 10001");
    EXPECT_EQ(w->write_frame(x, CellBox::None(), 0, std::nullopt, std::span<const Vec3f>(v).first(3)).error().detail(),
              "velocity atom count 3 does not match writer atom count 10001");
    ASSERT_TRUE(w->flush().ok());
  }
  const std::string text = slurp(p);
  EXPECT_EQ(text.substr(0, 48), "Generated by vorn_md t=   7.00000 step= 7\n10001\n");
  // Atom 1's line is 69 bytes: 20 for residue, name and number, then three 8-wide coordinates in
  // nm with three decimals and three 8-wide velocities with four. So 12.345 A prints as 1.235 and
  // 0.5 A/ps as 0.0500.
  EXPECT_EQ(text.substr(48, 69), "    1MOL     X1    1   1.235  -0.050  10.000  0.0500 -0.1250  0.2000\n");
  // atoms 10000 and 10001: the name cut to five characters, the number in full
  EXPECT_NE(text.find("\n    1MOL  X100010000   0.100"), std::string::npos);
  EXPECT_NE(text.find("\n    1MOL  X100010001   0.100"), std::string::npos);
  auto r = GroZodiReader::open(p);
  ASSERT_TRUE(r.ok());
  FrameChunkBuilder b;
  b.collect_velocities = true;
  ASSERT_EQ(*r->read_chunk(2, b), 2u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // The first frame's time reads back as 7, the step that was put in its title.
  EXPECT_EQ(*c->frame_time(0), 7.0f);
  EXPECT_EQ(*c->frame_time(1), 2.5f);
  EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(30, 40, 50));
  // The None cell was written as three zeros, which read back as a zero orthorhombic cell, not as
  // None.
  EXPECT_EQ(c->frame_box(1), CellBox::Orthorhombic(0, 0, 0));
  // 12.345 A was written as 1.235 nm, so it comes back as 12.35.
  EXPECT_FLOAT_EQ(c->coords[0][0], 12.35f);
  EXPECT_FLOAT_EQ((*c->velocities)[5][1], -1.25f);
  EXPECT_EQ((*c->velocities)[10001 + 5], (Vec3f{0, 0, 0}));  // second frame written without velocities
  std::remove(p.c_str());
}

TEST(GroZodiReader, FullVillinFrames) {
  if (!std::ifstream(kVillin + "vil_frames.gro").good()) GTEST_SKIP() << "shared villin data not present";
  auto r = GroZodiReader::open(kVillin + "vil_frames.gro");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_atoms(), 9697u);
  // The file holds five frames; skipping 100 stops there and returns how many frames it passed.
  EXPECT_EQ(*r->skip_frames(100), 5u);
}

}  // namespace
