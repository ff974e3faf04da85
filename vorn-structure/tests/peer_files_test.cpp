// Reading files written by GROMACS, MDAnalysis and ParmEd. The expected
// values were read from the same files with ParmEd and MDAnalysis.
#include <gtest/gtest.h>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

namespace {

struct Expect {
  const char* file;
  const char* format;
  size_t n_atoms;
  const char* first_name;
  const char* first_res;
  int32_t first_resid;
  const char* last_name;
  const char* last_res;
  int32_t last_resid;
  std::array<float, 3> first_pos;
  std::array<float, 3> last_pos;
  float first_charge;
  size_t n_bonds;
};

// Protein files: atoms 596, N of MET 1 at (41.13, 24.34, 14.65), OC2 of PHE 36 at (46.15, 30.44, 22.95).
const Expect kFiles[] = {
    {"vil_protein.mol2", "", 596, "N", "MET", 1, "OC2", "PHE", 36, {41.13f, 24.34f, 14.65f}, {46.15f, 30.44f, 22.95f}, 0.1592f, 602},
    {"vil_protein.pqr", "", 596, "N", "MET", 1, "OC2", "PHE", 36, {41.13f, 24.34f, 14.65f}, {46.15f, 30.44f, 22.95f}, 0.1592f, 0},
    {"vil_protein.cif", "", 596, "N", "MET", 1, "OC2", "PHE", 36, {41.13f, 24.34f, 14.65f}, {46.15f, 30.44f, 22.95f}, 0.0f, 0},
    {"vil_protein.crd", "", 596, "N", "MET", 1, "OC2", "PHE", 36, {41.13f, 24.34f, 14.65f}, {46.15f, 30.44f, 22.95f}, 0.0f, 0},
    // The whole system: 9,697 atoms, first N of MET 41, last CL of residue 3123 at (6.01, 39.91, 8.33).
    {"vil.pdb", "", 9697, "N", "MET", 41, "CL", "CL", 3123, {41.13f, 24.34f, 14.65f}, {6.01f, 39.91f, 8.33f}, 0.0f, 0},
    {"vil.gro", "", 9697, "N", "MET", 41, "CL", "CL", 3123, {41.13f, 24.34f, 14.65f}, {6.01f, 39.91f, 8.33f}, 0.0f, 0},
};

}  // namespace

TEST(PeerFiles, ReadLikePeers) {
  for (const Expect& e : kFiles) {
    SCOPED_TRACE(e.file);
    const std::string path = villin(e.file);
    if (!have(path)) GTEST_SKIP() << "peer data not present: " << path;
    auto r = io::read_molecule(path, std::nullopt, false, false, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->atoms.size(), e.n_atoms);
    const AtomRecord& a = r->atoms.front();
    const AtomRecord& b = r->atoms.back();
    EXPECT_EQ(a.name, e.first_name);
    EXPECT_EQ(a.resname, e.first_res);
    EXPECT_EQ(a.resid, e.first_resid);
    EXPECT_EQ(b.name, e.last_name);
    EXPECT_EQ(b.resname, e.last_res);
    EXPECT_EQ(b.resid, e.last_resid);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(a.position[k], e.first_pos[k], 2e-5f);
      EXPECT_NEAR(b.position[k], e.last_pos[k], 2e-5f);
    }
    EXPECT_NEAR(a.charge, e.first_charge, 1e-6f);
    EXPECT_EQ(r->bonds.size(), e.n_bonds);
  }
}

