// Each reader's failure texts, and the edge cases of its token rules.
#include <gtest/gtest.h>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

// Each case is written to its own file and read with the format argument left empty, so the
// extension alone picks the reader. The whole rendered message, kind prefix included, must match
// exactly.
TEST(ReaderErrors, MessagesAndKinds) {
  // Columns are file extension, file text and expected error text. The cases sit on token-rule
  // boundaries: a PQR atom line of 9 tokens is invalid, 10 or 11 parse and 12 is an unsupported
  // layout; a GROMOS96 BOX of 6 values fails where 3 or 9 pass; MOL2 bond ids below 1 or past the
  // atom table fail; an xyz count of 3.0 or blank fails, while a count of 0 reaches the no-atoms
  // message; a CRD coordinate with a D exponent is rejected.
  const struct { const char* ext; const char* text; const char* error; } cases[] = {
      {"xyz", "", "parse error: xyz missing atom count"},
      {"xyz", "3.0\nc\nC 0 0 0\n", "parse error: invalid xyz count"},
      {"xyz", " \nc\nC 0 0 0\n", "parse error: invalid xyz count"},
      {"xyz", "1\nc\nC 0 y 0\n", "parse error: bad xyz y"},
      {"xyz", "0\nc\nC 0 0\n", "parse error: no atoms found in xyz"},
      {"txyz", "", "parse error: tinker xyz missing header"},
      {"txyz", "  \n", "parse error: tinker xyz missing atom count"},
      {"txyz", "x title\n", "parse error: invalid tinker xyz count"},
      {"txyz", "3 t\n1 C 0 0 0 1\n2 C 0 0 0 1\n", "parse error: tinker xyz expected 3 atoms, found 2"},
      {"txyz", "1 t\n1 C 0 z 0 1\n", "parse error: bad tinker y"},
      {"mol2", "@<TRIPOS>ATOM\n1 C 0 0 x C.3\n", "parse error: bad mol2 z"},
      {"mol2", "@<TRIPOS>ATOM\n1 C 0 0 0 C.3\n@<TRIPOS>BOND\n1 1 0 1\n", "parse error: mol2 bond atom ids must be >= 1"},
      {"mol2", "@<TRIPOS>ATOM\n1 C 0 0 0 C.3\n@<TRIPOS>BOND\n1 1 x 1\n", "parse error: bad mol2 bond atom id"},
      {"mol2", "@<TRIPOS>ATOM\n1 C 0 0 0 C.3\n@<TRIPOS>BOND\n1 1 10 1\n",
       "parse error: mol2 bond references atom outside atom table"},
      {"mol2", "@<TRIPOS>ATOM\n@<TRIPOS>BOND\n1 1 2 1\n", "parse error: no atoms found in mol2"},
      {"pqr", "ATOM 1 N ALA 1 0 0 0 0\n", "parse error: invalid pqr atom line: ATOM 1 N ALA 1 0 0 0 0"},
      {"pqr", "ATOM 1 N ALA A B 1 0 0 0 0 0\n",
       "parse error: unsupported pqr atom layout: ATOM 1 N ALA A B 1 0 0 0 0 0"},
      {"pqr", "ATOMX 1 N ALA 1 0 0 0 0 1\n", "parse error: unsupported pqr record type: ATOMX"},
      {"pqr", "ATOM x N ALA 1 0 0 0 0 1\n", "parse error: invalid pqr serial 'x'"},
      {"pqr", "ATOM 1 N ALA A1 0 0 0 0 1\n", "parse error: invalid pqr residue id 'A1'"},
      {"pqr", "ATOM 1 N ALA 1 0 0 0 q 1\n", "parse error: invalid pqr charge 'q'"},
      {"pqr", "CRYST1   10.000   abc\n", "parse error: invalid CRYST1 b field"},
      {"g96", "POSITION\n1 ALA N 1 0 0\n", "parse error: invalid gromos96 POSITION line: 1 ALA N 1 0 0"},
      {"g96", "POSITION\n1A ALA N 1 0 0 0\n", "parse error: bad gromos96 residue id"},
      {"g96", "POSITION\n1 ALA N 1 0 0 0\nEND\nBOX\n1 2 3 4 5 6\n",
       "parse error: gromos96 BOX section must have 3 or 9 values"},
      {"g96", "BOX\n1 abc 3 4 5 6\n", "parse error: bad gromos96 box value"},
      {"g96", "TITLE\nPOSITION\nEND\n", "parse error: no atoms found in gromos96"},
      {"lmp", "t\n\nAtoms # full\n\nx 1 1 0 0 0 0\n", "parse error: bad atom id"},
      {"lmp", "t\n\nAtoms # full\n\n1 1 1 0 0 0\n", "parse error: bad lammps full atom line"},
      {"lmp", "t\n\nAtoms\n\n1 1 0 0 q\n", "parse error: bad lammps z"},
      {"lmp", "t\n\nMasses\n\n1 12.0\n", "parse error: no atoms found in lammps data"},
      {"crd", "* t\n1\n1 1 ALA CA 1.0D0 0 0\n", "parse error: bad crd x"},
      {"crd", "* t\n   2  EXT\n", "parse error: no atoms found in crd"},
      {"cif", "data_x\nloop_\n_other.a\n1\n", "parse error: no atoms found in pdbx"},
      {"gro", "t\n", "parse error: invalid atom count ''"},
  };
  // The counter gives each case a distinct file name.
  int i = 0;
  for (const auto& c : cases) {
    // All cases share one set of assertions, so the trace shows which input text failed.
    SCOPED_TRACE(c.text);
    const std::string path = write_text("err" + std::to_string(i++) + "." + c.ext, c.text);
    auto r = io::read_molecule(path, std::nullopt, false, false, std::nullopt);
    // ASSERT ends the test when a case unexpectedly parses, so error() is only read from a failed
    // result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A path that was never written yields an io error whose text carries the system message and its
  // error number, 2 here.
  auto missing = io::read_molecule(temp_path("missing.mol2"), std::nullopt, false, false, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");
  // The 0xFF byte can never occur in UTF-8. The test only requires this to be classed as an Io
  // error rather than a parse error, and leaves its message unchecked.
  auto bad_utf8 = io::read_molecule(write_text("bad.mol2", "@<TRIPOS>ATOM\n1 \xff 0 0 0 C\n"), std::nullopt, false,
                                    false, std::nullopt);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind(), StructureErrorKind::Io);
}

TEST(ReaderRules, TokensAndDefaults) {
  // Tinker: reads count atoms and ignores the rest; a line of seven numbers is an atom.
  auto t = io::read_molecule(write_text("t.txyz", "2 t\n1 1.0 2.0 3.0 4.0 5.0 6.0\n2 O 1 2 3 1\nrest \xff\n"),
                             std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The second token becomes the name even when it is numeric, here 1.0. The line after the two
  // atoms holds invalid UTF-8, yet the read still succeeds.
  EXPECT_EQ(t->atoms[0].name, "1.0");
  // MOL2: substructure and charge fall back quietly; elements from the type.
  auto m = io::read_molecule(write_text("m.mol2", "x 1 2 3 4 5 6\n@<TRIPOS>ATOM\n1 CA 0 0 0 C.ar x RES q\n"
                                                  "2 CL 0 0 0 Cl\n3 Q1 0 0 0 9\n"),
                             std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  ASSERT_EQ(m->atoms.size(), 3u);
  // The text before the ATOM section is skipped. Substructure id x is not a number, so resid falls
  // back to 1 while the name RES is kept, and charge q does not fail the read.
  EXPECT_EQ(m->atoms[0].resid, 1);
  EXPECT_EQ(m->atoms[0].resname, "RES");
  // The element comes from the part of the type before its dot (C.ar gives C) and keeps its case
  // for Cl. For the non-alphabetic type 9 the expected element is Q, the leading letter of name
  // Q1.
  EXPECT_EQ(m->atoms[0].element, "C");
  EXPECT_EQ(m->atoms[1].element, "Cl");
  EXPECT_EQ(m->atoms[2].element, "Q");
  // PQR: TER bookkeeping and the CRYST1 cell.
  auto p = io::read_molecule(write_text("p.pqr", "TER\nCRYST1   10.000   20.000   30.000  90.00  90.00  90.00\n"
                                                 "ATOM 1 N ALA B 1 0 0 0 0.5 1.5\nTER\nTER\n"),
                             std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // ter_after holds the 0-based index of the atom each TER follows. The TER before any atom leaves
  // no entry, and the two TERs after atom 0 give a single 0.
  EXPECT_EQ(p->ter_after, std::vector<uint64_t>{0});
  // With 11 tokens, the fifth token, B, is read as the chain.
  EXPECT_EQ(p->atoms[0].chain, U'B');
  // A cell of 10, 20, 30 with 90 degree angles gives a diagonal box matrix: row 1 holds b = 20 on
  // the diagonal and zeros elsewhere.
  EXPECT_NEAR((*p->box_matrix)[1][1], 20.0f, 1e-4f);
  EXPECT_NEAR((*p->box_matrix)[0][1], 0.0f, 1e-4f);
  // LAMMPS: names from Masses comments or masses; bonds to unknown ids dropped.
  auto l = io::read_molecule(write_text("l.lmp", "t\n\nMasses\n\n1 12.011\n2 500\n3 1.0 # Hw\n\nAtoms\n\n"
                                                 "1 7 1 0.5 0 0 0\n2 7 2 0 0 0 0\n3 1 3 0 0 0\n\nBonds\n\n1 1 1 2\n2 1 1 99\n"),
                             std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  // Type 1's mass 12.011 gives the name C. Mass 500 matches nothing, so type 2 falls back to T2.
  // The Masses comment Hw overrides mass 1.0 for type 3.
  EXPECT_EQ(l->atoms[0].name, "C");
  EXPECT_EQ(l->atoms[1].name, "T2");
  EXPECT_EQ(l->atoms[2].name, "Hw");
  // Seven tokens are read as id, molecule, type, charge, x, y, z, so the second column gives
  // mol_id 7. The six-token third atom line has no charge column.
  EXPECT_EQ(l->atoms[0].mol_id, 7);
  EXPECT_EQ(l->atoms[2].charge, 0.0f);  // molecular layout: no charge
  // The bond to the undefined id 99 is dropped rather than failing the read. The kept bond is
  // stored with 0-based indices, so ids 1 and 2 become 0 and 1.
  EXPECT_EQ(l->bonds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
  // mmCIF: quotes, rows split over lines, label_seq_id "." gives auth_seq_id.
  auto c = io::read_molecule(write_text("c.cif", "data_x\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n"
                                                 "_atom_site.label_seq_id\n_atom_site.auth_seq_id\n"
                                                 "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                                                 "HETATM 'C 1' . 5 1.0\n2.0 3.0\nATOM N 4 4 x 0 0\n"),
                             std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // An unreadable row is skipped without error. The reader fails with no atoms found only when no
  // row survives, as in the cif case of the first test.
  ASSERT_EQ(c->atoms.size(), 1u);  // the second row has no readable x
  EXPECT_EQ(c->atoms[0].name, "C 1");
  EXPECT_EQ(c->atoms[0].resid, 5);
  // group_PDB value HETATM sets the record kind.
  EXPECT_EQ(c->atoms[0].record_kind, RecordKind::Hetatm);
}
