// Writes the villin protein through every writer into $VORN_EXPORT_DIR, for
// the peer read-back checks of tests/python/test_structure_peers.py.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "json/src/json.hpp"

#include <fstream>
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

// The test skips when run outside the Python checks or when the villin inputs are absent, so a
// plain test run does not fail on them.
TEST(Export, VillinThroughEveryWriter) {
  const char* dir = std::getenv("VORN_EXPORT_DIR");
  if (!dir) GTEST_SKIP() << "VORN_EXPORT_DIR not set (run by the Python peer checks)";
  const std::string mol2 = villin("vil_protein.mol2"), top = villin("vil_protein.prmtop");
  if (!have(mol2) || !have(top)) GTEST_SKIP() << "peer data not present";
  // The mol2 read supplies the atoms and bonds. The box lengths differ per axis, so a read-back
  // that swaps axes would not match.
  auto m = io::read_molecule(mol2, std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  PackOutput out;
  out.atoms = m->atoms;
  out.bonds = m->bonds;
  out.box_lengths = {60.0f, 61.0f, 62.0f};
  for (const char* name : {"out.pdb", "out.cif", "out.gro", "out.g96", "out.pqr", "out.xyz", "out.mol2", "out.lmp",
                           "out.crd", "out.rst7"}) {
    // The empty format lets each extension pick its writer. Box and CONECT output are on,
    // hexadecimal indices are off, and no fix is added to the box.
    auto w = io::write_output(out, OutputSpec{std::string(dir) + "/" + name, "", std::nullopt}, true, true, false, 0.0f);
    ASSERT_TRUE(w.ok()) << name << ": " << w.error().to_string();
  }
  auto t = io::amber::read_prmtop_topology(top);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The full topology as read is written back, so the peers can compare it with the source file.
  ASSERT_TRUE(io::amber::write_minimal_prmtop(std::string(dir) + "/copy.prmtop", *t).ok());
  // Every field as read, for comparison with ParmEd's raw sections.
  using vorn_json::Value;
  Value f = Value::object();
  // Turns a flat container into a JSON array, one Value per element.
  const auto list = [](const auto& v) {
    Value a = Value::array();
    for (const auto& x : v) a.as_array().push_back(Value(x));
    return a;
  };
  // Appends the members of each inner tuple in order, so angles and dihedrals come out as one flat
  // run of indices. The reader must know the tuple width to regroup them.
  const auto flat = [](const auto& v) {
    Value a = Value::array();
    for (const auto& t : v)
      for (const auto& x : t) a.as_array().push_back(Value(x));
    return a;
  };
  f["atom_names"] = list(t->atom_names);
  f["residue_labels"] = list(t->residue_labels);
  f["residue_pointers"] = list(t->residue_pointers);
  f["atomic_numbers"] = list(t->atomic_numbers);
  f["masses"] = list(t->masses);
  f["charges"] = list(t->charges);
  f["atom_type_indices"] = list(t->atom_type_indices);
  f["amber_atom_types"] = list(t->amber_atom_types);
  f["radii"] = list(t->radii);
  f["screen"] = list(t->screen);
  Value bonds = Value::array();
  // Bond pairs are flattened the same way, two indices per bond.
  for (const auto& [a, b] : t->bonds) {
    bonds.as_array().push_back(Value(a));
    bonds.as_array().push_back(Value(b));
  }
  f["bonds"] = bonds;
  f["bond_type_indices"] = list(t->bond_type_indices);
  f["bond_force_constants"] = list(t->bond_force_constants);
  f["bond_equil_values"] = list(t->bond_equil_values);
  f["angles"] = flat(t->angles);
  f["angle_type_indices"] = list(t->angle_type_indices);
  f["angle_force_constants"] = list(t->angle_force_constants);
  f["angle_equil_values"] = list(t->angle_equil_values);
  f["dihedrals"] = flat(t->dihedrals);
  f["dihedral_type_indices"] = list(t->dihedral_type_indices);
  f["dihedral_force_constants"] = list(t->dihedral_force_constants);
  f["dihedral_periodicities"] = list(t->dihedral_periodicities);
  f["dihedral_phases"] = list(t->dihedral_phases);
  f["scee_scale_factors"] = list(t->scee_scale_factors);
  f["scnb_scale_factors"] = list(t->scnb_scale_factors);
  f["solty"] = list(t->solty);
  f["impropers"] = flat(t->impropers);
  f["improper_type_indices"] = list(t->improper_type_indices);
  Value excl = Value::array();
  // Exclusions stay nested, one array per atom, because the lists differ in length.
  for (const auto& l : t->excluded_atoms) excl.as_array().push_back(list(l));
  f["excluded_atoms"] = excl;
  f["nonbonded_parm_index"] = list(t->nonbonded_parm_index);
  f["lennard_jones_acoef"] = list(t->lennard_jones_acoef);
  f["lennard_jones_bcoef"] = list(t->lennard_jones_bcoef);
  f["lennard_jones_14_acoef"] = list(t->lennard_jones_14_acoef);
  f["lennard_jones_14_bcoef"] = list(t->lennard_jones_14_bcoef);
  f["hbond_acoef"] = list(t->hbond_acoef);
  f["hbond_bcoef"] = list(t->hbond_bcoef);
  f["hbcut"] = list(t->hbcut);
  f["tree_chain_classification"] = list(t->tree_chain_classification);
  f["join_array"] = list(t->join_array);
  f["irotat"] = list(t->irotat);
  f["solvent_pointers"] = list(t->solvent_pointers);
  f["atoms_per_molecule"] = list(t->atoms_per_molecule);
  f["box_dimensions"] = list(t->box_dimensions);
  // An absent radius set is written as JSON null.
  f["radius_set"] = t->radius_set ? Value(*t->radius_set) : Value();
  f["ipol"] = Value(t->ipol);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(std::string(dir) + "/prmtop_fields.json") << vorn_json::to_compact(f);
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