TEST(PeerFiles, GromacsCellsAndFrames) {
  const std::string pdb = villin("vil.pdb"), gro = villin("vil.gro"), g96 = villin("vil_frames.g96");
  if (!have(pdb) || !have(gro) || !have(g96)) GTEST_SKIP() << "peer data not present";
  // CRYST1 52.054 52.054 52.054 60 60 90 and the GRO box 5.20542 5.20542 3.68079 0 0 0 0 2.60271 2.60271.
  auto p = io::read_molecule(pdb, std::nullopt, false, false, std::nullopt);
  auto g = io::read_molecule(gro, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(p.ok() && g.ok());
  ASSERT_TRUE(p->box_matrix && g->box_matrix);
  const float expect[3][3] = {{52.0542f, 0, 0}, {0, 52.0542f, 0}, {26.0271f, 26.0271f, 36.8079f}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR((*g->box_matrix)[i][j], expect[i][j], 1e-4f);
      EXPECT_NEAR((*p->box_matrix)[i][j], expect[i][j], 2e-3f);
    }
  // Five POSITIONRED blocks are appended into one structure.
  auto f = io::read_molecule(g96, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->atoms.size(), 5u * 9697u);
  EXPECT_EQ(f->atoms[0].name, "X1");
  EXPECT_NEAR(f->atoms[0].position[0], 39.38f, 1e-4f);
}

TEST(PeerFiles, AmberTopologyAndCoordinates) {
  const std::string top = villin("vil_protein.prmtop"), crd = villin("vil_protein.rst7");
  if (!have(top) || !have(crd)) GTEST_SKIP() << "peer data not present";
  auto t = io::amber::read_prmtop_topology(top);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // ParmEd: 596 atoms, 36 residues, 602 bonds, 1091 angles, 2467 torsions
  // (proper and improper), 31 bond, 68 angle and 465 torsion types.
  EXPECT_EQ(t->atom_names.size(), 596u);
  EXPECT_EQ(t->residue_labels.size(), 36u);
  EXPECT_EQ(t->bonds.size(), 602u);
  EXPECT_EQ(t->angles.size(), 1091u);
  EXPECT_EQ(t->dihedrals.size() + t->impropers.size(), 2467u);
  EXPECT_EQ(t->bond_force_constants.size(), 31u);
  EXPECT_EQ(t->angle_force_constants.size(), 68u);
  EXPECT_EQ(t->dihedral_force_constants.size(), 465u);
  EXPECT_EQ(t->amber_atom_types[0], "N3");
  EXPECT_NEAR(t->charges[0], 0.1592f, 1e-6f);
  EXPECT_FLOAT_EQ(t->masses[0], 14.01f);
  EXPECT_EQ(t->atomic_numbers[0], 7);
  auto total = io::amber::read_prmtop_total_charge(top);
  ASSERT_TRUE(total.ok());
  EXPECT_NEAR(*total, 2.0f, 1e-4f);
  // The restart carries its time after the count; it is not a coordinate.
  auto m = io::read_molecule(crd, std::nullopt, false, false, top);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  ASSERT_EQ(m->atoms.size(), 596u);
  EXPECT_FLOAT_EQ(m->atoms[0].position[0], 41.13f);
  EXPECT_FLOAT_EQ(m->atoms.back().position[2], 22.95f);
  EXPECT_EQ(m->atoms[0].element, "N");
  EXPECT_EQ(m->atoms.back().resname, "PHE");
  EXPECT_EQ(m->atoms.back().resid, 36);
  EXPECT_EQ(m->bonds.size(), 602u);
}

namespace {
std::string data(const std::string& name) { return std::string(VORN_SOURCE_DIR) + "/tests/data/" + name; }
SResult<io::MoleculeData> read(const std::string& path) {
  return io::read_molecule(path, std::nullopt, false, false, std::nullopt);
}
}  // namespace

TEST(PeerFiles, Mol2ElementsAndMolecules) {
  // ParmEd wrote the SYBYL and GAFF typed molecules (element of every atom
  // given to it) and the file of three molecules (ETH, HOH, MIX), each with
  // bonds numbered from 1; MDAnalysis reads the SYBYL elements as below and
  // the first molecule's 9 atoms and 8 bonds as its first frame.
  struct Case {
    const char* file;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"mol2_sybyl_types.mol2", {"N", "C", "O", "S", "C", "N", "Cl", "Na", "H", "Br"}},
      {"mol2_gaff_types.mol2", {"C", "H", "O", "H", "C", "N", "N", "Cl", "Br", "O", "S", "P", "F", "H"}},
      {"mol2_three_molecules.mol2", {"C", "C", "O", "H", "H", "H", "H", "H", "H"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = read(data(c.file));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    std::vector<std::string> got;
    for (const AtomRecord& a : m->atoms) got.push_back(a.element);
    EXPECT_EQ(got, c.elements);
  }
  auto m = read(data("mol2_three_molecules.mol2"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->atoms.back().name, "HO");
  EXPECT_EQ(m->atoms.back().resname, "ETH");
  EXPECT_EQ(m->bonds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {1, 6}, {1, 7}, {2, 8}}));
}

TEST(PeerFiles, XyzFramesAndTinkerCell) {
  // MDAnalysis wrote three frames of 9 atoms and reads frame 0 as below;
  // it reads the Tinker file's first line after the header as the cell
  // 38.860761 A cubic and gives residue 1 to every atom.
  auto x = read(data("xyz_three_frames.xyz"));
  ASSERT_TRUE(x.ok()) << x.error().to_string();
  ASSERT_EQ(x->atoms.size(), 9u);
  EXPECT_NEAR(x->atoms.back().position[0], 4.8083f, 1e-5f);
  EXPECT_EQ(x->atoms.back().element, "H");
  auto t = read(data("txyz_box.txyz"));
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_EQ(t->atoms.size(), 6u);
  EXPECT_EQ(t->atoms.front().name, "O");
  EXPECT_NEAR(t->atoms.back().position[2], 1.7575f, 1e-6f);
  ASSERT_TRUE(t->box_matrix.has_value());
  EXPECT_NEAR((*t->box_matrix)[1][1], 38.860761f, 1e-4f);
  EXPECT_EQ((*t->box_matrix)[0][1], 0.0f);
  for (const auto* mol : {&*x, &*t})
    for (const AtomRecord& a : mol->atoms) EXPECT_EQ(a.resid, 1);
}

TEST(PeerFiles, MmcifNonPolymerNumbersAndPqrInsertionCodes) {
  // gemmi wrote the mmCIF: label_seq_id 1, 2 for ALA and GLY, "." for SO4
  // and the waters, whose auth_seq_id are 201, 301 and 302.
  auto c = read(data("cif_waters_ligand.cif"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  std::vector<int32_t> resid;
  for (const AtomRecord& a : c->atoms) resid.push_back(a.resid);
  EXPECT_EQ(resid, (std::vector<int32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 201, 201, 301, 302}));
  // MDAnalysis: residues 36, 36, 36A, 36A, 36B, 37.
  auto p = read(data("pqr_insertion_codes.pqr"));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  std::vector<std::pair<int32_t, char32_t>> res;
  for (const AtomRecord& a : p->atoms) res.emplace_back(a.resid, a.extras->insertion_code.value_or(U' '));
  EXPECT_EQ(res, (std::vector<std::pair<int32_t, char32_t>>{{36, U' '}, {36, U' '}, {36, U'A'}, {36, U'A'}, {36, U'B'}, {37, U' '}}));
  EXPECT_NEAR(p->atoms[2].charge, -0.4157f, 1e-6f);
  EXPECT_NEAR(p->atoms[3].extras->radius.value_or(0.0f), 1.908f, 1e-6f);
}

TEST(PeerFiles, PdbAndGroStructures) {
  // CHARMM residue names run into column 21; an all-zero CRYST1 and the
  // 1 A placeholder are no cell; a record without space group is one
  // (MDAnalysis: POPC POPE TIP3 ALA; no cell; 30 40 50 90 90 60).
  const std::string atoms =
      "ATOM      1  N   POPC    1       1.000   2.000   3.000  1.00  0.00      MEMB N\n"
      "ATOM      2  OH2 TIP3W   3       7.000   8.000   9.000  1.00  0.00      WAT  O\n"
      "ATOM      3  CA  ALA A   4      10.000  11.000  12.000  1.00  0.00           C\n";
  const struct {
    const char* cryst1;
    bool cell;
  } cases[] = {{"CRYST1    0.000    0.000    0.000   0.00   0.00   0.00 P 1           1\n", false},
               {"CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n", false},
               {"CRYST1   30.000   40.000   50.000  90.00  90.00  60.0\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cryst1);
    for (const char* ext : {"pdb", "pqr"}) {
      const std::string text = std::string(ext) == "pdb" ? std::string(c.cryst1) + atoms
                                                         : std::string(c.cryst1) + "ATOM 1 N ALA 1 0 0 0 0 1\n";
      auto m = read(write_text(std::string("cryst1.") + ext, text));
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      EXPECT_EQ(m->box_matrix.has_value(), c.cell);
      if (c.cell) EXPECT_NEAR((*m->box_matrix)[1][0], 20.0f, 1e-4f);  // 40 cos 60
    }
  }
  auto m = read(write_text("lipids.pdb", atoms));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->atoms[0].resname, "POPC");
  EXPECT_EQ(m->atoms[1].resname, "TIP3");
  EXPECT_EQ(m->atoms[1].chain, U'W');
  EXPECT_EQ(m->atoms[2].resname, "ALA");
  // GRO velocities that fill their columns (MDAnalysis and gmx editconf
  // read the positions below); the error of an empty file is shown once.
  auto g = read(data("gro_fullwidth_velocities.gro"));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  ASSERT_EQ(g->atoms.size(), 6u);
  EXPECT_NEAR(g->atoms[3].position[0], 105.0f, 1e-4f);
  EXPECT_EQ(g->atoms[3].resname, "TIP3");
  auto e = read(write_text("empty.gro", "t\n0\n 1 1 1\n"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "parse error: no atoms found in GRO");
}
