#pragma once
// AMBER files: the parameter-topology record (prmtop) with its reader,
// charge readers and minimal writer, and coordinate files (inpcrd / rst7).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-structure/src/io/molecule.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_structure::io::amber {

// An AMBER parameter-topology file in memory. Charges are in elementary
// charges; atom indices of the term lists are 0-based; everything else keeps
// the file's units and numbering.
struct AmberTopology {
  std::vector<std::string> atom_names;
  std::vector<std::string> residue_labels;
  std::vector<uint64_t> residue_pointers;
  std::vector<int32_t> atomic_numbers;
  std::vector<float> masses;
  std::vector<float> charges;
  std::vector<uint64_t> atom_type_indices;
  std::vector<std::string> amber_atom_types;
  std::vector<float> radii;
  std::vector<float> screen;
  std::vector<std::pair<uint64_t, uint64_t>> bonds;
  std::vector<uint64_t> bond_type_indices;
  std::vector<float> bond_force_constants;
  std::vector<float> bond_equil_values;
  std::vector<std::array<uint64_t, 3>> angles;
  std::vector<uint64_t> angle_type_indices;
  std::vector<float> angle_force_constants;
  std::vector<float> angle_equil_values;
  std::vector<std::array<uint64_t, 4>> dihedrals;
  std::vector<uint64_t> dihedral_type_indices;
  std::vector<float> dihedral_force_constants;
  std::vector<float> dihedral_periodicities;
  std::vector<float> dihedral_phases;
  std::vector<float> scee_scale_factors;
  std::vector<float> scnb_scale_factors;
  std::vector<float> solty;
  std::vector<std::array<uint64_t, 4>> impropers;
  std::vector<uint64_t> improper_type_indices;
  std::vector<std::vector<uint64_t>> excluded_atoms;
  std::vector<uint64_t> nonbonded_parm_index;
  std::vector<float> lennard_jones_acoef;
  std::vector<float> lennard_jones_bcoef;
  std::vector<float> lennard_jones_14_acoef;
  std::vector<float> lennard_jones_14_bcoef;
  std::vector<float> hbond_acoef;
  std::vector<float> hbond_bcoef;
  std::vector<float> hbcut;
  std::vector<std::string> tree_chain_classification;
  std::vector<uint64_t> join_array;
  std::vector<uint64_t> irotat;
  std::vector<uint64_t> solvent_pointers;
  std::vector<uint64_t> atoms_per_molecule;
  std::vector<float> box_dimensions;
  std::optional<std::string> radius_set;
  uint64_t ipol = 0;
  // Per proper dihedral: its 1-4 pair is not computed (a negative third atom
  // in the file, as for the extra terms of a multi-term dihedral). Empty or
  // shorter than `dihedrals` means false for the rest.
  std::vector<bool> dihedral_skip_14;
  // When false the writer takes the term lists as final: an empty angle,
  // dihedral or improper list is written empty instead of being derived from
  // the bonds (a topology whose force field has no term of that kind).
  bool derive_missing_terms = true;
};

// Each atom's bonded partners, sorted, without repeats; a bond adds each end
// that is below `atom_count` to the other's list.
std::vector<std::vector<uint64_t>> bonded_neighbours(const std::vector<std::pair<uint64_t, uint64_t>>& bonds,
                                                    size_t atom_count);

// Per proper dihedral, whether its 1-4 pair is left out: a 1-4 pair is
// computed once, so later dihedrals over the same end atoms (the extra terms
// of a multi-term dihedral) and dihedrals whose ends are bonded or share a
// neighbour (small rings) are marked. `neighbours` lists each atom's bonded
// partners, sorted.
std::vector<bool> dihedral_skip_14_flags(const std::vector<std::array<uint64_t, 4>>& dihedrals,
                                         const std::vector<std::vector<uint64_t>>& neighbours);

// Reads a prmtop; per-atom columns shorter than `atom_count` are padded.
SResult<AmberTopology> parse_prmtop(const std::string& path, uint64_t atom_count);
SResult<AmberTopology> read_prmtop_topology(const std::string& path);
SResult<std::vector<float>> read_prmtop_atom_charges(const std::string& path);
SResult<float> read_prmtop_total_charge(const std::string& path);

// Writes the record, completing what it lacks (terms and exclusions from the
// bonds, default types and parameter tables, the POINTERS counts).
SStatus write_minimal_prmtop(const std::string& path, const AmberTopology& topology);
SStatus write_int_section(TextWriter& file, std::string_view name, const std::vector<uint64_t>& values);
SStatus write_isize_section(TextWriter& file, std::string_view name, const std::vector<int64_t>& values);
SStatus write_float_section(TextWriter& file, std::string_view name, const std::vector<float>& values);
SStatus write_label_section(TextWriter& file, std::string_view name, const std::vector<std::string>& values);
std::vector<uint64_t> type_indices_or_default(const std::vector<uint64_t>& values, uint64_t count);

// Coordinate files.
SResult<MoleculeData> read_amber_inpcrd(const std::string& path, const std::optional<std::string>& topology);
SStatus write_amber_inpcrd(const PackOutput& output, const std::string& path, float scale);

}  // namespace vorn_structure::io::amber
