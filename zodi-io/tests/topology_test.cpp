// Topology readers. Reference numbers for the villin files come from
// MDAnalysis 2.x and MDTraj reading the same files (atom, residue and chain
// counts, first and last atom); element counts are MDTraj's on the PDB,
// whose element columns GROMACS wrote.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zodi-io/src/gro.hpp"
#include "zodi-io/src/pdb.hpp"

using zodi_core::System;
using zodi_core::ZodiErrorKind;
using zodi_core::ZResult;
using zodi_io::gro::GroReader;
using zodi_io::pdb::PdbqtReader;
using zodi_io::pdb::PdbReader;

namespace {

// Small fixtures sit under the source tree and are always read. The full villin files sit in a
// shared data directory, and the tests that need them skip when the files are absent.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// Writes text into the gtest temp directory and returns its path. Binary mode keeps each "\n" byte
// as written. The temporary stream closes at the end of the statement, so the file is complete
// before a reader opens it. Calling it again with the same name overwrites the file.
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "model_topology_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

template <class T>
std::string err(const ZResult<T>& r) {
  // Turns a result into text for assertion messages and equality checks. A success yields "<ok>",
  // so a read that should fail but succeeds shows up as a readable mismatch.
  return r.ok() ? "<ok>" : r.error().to_string();
}

// Counts residues as runs: a new residue starts at the first atom and wherever resid or
// residue-name id changes from the previous atom. For resids 1,1,2,1 this gives 3, because the
// returning 1 starts a new run. An empty system gives 0.
size_t residue_count(const System& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.n_atoms(); ++i)
    if (i == 0 || s.atoms.resid[i] != s.atoms.resid[i - 1] || s.atoms.resname_id[i] != s.atoms.resname_id[i - 1]) ++n;
  return n;
}

// Counts atoms per element text, keyed by the interned string rather than the id. The std::map
// ordering makes the comparison with Expect independent of atom order.
std::map<std::string, size_t> element_counts(const System& s) {
  std::map<std::string, size_t> m;
  for (uint32_t e : s.atoms.element_id) ++m[std::string(s.str(e))];
  return m;
}

// Expected atom count, residue count and per-element atom counts for one villin input.
struct Expect {
  size_t atoms, residues;
  std::map<std::string, size_t> elements;
};

// Checks shared by the fixture and the full villin files.
void check_villin(const System& s, const Expect& want, float tol) {
  // ASSERT rather than EXPECT: the later indexing at last and at every atom needs the right count
  // and consistent per-atom arrays.
  ASSERT_EQ(s.n_atoms(), want.atoms);
  ASSERT_TRUE(s.atoms.consistent());
  // positions0 is optional and is dereferenced below, so its absence stops the check here.
  ASSERT_TRUE(s.positions0.has_value());
  EXPECT_EQ(residue_count(s), want.residues);
  // Every atom must carry the same chain id, and that id must intern to empty text.
  std::set<uint32_t> chains(s.atoms.chain_id.begin(), s.atoms.chain_id.end());
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(s.str(*chains.begin()), "");
  // First atom: N of MET 41 at (41.13, 24.34, 14.65); last: CL of CL 3123 at (6.01, 39.91, 8.33).
  const size_t last = s.n_atoms() - 1;
  EXPECT_EQ(s.str(s.atoms.name_id[0]), "N");
  EXPECT_EQ(s.str(s.atoms.resname_id[0]), "MET");
  EXPECT_EQ(s.atoms.resid[0], 41);
  EXPECT_EQ(s.str(s.atoms.name_id[last]), "CL");
  EXPECT_EQ(s.str(s.atoms.resname_id[last]), "CL");
  EXPECT_EQ(s.atoms.resid[last], 3123);
  const auto& p = *s.positions0;
  const float first_xyz[3] = {41.13f, 24.34f, 14.65f}, last_xyz[3] = {6.01f, 39.91f, 8.33f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(p[0][k], first_xyz[k], tol);
    EXPECT_NEAR(p[last][k], last_xyz[k], tol);
  }
  // The fourth position component is 1 for read atoms.
  EXPECT_EQ(p[last][3], 1.0f);
  EXPECT_EQ(element_counts(s), want.elements);
  // Alpha carbons are carbon, the chloride ions chlorine.
  auto ca = s.interner.find("CA");
  ASSERT_TRUE(ca.has_value());
  for (size_t i = 0; i < s.n_atoms(); ++i)
    if (s.atoms.name_id[i] == *ca) {
      EXPECT_EQ(s.str(s.atoms.element_id[i]), "C");
      // 12.011 and 35.45 are the masses given to C and CL; element texts are upper-case, as in the
      // CL and NA keys.
      EXPECT_FLOAT_EQ(s.atoms.mass[i], 12.011f);
    }
  EXPECT_FLOAT_EQ(s.atoms.mass[last], 35.45f);
}

