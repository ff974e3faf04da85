// Exact text of written records.
#include <gtest/gtest.h>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/crd.hpp"
#include "vorn-structure/src/io/pdb.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

namespace {
// Writes out to a temporary file through the format dispatcher and returns the file's text. A
// failed write is recorded, but the file is still read. The flags follow the dispatcher's order:
// box, CONECT, hexadecimal, then box fix.
std::string write(const PackOutput& out, const std::string& name, const char* fmt, bool box = false,
                  bool conect = false, bool hex = false, float fix = 0.0f, std::optional<float> scale = {}) {
  auto w = io::write_output(out, OutputSpec{temp_path(name), fmt, scale}, box, conect, hex, fix);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
  return read_all(temp_path(name));
}
// Splits text into lines without their newlines; a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find('\n', p);
    v.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return v;
}
}  // namespace

TEST(Golden, PdbRecords) {
  PackOutput out;
  out.atoms.push_back(atom("CA", "CA", "ALA", 1, {1.0f, 2.0f, 3.0f}));
  // The name HD21X is cut to four columns, and the lower-case element h is written as H. The blank
  // chain is written as A and PROTX is cut to PROT. The z value 1234.500 fills its eight columns
  // and runs straight on from y.
  out.atoms.push_back(atom("HD21X", "h", "ASN", -5, {-10.5f, 0.25f, 1234.5f}));
  out.atoms[1].chain = U' ';
  out.atoms[1].record_kind = RecordKind::Hetatm;
  out.atoms[1].segid = "PROTX";
  out.atoms[1].extras = AtomExtras{};
  out.atoms[1].extras->formal_charge = "-";
  out.atoms[1].extras->occupancy = 0.5f;
  // The TER after the first atom takes serial 2, and the HETATM that follows is still numbered 2.
  out.ter_after = {0};
  out.box_lengths = {10.0f, 20.0f, 30.0f};
  // Box fix 2 is added to every length, so 10, 20, 30 become 12, 22, 32 in CRYST1.
  const auto l = lines_of(write(out, "g.pdb", "pdb", true, false, false, 2.0f));
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "CRYST1   12.000   22.000   32.000  90.00  90.00  90.00 P 1           1");
  // With no extras, occupancy 1.00 is written, and the element CA comes out as Ca.
  EXPECT_EQ(l[1], "ATOM      1   CA ALA A   1       1.000   2.000   3.000  1.00  0.00          Ca  ");
  EXPECT_EQ(l[2], "TER       2      ALA A   1");
  EXPECT_EQ(l[3], "HETATM    2 HD21 ASN A  -5     -10.500   0.2501234.500  0.50  0.00      PROT H -");
  EXPECT_EQ(l[4], "END");
}

TEST(Golden, PdbConectGroupsAndHexSerials) {
  PackOutput out;
  // With hexadecimal on, residue 10000 is written as 2710, its hexadecimal form.
  for (int i = 0; i < 6; ++i) out.atoms.push_back(atom("C", "C", "MOL", 10000, {0, 0, 0}));
  out.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};
  const std::string text = write(out, "c.pdb", "pdb", false, true, true);
  const auto l = lines_of(text);
  EXPECT_NE(text.find("ATOM      1    C MOL A2710"), std::string::npos);
  // Atom 1's five partners are split four per CONECT line. Each partner lists atom 1 back, so
  // every bond is written from both ends.
  EXPECT_NE(text.find("CONECT    1    2    3    4    5\nCONECT    1    6\n"), std::string::npos);
  for (int s = 2; s <= 6; ++s) EXPECT_NE(text.find("CONECT    " + std::to_string(s) + "    1\n"), std::string::npos);
  // Residue 10000 with decimal indices needs mmCIF.
  auto w = io::pdb::write_pdb(out, temp_path("d.pdb"), false, false, 1.0f, 0.0f, true, true);
  // Calling the PDB writer directly returns the error instead of falling back to mmCIF.
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(),
            "invalid structure data: pdb-strict does not support hexadecimal atom or residue indices; use mmcif for "
            "larger systems");
}

TEST(Golden, GroBoxAndWrapping) {
  PackOutput out;
  // GRO residue numbers wrap at 100000, so -1 becomes 99999 and 100000 becomes 0. Positions are
  // scaled by 0.1, so 1.0 is written as 0.100.
  out.atoms.push_back(atom("OW", "O", "SOL", -1, {1.0f, 2.0f, 3.0f}));
  out.atoms.push_back(atom("HW1", "H", "SOL", 100000, {0.0f, 0.0f, 0.0f}));
  out.box_lengths = {10.0f, 20.0f, 30.0f};
  auto l = lines_of(write(out, "g.gro", "gro", true, false, false, 1.0f));
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "vorn_pack");
  EXPECT_EQ(l[1], "    2");
  EXPECT_EQ(l[2], "99999SOL     OW    1   0.100   0.200   0.300");
  EXPECT_EQ(l[3], "    0SOL    HW1    2   0.000   0.000   0.000");
  // Each length gets the fix of 1 and is then scaled: (10 + 1) × 0.1 = 1.1.
  EXPECT_EQ(l[4], "1.10000 2.10000 3.10000");
  // A full matrix replaces the lengths and takes no fix. The diagonal v1x v2y v3z is written
  // first, then v1y v1z v2x v2z v3x v3y, so 50 becomes 5.0 and 25 becomes 2.5.
  out.box_matrix = Box3{{{50.0f, 0.0f, 0.0f}, {0.0f, 50.0f, 0.0f}, {25.0f, 25.0f, 35.35534f}}};
  l = lines_of(write(out, "t.gro", "gro", true, false, false, 1.0f));
  EXPECT_EQ(l[4], "5.00000 5.00000 3.53553 0.00000 0.00000 0.00000 0.00000 2.50000 2.50000");
}

