// Every writable format: write a small structure, read it back, compare.
#include <gtest/gtest.h>

#include <cmath>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

namespace {

// For each format, the atom fields the comparison insists on. Positions are always compared, each
// coordinate within tol.
struct Case {
  const char* format;
  const char* file;
  bool keeps_names;     // atom names survive
  bool keeps_residues;  // residue names and numbers survive
  bool keeps_chain;
  bool keeps_charge;
  bool keeps_bonds;
  float tol;  // coordinate rounding of the format
};

// pdb-strict is a separate writer format that is read back through the pdb reader. gro gets the
// loosest tolerance, 1e-2, and xyz and inpcrd have only their positions checked.
const Case kCases[] = {
    {"pdb", "rt.pdb", true, true, true, false, true, 1e-3f},
    {"pdb-strict", "rt_strict.pdb", true, true, true, false, true, 1e-3f},
    {"mmcif", "rt.cif", true, true, true, false, false, 1e-3f},
    {"gro", "rt.gro", true, true, false, false, false, 1e-2f},
    {"g96", "rt.g96", true, true, false, false, false, 1e-6f},
    {"pqr", "rt.pqr", true, true, true, true, false, 1e-3f},
    {"xyz", "rt.xyz", false, false, false, false, false, 1e-6f},
    {"mol2", "rt.mol2", true, true, false, true, true, 1e-4f},
    {"lammps", "rt.lmp", false, false, false, true, false, 1e-6f},
    {"crd", "rt.crd", true, true, false, true, false, 1e-6f},
    {"inpcrd", "rt.rst7", false, false, false, false, false, 1e-6f},
};

}  // namespace

TEST(RoundTrip, EveryWriterIsReadBack) {
  const PackOutput out = sample_output();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    OutputSpec spec{temp_path(c.file), c.format, std::nullopt};
    // Box sides and CONECT writing are both requested, and no format may need a fallback to write
    // the sample.
    auto w = io::write_output(out, spec, /*add_box_sides=*/true, /*write_conect=*/true, false, 0.0f);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    EXPECT_FALSE(w->fallback_applied);
    // No reader is named pdb-strict, so its file is read as pdb.
    const std::string read_fmt = std::string(c.format) == "pdb-strict" ? "pdb" : c.format;
    auto r = io::read_molecule(spec.path, read_fmt, false, false, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Atoms are matched by their place in the list, so writers must keep atom order.
    ASSERT_EQ(r->atoms.size(), out.atoms.size());
    for (size_t i = 0; i < out.atoms.size(); ++i) {
      const AtomRecord& a = out.atoms[i];
      const AtomRecord& b = r->atoms[i];
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.position[k], b.position[k], c.tol) << i;
      if (c.keeps_names) EXPECT_EQ(a.name, b.name);
      if (c.keeps_residues) {
        EXPECT_EQ(a.resname, b.resname);
        EXPECT_EQ(a.resid, b.resid);
      }
      if (c.keeps_chain) EXPECT_EQ(a.chain, b.chain);
      if (c.keeps_charge) EXPECT_NEAR(a.charge, b.charge, 1e-4f);
    }
    // Bonds are compared as a whole vector, so both their order and their 0-based pairs must
    // survive.
    if (c.keeps_bonds) EXPECT_EQ(r->bonds, out.bonds);
  }
}

TEST(RoundTrip, PdbKeepsTerAndCrystalCell) {
  PackOutput out = sample_output();
  // The third vector, (10, 10, 14.142136), has length 20, which makes a cell of 20, 20, 20 with
  // angles of 60, 60 and 90 degrees. With an empty format string, the .pdb extension is what
  // identifies the format.
  out.box_matrix = Box3{{{20.0f, 0.0f, 0.0f}, {0.0f, 20.0f, 0.0f}, {10.0f, 10.0f, 14.142136f}}};
  OutputSpec spec{temp_path("cell.pdb"), "", std::nullopt};
  ASSERT_TRUE(io::write_output(out, spec, true, false, false, 0.0f).ok());
  auto r = io::read_molecule(spec.path, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The sample's chain break after atom 2 survives, and the cell comes back through the text
  // within 2e-3 per matrix entry.
  EXPECT_EQ(r->ter_after, std::vector<uint64_t>{2});
  ASSERT_TRUE(r->box_matrix.has_value());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR((*r->box_matrix)[i][j], (*out.box_matrix)[i][j], 2e-3f) << i << j;
}

TEST(RoundTrip, PqrKeepsFourLetterResidueApartFromChain) {
  PackOutput out = sample_output();
  // A four-letter residue name next to a chain must read back with the name and the chain kept
  // apart.
  out.atoms[0].resname = "NALA";
  out.atoms[0].chain = U'C';
  OutputSpec spec{temp_path("four.pqr"), "", std::nullopt};
  ASSERT_TRUE(io::write_output(out, spec, false, false, false, 0.0f).ok());
  auto r = io::read_molecule(spec.path, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->atoms[0].resname, "NALA");
  EXPECT_EQ(r->atoms[0].chain, U'C');
}
