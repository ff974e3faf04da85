// Writes the villin protein through every writer into $VORN_EXPORT_DIR, for
// the peer read-back checks of tests/python/test_structure_peers.py.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

TEST(Export, VillinThroughEveryWriter) {
  const char* dir = std::getenv("VORN_EXPORT_DIR");
  if (!dir) GTEST_SKIP() << "VORN_EXPORT_DIR not set (run by the Python peer checks)";
  const std::string mol2 = villin("vil_protein.mol2"), top = villin("vil_protein.prmtop");
  if (!have(mol2) || !have(top)) GTEST_SKIP() << "peer data not present";
  auto m = io::read_molecule(mol2, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  PackOutput out;
  out.atoms = m->atoms;
  out.bonds = m->bonds;
  out.box_lengths = {60.0f, 61.0f, 62.0f};
  for (const char* name : {"out.pdb", "out.cif", "out.gro", "out.g96", "out.pqr", "out.xyz", "out.mol2", "out.lmp",
                           "out.crd", "out.rst7"}) {
    auto w = io::write_output(out, OutputSpec{std::string(dir) + "/" + name, "", std::nullopt}, true, true, false, 0.0f);
    ASSERT_TRUE(w.ok()) << name << ": " << w.error().to_string();
  }
  auto t = io::amber::read_prmtop_topology(top);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_TRUE(io::amber::write_minimal_prmtop(std::string(dir) + "/copy.prmtop", *t).ok());
  // A minimal record: names, elements, charges, residues and bonds only.
  io::amber::AmberTopology minimal;
  minimal.atom_names = t->atom_names;
  minimal.atomic_numbers = t->atomic_numbers;
  minimal.charges = t->charges;
  minimal.masses = t->masses;
  minimal.residue_labels = t->residue_labels;
  minimal.residue_pointers = t->residue_pointers;
  minimal.bonds = t->bonds;
  ASSERT_TRUE(io::amber::write_minimal_prmtop(std::string(dir) + "/minimal.prmtop", minimal).ok());
}