TEST(Golden, Gromos96) {
  PackOutput out;
  out.atoms.push_back(atom("OW", "O", "SOL", -1, {1.0f, 2.0f, 3.0f}));
  out.box_lengths = {30.0f, 40.0f, 50.0f};
  const auto l = lines_of(write(out, "g.g96", "g96", true, false, false, 2.0f));
  ASSERT_EQ(l.size(), 9u);
  // Nine decimals expose the float value, showing 0.1 stored as 0.100000001. Residue -1 wraps to
  // 99999, as in GRO.
  EXPECT_EQ(l[4], "99999 SOL   OW         1    0.100000001    0.200000003    0.300000012");
  // The box becomes (30 + 2) × 0.1 = 3.2, printed as 3.200000048.
  EXPECT_EQ(l[7], "    3.200000048    4.200000286    5.200000286");
}

TEST(Golden, CrdLineAndTrimLen) {
  PackOutput out;
  out.atoms.push_back(atom("CA", "C", "ALA", 1, {1.0f, 2.0f, 3.0f}, 0.5f));
  const auto l = lines_of(write(out, "g.crd", "crd"));
  ASSERT_EQ(l.size(), 5u);
  // This is the atom-count line of the extended CRD layout.
  EXPECT_EQ(l[3], "         1 EXT");
  EXPECT_EQ(l[4], "         1         1  ALA       CA              1.0000000000        2.0000000000        "
                  "3.0000000000  ALA       1               0.5000000000");
  // Blanks are trimmed, then the text is cut to eight bytes, so five two-byte characters (10
  // bytes) keep four.
  EXPECT_EQ(io::crd::trim_len("  ABCDEFGHIJ "), "ABCDEFGH");
  EXPECT_EQ(io::crd::trim_len("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(Golden, InpcrdAndXyzAndMol2) {
  PackOutput out;
  out.atoms.push_back(atom("C1", "C", "LIG", 7, {1.5f, -2.25f, 0.0f}, -0.125f));
  auto l = lines_of(write(out, "g.rst7", "rst7"));
  ASSERT_EQ(l.size(), 3u);
  // The atom count takes six columns, followed by coordinates in 12-wide fields with seven
  // decimals.
  EXPECT_EQ(l[1], "     1");
  EXPECT_EQ(l[2], "   1.5000000  -2.2500000   0.0000000");
  l = lines_of(write(out, "g.xyz", "xyz"));
  EXPECT_EQ(l[2], "C 1.500000 -2.250000 0.000000");
  l = lines_of(write(out, "g.mol2", "mol2"));
  EXPECT_EQ(l[2], "1 0 0 0 0");
  EXPECT_EQ(l[6], "      1 C1       1.5000    -2.2500     0.0000 C         7 LIG    -0.1250");
  // Values too wide for the inpcrd columns are refused before the file is made.
  out.atoms[0].position[2] = 10000.0f;
  // 10000.0000000 is 13 characters against a 12-wide field. There is no fallback for this format,
  // so the write is refused.
  auto w = io::write_output(out, OutputSpec{temp_path("wide.rst7"), "", std::nullopt}, false, false, false, 0.0f);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), StructureErrorKind::InvalidStructure);
}

TEST(Golden, LammpsData) {
  PackOutput out;
  for (const char* el : {"C", "H", "C", "O"}) out.atoms.push_back(atom(el, el, "MOL", 1, {1, 2, 3}));
  // This atom's mol_id of 0 still comes out as molecule 1 in its Atoms line, l[18].
  out.atoms[1].mol_id = 0;
  const auto l = lines_of(write(out, "g.lmp", "lammps"));
  // Types go by element in first-seen order (C 1, H 2, O 3), so the repeated C adds no type.
  EXPECT_EQ(l[3], "3 atom types");
  EXPECT_EQ(l[5], "0.0 0.000000 xlo xhi");
  // Masses are listed per type, with the element written as a comment.
  EXPECT_EQ(l[11], "1 12.011 # C");
  EXPECT_EQ(l[12], "2 1.008 # H");
  EXPECT_EQ(l[18], "2 1 2 0.0000 1.000000 2.000000 3.000000");
}