// The element counts sum to the atom counts: 7+2+18+2+2+3+1 = 35 here, and 192+11+6355+49+9+3079+2
// = 9697 in kFull.
const Expect kSmall = {35, 8, {{"C", 7}, {"CL", 2}, {"H", 18}, {"N", 2}, {"NA", 2}, {"O", 3}, {"S", 1}}};
const Expect kFull = {9697, 3083, {{"C", 192}, {"CL", 11}, {"H", 6355}, {"N", 49}, {"NA", 9}, {"O", 3079}, {"S", 2}}};

}  // namespace

TEST(TopologyReaders, SmallVillinFixture) {
  // Strict and non-strict reading of the fixture must give the same system.
  for (bool strict : {true, false}) {
    auto s = PdbReader{kData + "model_vil_small.pdb"}.read_system_with_strict(strict);
    ASSERT_TRUE(s.ok()) << err(s);
    check_villin(*s, kSmall, 1e-4f);
    // Interning order per atom: name, residue name, chain, element.
    EXPECT_EQ(s->atoms.name_id[0], 0u);
    EXPECT_EQ(s->atoms.resname_id[0], 1u);
    EXPECT_EQ(s->atoms.chain_id[0], 2u);
    // The first atom's element "N" equals its name "N", so the interner hands back id 0 again,
    // where a new string would have got id 3.
    EXPECT_EQ(s->atoms.element_id[0], 0u);
  }
  // The GRO fixture must meet the same expectations as the PDB, including first and last
  // coordinates after unit conversion.
  auto g = GroReader{kData + "model_vil_small.gro"}.read_system();
  ASSERT_TRUE(g.ok()) << err(g);
  check_villin(*g, kSmall, 1e-4f);
  // The PDBQT reader is pointed at the plain PDB fixture and only its atom count is checked.
  auto pq = PdbqtReader{kData + "model_vil_small.pdb"}.read_system();
  ASSERT_TRUE(pq.ok());
  EXPECT_EQ(pq->n_atoms(), 35u);
}

TEST(TopologyReaders, FullVillinAgreesWithPeers) {
  if (!std::filesystem::exists(kVillin + "vil.pdb") || !std::filesystem::exists(kVillin + "vil.gro"))
    GTEST_SKIP() << "villin data not found under " << kVillin;
  auto strict = PdbReader{kVillin + "vil.pdb"}.read_system();
  ASSERT_TRUE(strict.ok()) << err(strict);
  check_villin(*strict, kFull, 1e-4f);
  // The permissive path must not change atom names or residue numbers on a file that strict
  // reading accepts.
  auto lax = PdbReader{kVillin + "vil.pdb"}.read_system_permissive();
  ASSERT_TRUE(lax.ok());
  EXPECT_EQ(lax->atoms.name_id, strict->atoms.name_id);
  EXPECT_EQ(lax->atoms.resid, strict->atoms.resid);
  auto g = GroReader{kVillin + "vil.gro"}.read_system();
  ASSERT_TRUE(g.ok()) << err(g);
  check_villin(*g, kFull, 1e-4f);
  // Elements inferred from GRO names (no element column) match the element
  // column GROMACS wrote into the PDB, atom for atom.
  for (size_t i = 0; i < g->n_atoms(); ++i)
    ASSERT_EQ(g->str(g->atoms.element_id[i]), strict->str(strict->atoms.element_id[i])) << "atom " << i;
  // Same structure, nm vs Angstrom with 3 decimals each.
  for (size_t i = 0; i < g->n_atoms(); ++i)
    for (int k = 0; k < 3; ++k) ASSERT_NEAR((*g->positions0)[i][k], (*strict->positions0)[i][k], 0.0051f);
  // Selection sizes as MDAnalysis's select_atoms gives them on vil.gro.
  const std::pair<const char*, size_t> sels[] = {
      {"protein and name CA", 36}, {"backbone", 143}, {"resid 41-50", 156}, {"resname SOL and name OW", 3027}};
  // Each expression must parse, and the returned index set must have the listed size.
  for (const auto& [expr, n] : sels) {
    auto sel = g->select(expr);
    ASSERT_TRUE(sel.ok()) << expr;
    EXPECT_EQ(sel->size(), n) << expr;
  }
}

