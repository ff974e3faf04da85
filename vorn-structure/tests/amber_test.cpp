// AMBER topology reading, charges, the minimal writer and coordinate files.
#include <gtest/gtest.h>

#include <cmath>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::io::amber;
using namespace vorn_structure::testing;

namespace {
// Builds one prmtop section: a "%FLAG" line, a "%FORMAT(...)" line and the data, each ending with
// a line feed.
std::string flag(const char* name, const char* format, const char* data) {
  return std::string("%FLAG ") + name + "\n%FORMAT(" + format + ")\n" + data + "\n";
}
}  // namespace

// With only a zero POINTERS section, the parser fills in defaults. Asking for 0 atoms gives no
// names, a single residue "MOL" starting at 1, and no radius set.
TEST(Prmtop, EmptyFileCompletesDefaults) {
  const std::string p = write_text("empty.prmtop", "%VERSION x\n" + flag("POINTERS", "10I8", "0"));
  auto t0 = parse_prmtop(p, 0);
  ASSERT_TRUE(t0.ok());
  EXPECT_TRUE(t0->atom_names.empty());
  EXPECT_EQ(t0->residue_labels, std::vector<std::string>{"MOL"});
  EXPECT_EQ(t0->residue_pointers, std::vector<uint64_t>{1});
  EXPECT_FALSE(t0->radius_set.has_value());
  // Asking for 3 atoms gives three "X" atoms with type indices 1 to 3, masses of 12, a screen of
  // 0.8 and one exclusion list per atom.
  auto t3 = parse_prmtop(p, 3);
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(t3->atom_names, (std::vector<std::string>{"X", "X", "X"}));
  EXPECT_EQ(t3->atom_type_indices, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t3->masses, (std::vector<float>{12.0f, 12.0f, 12.0f}));
  EXPECT_EQ(t3->screen[2], 0.8f);
  EXPECT_EQ(t3->excluded_atoms.size(), 3u);
}

