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