TEST(TopologyReaders, PdbColumnsToSystem) {
  // These lines have no element columns, so elements come from atom names. The third line's name
  // 1234 yields no element.
  const std::string text =
      "ATOM      1  CA  ALA a   1       1.000   2.000   3.000  1.00  0.00\n"
      "ATOM      2  XX  LIG     2       4.000   5.000   6.000  1.00  0.00\n"
      "HETATM    3 1234 LIG     2       0.000   0.000   0.000  1.00  0.00\n";
  auto s = PdbReader{write_temp("cols.pdb", text)}.read_system();
  ASSERT_TRUE(s.ok()) << err(s);
  EXPECT_EQ(s->str(s->atoms.chain_id[0]), "A");  // chain a interned upper-cased
  EXPECT_EQ(s->str(s->atoms.chain_id[1]), "");   // blank chain
  EXPECT_EQ(s->str(s->atoms.element_id[0]), "C");
  EXPECT_EQ(s->str(s->atoms.element_id[1]), "X");  // XX is no element of the table: first letter
  EXPECT_EQ(s->atoms.mass[1], 0.0f);
  EXPECT_EQ(s->str(s->atoms.element_id[2]), "");  // no element found: empty text, mass 0
  EXPECT_EQ(s->atoms.mass[2], 0.0f);
  // Columns 4.000, 5.000, 6.000 arrive unscaled with a fourth component of 1.
  EXPECT_EQ((*s->positions0)[1], (zodi_core::system::Position4{4, 5, 6, 1}));
  // Reading twice gives equal, independent systems.
  PdbReader r{write_temp("cols2.pdb", text)};
  // read_system can be called twice on one reader. The second call must produce the same names,
  // the same interner strings in the same order, and the same positions.
  auto a = r.read_system(), b = r.read_system();
  EXPECT_EQ(a->atoms.name_id, b->atoms.name_id);
  EXPECT_EQ(a->interner.strings(), b->interner.strings());
  EXPECT_EQ(*a->positions0, *b->positions0);
}

TEST(TopologyReaders, StrictPermissiveModelsAndErrors) {
  // The serial columns are blank. Strict reading rejects the line, while the permissive reader and
  // the PDBQT reader both accept it.
  const std::string blank_serial = "ATOM         N   ALA A   5       1.000   2.000   3.000\n";
  const std::string p = write_temp("blank.pdb", blank_serial);
  EXPECT_EQ(err(PdbReader{p}.read_system()), "parse error: missing serial field");
  auto lax = PdbReader{p}.read_system_permissive();
  ASSERT_TRUE(lax.ok()) << err(lax);
  EXPECT_EQ(lax->atoms.resid[0], 5);
  EXPECT_EQ(PdbqtReader{p}.read_system()->n_atoms(), 1u);

  const std::string models =
      "MODEL        1\nATOM      1  N   ALA A   1       1.000   2.000   3.000\nENDMDL\n"
      "MODEL        2\nATOM      1  N   ALA A   1       1.000   2.000   3.000\n"
      "ATOM      2  CA  ALA A   1       1.000   2.000   3.000\nENDMDL\n";
  // Model 1 holds one atom and model 2 holds two; both readers return only the first model's
  // single atom.
  EXPECT_EQ(PdbReader{write_temp("models.pdb", models)}.read_system()->n_atoms(), 1u);
  EXPECT_EQ(PdbqtReader{write_temp("models.pdbqt", models)}.read_system()->n_atoms(), 1u);
  EXPECT_EQ(err(PdbqtReader{write_temp("empty.pdbqt", "")}.read_system()), "parse error: no atoms found in PDB");

  // A missing file is an Io error carrying the operating system's message; the GRO reader gives
  // the same kind.
  auto missing = PdbReader{"/nonexistent/model.pdb"}.read_system();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ZodiErrorKind::Io);
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(GroReader{"/nonexistent/model.gro"}.read_system().error().kind(), ZodiErrorKind::Io);
}

TEST(TopologyReaders, GroToSystem) {
  // Title, atom count, one atom line, box line. 0.1 nm becomes 1.0 Å, and the name OW gives
  // element O with mass 15.999.
  auto g = GroReader{write_temp("one.gro", "t\n1\n1 SOL OW 0.1 0.2 0.3\n1 1 1\n")}.read_system();
  ASSERT_TRUE(g.ok()) << err(g);
  const auto& row = (*g->positions0)[0];
  EXPECT_FLOAT_EQ(row[0], 1.0f);
  EXPECT_FLOAT_EQ(row[1], 2.0f);
  EXPECT_FLOAT_EQ(row[2], 3.0f);
  EXPECT_EQ(row[3], 1.0f);
  EXPECT_EQ(g->str(g->atoms.chain_id[0]), "");
  EXPECT_EQ(g->str(g->atoms.element_id[0]), "O");
  EXPECT_FLOAT_EQ(g->atoms.mass[0], 15.999f);
  EXPECT_EQ(err(GroReader{write_temp("nobox.gro", "t\n1\n1 SOL OW 0.1 0.2 0.3\n")}.read_system()),
            "parse error: GRO missing box line");
  // A box line needs 3 or 9 values; four is refused.
  EXPECT_EQ(err(GroReader{write_temp("box4.gro", "t\n1\n1 SOL OW 0.1 0.2 0.3\n1 1 1 1\n")}.read_system()),
            "parse error: GRO box line must contain 3 or 9 values");
  // A declared count of 4e12 atoms with one atom line present ends in the "atom line too short"
  // parse error.
  EXPECT_EQ(err(GroReader{write_temp("huge.gro", "t\n4000000000000\n1 SOL OW 0.1 0.2 0.3\n1 1 1\n")}.read_system()),
            "parse error: GRO atom line too short");
}
