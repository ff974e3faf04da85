// PdbZodiReader: GROMACS-written MODEL blocks (values as MDAnalysis reads
// them), model boundaries, alternate locations, CRYST1 cells and errors.
#include "zodi-io/src/pdb_zodi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_io::pdb_zodi::PdbZodiReader;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// The process id in the name keeps concurrent test runs on separate paths. Binary mode writes
// "\r\n" unchanged. The temporary stream closes at the end of the statement, before the caller
// opens the path.
std::string write_text(const char* name, const std::string& text) {
  const std::string p = std::string(::testing::TempDir()) + "zpdb_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// An ATOM line with coordinates in columns 31-54 and the given alternate location.
std::string atom(float x, float y, float z, char alt = ' ') {
  char buf[96];
  // The %c lands in column 17, the PDB alternate location column, and the 96-byte buffer holds the
  // whole line.
  std::snprintf(buf, sizeof buf, "ATOM      1  CA %cALA A   1    %8.3f%8.3f%8.3f  1.00  0.00           C\n", alt, x,
                y, z);
  return buf;
}
std::string cryst1(double a, double b, double c, double al, double be, double ga) {
  char buf[96];
  // Lengths use 9-wide fields and angles use %7.2f, so an angle such as 90.0005 is written as
  // 90.00.
  std::snprintf(buf, sizeof buf, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1           1\n", a, b, c, al, be, ga);
  return buf;
}

TEST(PdbZodiReader, GromacsModels) {
  auto r = PdbZodiReader::open(kData + "traj_vil_sub20.pdb");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 20u);
  EXPECT_EQ(*r->n_frames_hint(), 3u);
  FrameChunkBuilder b;
  // A request for 0 frames still returns one frame here, and the next call returns the remaining
  // two. The builder keeps both reads, so the chunk holds 3 frames of 20 atoms, and row 20 + 19 is
  // atom 19 of frame 1.
  ASSERT_EQ(*r->read_chunk(0, b), 1u);
  ASSERT_EQ(*r->read_chunk(5, b), 2u);
  auto c = b.finish_take();
  EXPECT_EQ(c->coords[20 + 19][0], 38.14f);
  EXPECT_EQ(c->coords[20 + 19][2], 14.98f);
  // PDB models carry no time, so the chunk has no time column.
  EXPECT_FALSE(c->time_ps.has_value());
  const CellBox cell = c->frame_box(1);
  ASSERT_TRUE(cell.is_triclinic());
  // These rows match a = b = c = 52.054 with alpha = beta = 60 and gamma = 90. The x and y of c
  // are 52.054 * cos 60 = 26.027, and its z is 52.054 * sqrt(0.5) ≈ 36.8077.
  const float want[9] = {52.054f, 0, 0, 0, 52.054f, 0, 26.027f, 26.027f, 36.807735f};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(cell.v[k], want[k], 2e-5) << k;
  b.reclaim(std::move(*c));
  // At end of file a read returns 0 frames, not an error.
  EXPECT_EQ(*r->read_chunk(5, b), 0u);
  ASSERT_TRUE(r->reset().ok());
  // Skipping past the end stops at the 3 frames that exist.
  EXPECT_EQ(*r->skip_frames(10), 3u);
  ASSERT_TRUE(r->reset().ok());
  // Indices may repeat, and each listed index yields its own row, giving two rows with equal
  // coordinates.
  const std::vector<uint32_t> sel = {19, 19};
  ASSERT_EQ(*r->read_chunk_selected(1, sel, b), 1u);
  auto s = b.finish_take();
  EXPECT_EQ(s->n_atoms, 2u);
  EXPECT_EQ(s->coords[0], s->coords[1]);
  // Index 20 equals the atom count, so it is the first out of range.
  const std::vector<uint32_t> bad = {20};
  EXPECT_EQ(r->read_chunk_selected(1, bad, b).error().detail(),
            "selection index 20 out of bounds for trajectory with 20 atoms");
}

TEST(PdbZodiReader, ModelsCellsAndFilters) {
  // atoms before the first MODEL form a frame; lines between ENDMDL and MODEL
  // are ignored; alternate location B is dropped; a CRYST1 inside the second
  // model applies from the second frame on
  const std::string text = cryst1(10, 20, 30, 90.0005, 90, 90) + atom(1, 2, 3) + atom(4, 5, 6) +
                           "MODEL        1\n" + atom(1, 1, 1) + atom(9, 9, 9, 'B') + atom(2, 2, 2, 'A') +
                           "ENDMDL\n" + atom(7, 7, 7) + "MODEL        2\r\n" + cryst1(10, 10, 10, 60, 60, 60) +
                           atom(3, 3, 3) + "TER\n" + atom(4, 4, 4) + "ENDMDL\nEND\n";
  auto r = PdbZodiReader::open(write_text("m.pdb", text));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // There are two atoms before MODEL 1, two in model 1 once the B copy is dropped, and two in
  // model 2. The atom between ENDMDL and MODEL 2 is not counted.
  EXPECT_EQ(*r->n_frames_hint(), 3u);
  FrameChunkBuilder b;
  ASSERT_EQ(*r->read_chunk(3, b), 3u);
  auto c = b.finish_take();
  // Row 2 is model 1's first atom, row 3 is the kept altloc A atom, and row 5 is the atom after
  // TER, which stays in the same frame.
  EXPECT_EQ(c->coords[2][1], 1.0f);
  EXPECT_EQ(c->coords[3][2], 2.0f);
  EXPECT_EQ(c->coords[5][0], 4.0f);
  // The 90.0005 angle prints as 90.00, so the cell is orthorhombic. It carries over to frame 1,
  // which has no CRYST1 of its own.
  EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(10, 20, 30));
  EXPECT_EQ(c->frame_box(1), CellBox::Orthorhombic(10, 20, 30));
  const CellBox t = c->frame_box(2);
  ASSERT_TRUE(t.is_triclinic());
  // For 10,10,10 with all angles 60, b = (10 cos60, 10 sin60, 0) = (5, 8.660254, 0). The y of c is
  // 10 (cos60 − cos60·cos60)/sin60 = 2.886751, and its z is sqrt(100 − 25 − 8.3333) = 8.164966.
  const float want[9] = {10, 0, 0, 5, 8.660254f, 0, 5, 2.886751f, 8.164966f};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(t.v[k], want[k], 1e-5) << k;

  struct Bad {
    std::string text, message;
  };
  // Each case must fail at open with the Parse kind, so open already checks every model's atom
  // count. Gamma 0 makes sin gamma 0. Alpha 10 with beta 170 gives c's x = −9.848 and y = 9.848,
  // so z squared is 100 − 2·96.98 < 0.
  const Bad bad[] = {
      {"REMARK x\n" + cryst1(1, 1, 1, 90, 90, 90), "no atoms found in PDB/PDBQT"},
      {"MODEL 1\n" + atom(1, 1, 1) + atom(1, 1, 1) + atom(1, 1, 1) + "ENDMDL\nMODEL 2\n" + atom(1, 1, 1) +
           atom(1, 1, 1) + atom(1, 1, 1) + atom(1, 1, 1) + "ENDMDL\n",
       "frame 1 atom count mismatch in PDB/PDBQT"},
      {cryst1(10, 10, 10, 90, 90, 0) + atom(1, 1, 1), "invalid CRYST1 box: gamma angle produces singular cell"},
      {cryst1(10, 10, 10, 10, 170, 90) + atom(1, 1, 1), "invalid CRYST1 box: negative triclinic z component"},
      {"CRYST1   10.000   abc   10.000  90.00  90.00  90.00\n", "invalid CRYST1 b coordinate: abc"},
      {"ATOM      1  CA  ALA A   1    \n", "invalid x coordinate: "},
      {"HETATM    1  CA  ALA A   1       1.000   2.000   x.000\n", "invalid z coordinate: x.000"},
  };
  for (const Bad& d : bad) {
    auto o = PdbZodiReader::open(write_text("bad.pdb", d.text));
    ASSERT_FALSE(o.ok()) << d.text;
    EXPECT_EQ(o.error().kind(), ZodiErrorKind::Parse);
    EXPECT_EQ(o.error().detail(), d.message);
  }
  // 90.01 survives the two-decimal field, so this small tilt makes the cell triclinic.
  auto tri = PdbZodiReader::open(write_text("t.pdb", cryst1(10, 10, 10, 90.01, 90, 90) + atom(1, 1, 1)));
  ASSERT_TRUE(tri.ok());
  ASSERT_EQ(*tri->read_chunk(1, b), 1u);
  // finish_take above emptied b, so the single frame read here sits at the front.
  EXPECT_TRUE(b.boxes().front().is_triclinic());
  // A line holding the byte 0xFF fails with the Io kind rather than Parse.
  EXPECT_EQ(PdbZodiReader::open(write_text("u.pdb", "ATOM\xff\n")).error().kind(), ZodiErrorKind::Io);
}

TEST(PdbZodiReader, FullVillinModels) {
  // The test is skipped when the shared data set is absent.
  if (!std::ifstream(kVillin + "vil_models.pdb").good()) GTEST_SKIP() << "shared villin data not present";
  auto r = PdbZodiReader::open(kVillin + "vil_models.pdb");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_atoms(), 9697u);
  EXPECT_EQ(*r->n_frames_hint(), 5u);
}

}  // namespace