TEST(Prmtop, SectionsTermsAndChecks) {
  const std::string text =
      flag("POINTERS", "10I8", "0") + flag("ATOM_NAME", "20a4", "N   CA  HD21HD22") + flag("CHARGE", "5E16.8", "18.2223 1.0D0 -18.2223 0 0") +
      flag("BONDS_INC_HYDROGEN", "10I8", "0 3 1 3 3 2 9 3") +
      flag("DIHEDRALS_WITHOUT_HYDROGEN", "10I8", "0 3 -6 9 4 0 3 6 -9 2 0 3 6 9 2 0 3 6 9") +
      flag("NONBONDED_PARM_INDEX", "10I8", "1 -1 2") + flag("IPOL", "1I8", "0\n1") +
      flag("RADIUS_SET", "1a80", "modified   Bondi    radii") + flag("NUMBER_EXCLUDED_ATOMS", "10I8", "2 1 1") +
      flag("EXCLUDED_ATOMS_LIST", "10I8", "2 3 0");
  auto t = parse_prmtop(write_text("terms.prmtop", text), 0);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->atom_names, (std::vector<std::string>{"N", "CA", "HD21", "HD22"}));
  EXPECT_EQ(t->amber_atom_types[2], "HD21");
  ASSERT_EQ(t->charges.size(), 4u);  // the D-exponent value is skipped
  // The file value 18.2223 reads back as 1.0, and -18.2223 as -1.0.
  EXPECT_EQ(t->charges[0], 1.0f);
  EXPECT_EQ(t->charges[1], -1.0f);
  // Bond atom indices are stored times three: the triple "0 3 1" reads as atoms 0 and 1 with bond
  // type 1.
  EXPECT_EQ(t->bonds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 3}}));
  EXPECT_EQ(t->bond_type_indices, (std::vector<uint64_t>{1, 1}));
  // A negative fourth atom marks an improper; a negative third atom alone a
  // proper dihedral whose 1-4 pair is skipped.
  EXPECT_EQ(t->impropers.size(), 1u);
  EXPECT_EQ(t->improper_type_indices, std::vector<uint64_t>{2});
  ASSERT_EQ(t->dihedrals.size(), 3u);
  EXPECT_EQ(t->dihedral_type_indices, (std::vector<uint64_t>{4, 2, 1}));
  EXPECT_EQ(t->dihedral_skip_14, (std::vector<bool>{true, false, false}));
  // The negative entry in "1 -1 2" is dropped, leaving {1, 2}.
  EXPECT_EQ(t->nonbonded_parm_index, (std::vector<uint64_t>{1, 2}));
  // Of the values 0 and 1 in the IPOL data, the result is 1.
  EXPECT_EQ(t->ipol, 1u);
  // Runs of spaces in the radius set name collapse to single spaces.
  EXPECT_EQ(t->radius_set, "modified Bondi radii");
  // Counts "2 1 1" split the list "2 3 0": atom 0 gets {2, 3} and atom 1 gets {0}. Atom 2 gets
  // nothing because the list is used up.
  EXPECT_EQ(t->excluded_atoms[0], (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(t->excluded_atoms[1], std::vector<uint64_t>{0});
  EXPECT_TRUE(t->excluded_atoms[2].empty());

  const std::string bad = flag("POINTERS", "10I8", "4 0 0") + flag("ATOM_NAME", "20a4", "A   B   C") +
                          flag("RESIDUE_LABEL", "20a4", "X Y");
  // The trailing empty POINTERS section does not replace the earlier counts, so NATOM stays 4 and
  // the three names fail the check.
  auto e = parse_prmtop(write_text("bad.prmtop", bad + flag("POINTERS", "10I8", "")), 0);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "parse error: amber prmtop NATOM length mismatch: got 3, expected 4");
  auto c = read_prmtop_total_charge(write_text("nocharge.prmtop", flag("POINTERS", "10I8", "0")));
  ASSERT_TRUE(c.ok());
  // Without a CHARGE section, the total charge comes back with its sign bit set.
  EXPECT_TRUE(std::signbit(*c));
  // Without its counts a file is not a prmtop (ParmEd refuses it too).
  for (const std::string& text : {std::string(), flag("ATOM_NAME", "20a4", "N   CA"), flag("POINTERS", "10I8", "")}) {
    auto none = parse_prmtop(write_text("nopointers.prmtop", text), 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "parse error: amber prmtop missing POINTERS section");
  }
}

TEST(Prmtop, MinimalWriterSingleAtom) {
  AmberTopology t;
  t.atom_names = {"CA"};
  t.atomic_numbers = {6};
  t.charges = {0.5f};
  t.residue_labels = {"ALA"};
  t.residue_pointers = {1};
  const std::string p = temp_path("one.prmtop");
  ASSERT_TRUE(write_minimal_prmtop(p, t).ok());
  const std::string s = read_all(p);
  // POINTERS is written as fixed 8-wide integers, ten to a line, followed by each atom name padded
  // to 4 characters.
  EXPECT_TRUE(s.starts_with("%VERSION  VERSION_STAMP = V0001.000\n%FLAG POINTERS\n%FORMAT(10I8)\n"
                            "       1       1       0       0       0       0       0       0       0       0\n"
                            "       1       1       0       0       0       0       0       0       1       0\n"
                            "       0       0       0       0       0       0       0       0       1       0\n"
                            "       0\n%FLAG ATOM_NAME\n%FORMAT(20a4)\nCA  \n"));
  // The charge 0.5 is written times 18.2223 as 9.11114979E0, and it reads back as 0.5 further
  // down.
  EXPECT_NE(s.find("%FLAG CHARGE\n%FORMAT(5E16.8)\n    9.11114979E0\n"), std::string::npos);
  // The default screen of 0.8 appears as its float value in the E16.8 format.
  EXPECT_NE(s.find("%FLAG SCREEN\n%FORMAT(5E16.8)\n   8.00000012E-1\n"), std::string::npos);
  // The HBOND coefficient sections are written with no data lines.
  EXPECT_NE(s.find("%FLAG HBOND_ACOEF\n%FORMAT(5E16.8)\n%FLAG HBOND_BCOEF"), std::string::npos);
  EXPECT_NE(s.find("%FLAG TREE_CHAIN_CLASSIFICATION\n%FORMAT(20a4)\nM   \n"), std::string::npos);
  // No box section is written when the topology has no box.
  EXPECT_EQ(s.find("BOX_DIMENSIONS"), std::string::npos);
  // A lone atom lists the placeholder 0 as its exclusion.
  EXPECT_NE(s.find("%FLAG NUMBER_EXCLUDED_ATOMS\n%FORMAT(10I8)\n       1\n%FLAG EXCLUDED_ATOMS_LIST\n%FORMAT(10I8)\n       0\n"),
            std::string::npos);
  auto back = read_prmtop_topology(p);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->charges[0], 0.5f);

  AmberTopology none;
  auto e = write_minimal_prmtop(p, none);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "invalid structure data: prmtop writer requires at least one atom");
  EXPECT_EQ(read_all(p), s);  // a failed validation leaves the file alone
}

TEST(Prmtop, WriterDerivesTermsAndExclusions) {
  // Butane-like chain 0-1-2-3 with a hydrogen on atom 0 and a branch 4 on atom 1.
  AmberTopology t;
  t.atom_names = {"H1", "C1", "C2", "C3", "C4"};
  t.atomic_numbers = {1, 6, 6, 6, 6};
  t.charges = {0, 0, 0, 0, 0};
  t.residue_labels = {"BUT"};
  t.residue_pointers = {1};
  t.bonds = {{0, 1}, {1, 2}, {2, 3}, {1, 4}};
  const std::string p = temp_path("chain.prmtop");
  ASSERT_TRUE(write_minimal_prmtop(p, t).ok());
  auto back = read_prmtop_topology(p);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->bonds.size(), 4u);
  EXPECT_EQ(back->angles.size(), 4u);     // 0-1-2, 0-1-4, 2-1-4, 1-2-3
  EXPECT_EQ(back->dihedrals.size(), 2u);  // 0-1-2-3, 4-1-2-3
  EXPECT_EQ(back->impropers.size(), 1u);  // centre 1 with neighbours 0, 2, 4
  // Each excluded pair once, from its lower atom: 1-2, 1-3 and 1-4 partners.
  EXPECT_EQ(back->excluded_atoms[0], (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(back->excluded_atoms[1], (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(back->excluded_atoms[2], (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(back->excluded_atoms[3], (std::vector<uint64_t>{5}));
  // The last atom has no higher partner, so it lists the placeholder 0, as a lone atom does.
  EXPECT_EQ(back->excluded_atoms[4], std::vector<uint64_t>{0});
  // The default equilibrium angle is in radians.
  ASSERT_EQ(back->angle_equil_values.size(), 1u);
  // All derived angles share one default type: 109.5 degrees, which is about 1.9111 radians.
  EXPECT_NEAR(back->angle_equil_values[0], 109.5 * M_PI / 180.0, 1e-6);
}

TEST(Prmtop, WriterKeepsGivenTermsAndTables) {
  // A topology cut from a larger one: its atoms use type 1 of two, its bonds
  // bond type 1 of two, and it has no improper, which must stay so.
  AmberTopology t;
  t.atom_names = {"C1", "C2", "C3", "C4"};
  t.atomic_numbers = {6, 6, 6, 6};
  t.charges = {0, 0, 0, 0};
  t.residue_labels = {"R"};
  t.residue_pointers = {1};
  // All four atoms use type 1, while the given tables describe two types.
  t.atom_type_indices = {1, 1, 1, 1};
  t.bonds = {{0, 1}, {1, 2}, {1, 3}};
  t.bond_type_indices = {1, 1, 1};
  t.bond_force_constants = {300.0f, 250.0f};
  t.bond_equil_values = {1.5f, 1.4f};
  t.nonbonded_parm_index = {1, 2, 2, 3};
  t.lennard_jones_acoef = {1.0f, 2.0f, 3.0f};
  t.lennard_jones_bcoef = {0.5f, 0.6f, 0.7f};
  t.derive_missing_terms = false;
  const std::string p = temp_path("kept.prmtop");
  ASSERT_TRUE(write_minimal_prmtop(p, t).ok());
  auto back = read_prmtop_topology(p);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->bond_force_constants, (std::vector<float>{300.0f, 250.0f}));
  EXPECT_EQ(back->nonbonded_parm_index, (std::vector<uint64_t>{1, 2, 2, 3}));
  EXPECT_TRUE(back->angles.empty());
  EXPECT_TRUE(back->impropers.empty());
  // The four entries of `nonbonded_parm_index` form a 2 by 2 type table.
  EXPECT_EQ(back->solty.size(), 2u);  // one entry per atom type: NTYPES is 2
  // Derived as before when asked.
  t.derive_missing_terms = true;
  ASSERT_TRUE(write_minimal_prmtop(p, t).ok());
  // With derivation turned on, atom 1, bonded to 0, 2 and 3, becomes the centre of one improper.
  EXPECT_EQ(read_prmtop_topology(p)->impropers.size(), 1u);
}

TEST(Inpcrd, CountsAndErrors) {
  const struct { const char* text; const char* error; size_t atoms; } cases[] = {
      {"t\n2\n1 2 3 4 5 6\n", nullptr, 2},
      {"t\n2\n1 2 3 4 5 6 7 8 9 10 11 12\n", nullptr, 2},
      {"t\n1.5 2 3 4 5 6\n", nullptr, 2},
      {"t\n  2  10.0\n1 2 3 4 5 6\n", nullptr, 2},  // restart time after the count
      {"t\n1.5 2 3 4 5 6 7\n", "parse error: amber inpcrd coordinate count is not divisible by 3", 0},
      {"t\n3\n1 2 3 4 5 6\n", "parse error: amber inpcrd does not contain enough coordinates", 0},
      {"t\n0\n", "parse error: no atoms found in amber inpcrd", 0},
      {"t\n\n", "parse error: no atoms found in amber inpcrd", 0},
      {"t\n1\n1.0D+00 2 3\n", "parse error: invalid coordinate value: 1.0D+00", 0},
      {"t\n", "parse error: amber inpcrd missing atom count", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case writes its own file and reads it without a topology.
    auto r = read_amber_inpcrd(write_text("c" + std::to_string(i++) + ".rst7", c.text), std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->atoms.size(), c.atoms);
      // In every passing case, the second atom's z is the sixth value, 6.
      EXPECT_EQ(r->atoms[1].position[2], 6.0f);
    }
  }
}

TEST(Inpcrd, NamesFromTopology) {
  const std::string top = write_text("names.prmtop", flag("POINTERS", "10I8", "0") +
                                                         flag("ATOM_NAME", "20a4", "N   CA") +
                                                         flag("ATOMIC_NUMBER", "10I8", "7 0") +
                                                         flag("RESIDUE_LABEL", "20a4", "ALA GLY") +
                                                         flag("RESIDUE_POINTER", "10I8", "1 2") +
                                                         flag("BONDS_WITHOUT_HYDROGEN", "10I8", "0 3 1"));
  // The topology lists two names for three coordinate triples.
  auto r = read_amber_inpcrd(write_text("names.rst7", "t\n3\n1 2 3 4 5 6 7 8 9\n"), top);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->atoms[0].element, "N");
  // Atom CA has atomic number 0, yet its element still comes out as C.
  EXPECT_EQ(r->atoms[1].element, "C");
  EXPECT_EQ(r->atoms[1].resname, "GLY");
  EXPECT_EQ(r->atoms[1].resid, 2);
  // The atom beyond the listed names is named "X" and stays in the last residue.
  EXPECT_EQ(r->atoms[2].name, "X");
  EXPECT_EQ(r->atoms[2].resid, 2);
  // The stored triple "0 3 1" gives a bond between atoms 0 and 1.
  EXPECT_EQ(r->bonds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}
