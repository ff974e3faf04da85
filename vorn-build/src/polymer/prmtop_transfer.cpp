/*
 * Builds an AMBER topology for the built polymer by borrowing per-atom parameters from the
 * training topology. The source's residue pointers are split into atom ranges. Each built residue
 * is matched to a source residue by template name, and each built atom takes the first unused
 * source atom with the same trimmed name. The bonded terms are rebuilt from the built bonds by
 * rebuild_transferred_term_assignments, and the source's parameter tables are copied whole.
 * write_polymer_prmtop_from_source reads the source, transfers it and writes the result through a
 * staging file.
 */
#include "vorn-build/src/polymer/prmtop_transfer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>

#include "support/src/text.hpp"
#include "vorn-build/src/polymer/term_assignment.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::Err;
using vorn_structure::io::amber::AmberTopology;

// Residue label plus its half-open atom range [start, end).
struct SourceResidue {
  std::string label;
  std::size_t start = 0, end = 0;  // atom range of the source
};

template <class T>
T at_or(const std::vector<T>& v, std::size_t i, T fallback) {
  return i < v.size() ? v[i] : fallback;
}

}  // namespace

vorn_pack::PResult<AmberTopology> transfer_polymer_topology(const PolymerBuiltArtifact& built,
                                                            const AmberTopology& source) {
  // Residue templates of the source.
  const std::size_t n_source = source.atom_names.size();
  std::vector<SourceResidue> residues;
  const auto& ptr = source.residue_pointers;
  for (std::size_t r = 0; r < ptr.size(); ++r) {
    // The pointers are 1-based first-atom indices: {1, 4, 9} over 12 atoms give [0,3), [3,8) and
    // [8,12), and the last residue runs to the atom count.
    const std::size_t start = ptr[r] == 0 ? 0 : ptr[r] - 1;
    const std::size_t end = r + 1 < ptr.size() ? (ptr[r + 1] == 0 ? 0 : ptr[r + 1] - 1) : n_source;
    if (start > end || end > n_source)
      return Err(PackError::InvalidConfig("source prmtop residue pointers do not split its " +
                                          std::to_string(n_source) + " atoms into consecutive residues"));
    // A residue without a label is called "MOL".
    residues.push_back({r < source.residue_labels.size() ? source.residue_labels[r] : std::string("MOL"), start, end});
  }
  if (residues.empty()) return Err(PackError::InvalidConfig("source prmtop does not contain any residue templates"));
  if (built.template_sequence_resnames.size() != built.applied_residue_resnames.size())
    return Err(PackError::InvalidConfig("built polymer residue metadata is inconsistent"));
  const std::size_t R = built.template_sequence_resnames.size();
  std::map<std::string, std::size_t> index;
  // When labels repeat, the last source residue with that label wins.
  for (std::size_t r = 0; r < residues.size(); ++r) index[residues[r].label] = r;

  // Built atoms per residue, in built order.
  const auto& atoms = built.structure.atoms;
  std::vector<std::vector<std::size_t>> members(R);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // resid is 1-based; zero or negative values count as residue 0, and a resid beyond R is
    // dropped, which the count check below then reports.
    const auto r = static_cast<std::size_t>(std::max(atoms[i].resid, 1) - 1);
    if (r < R) members[r].push_back(i);
  }

  // Every built atom takes the template atom of its trimmed name (the k-th
  // atom of a repeated name the k-th such template atom), so the topology
  // follows the built atom order whatever order the template lists.
  AmberTopology out;
  std::vector<std::size_t> taken_for;  // built atom of each taken atom
  for (std::size_t k = 0; k < R; ++k) {
    std::size_t tr;
    // An unmatched name falls back by position: the first built residue uses the first source
    // residue, the last uses the last, and the others use the middle one (index 2 of 5).
    if (auto it = index.find(built.template_sequence_resnames[k]); it != index.end()) tr = it->second;
    else if (k == 0) tr = 0;
    else if (k == R - 1) tr = residues.size() - 1;
    else tr = residues.size() / 2;
    const SourceResidue& t = residues[tr];
    // Each pointer is the 1-based index of the residue's first taken atom.
    out.residue_pointers.push_back(taken_for.size() + 1);
    out.residue_labels.push_back(built.applied_residue_resnames[k]);
    // The used flags keep two built atoms of one name from taking the same source atom.
    std::vector<bool> used(t.end - t.start, false);
    for (const std::size_t i : members[k]) {
      const std::string_view want = vorn_support::trim(atoms[i].name);
      for (std::size_t s = t.start; s < t.end; ++s) {
        if (used[s - t.start] || vorn_support::trim(source.atom_names[s]) != want) continue;
        used[s - t.start] = true;
        out.atom_names.push_back(source.atom_names[s]);
        out.atomic_numbers.push_back(at_or(source.atomic_numbers, s, 0));
        out.masses.push_back(at_or(source.masses, s, 12.0f));
        out.charges.push_back(at_or(source.charges, s, 0.0f));
        out.atom_type_indices.push_back(at_or<std::uint64_t>(source.atom_type_indices, s, s + 1));
        out.amber_atom_types.push_back(at_or<std::string>(source.amber_atom_types, s, "X"));
        out.radii.push_back(at_or(source.radii, s, 1.5f));
        out.screen.push_back(at_or(source.screen, s, 0.8f));
        taken_for.push_back(i);
        break;
      }
    }
  }
  // A built atom with no unused same-name source atom is skipped silently in the loop above, so
  // this count catches it.
  if (taken_for.size() != atoms.size())
    return Err(PackError::InvalidConfig("source topology transfer produced " + std::to_string(taken_for.size()) +
                                        " atoms but built polymer has " + std::to_string(atoms.size()) + " atoms"));
  // Atoms are taken residue by residue, so the topology order matches the built order only when
  // built atoms are grouped by resid ascending. Without that, the built bond indices below would
  // point at the wrong topology atoms.
  for (std::size_t j = 0; j < taken_for.size(); ++j)
    if (taken_for[j] != j)
      return Err(PackError::InvalidConfig("built polymer atoms are not grouped by residue in residue order (atom " +
                                          std::to_string(taken_for[j] + 1) + ")"));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds(built.structure.bonds.begin(),
                                                             built.structure.bonds.end());
  TransferredTermAssignments terms =
      VORN_TRY(rebuild_transferred_term_assignments(source, out.atom_names, out.amber_atom_types, bonds));
  out.bonds = std::move(terms.bonds);
  out.bond_type_indices = std::move(terms.bond_type_indices);
  out.angles = std::move(terms.angles);
  out.angle_type_indices = std::move(terms.angle_type_indices);
  out.dihedrals = std::move(terms.dihedrals);
  out.dihedral_type_indices = std::move(terms.dihedral_type_indices);
  out.impropers = std::move(terms.impropers);
  out.improper_type_indices = std::move(terms.improper_type_indices);

  // The type tables are copied unchanged alongside the rebuilt term lists.
  out.bond_force_constants = source.bond_force_constants;
  out.bond_equil_values = source.bond_equil_values;
  out.angle_force_constants = source.angle_force_constants;
  out.angle_equil_values = source.angle_equil_values;
  out.dihedral_force_constants = source.dihedral_force_constants;
  out.dihedral_periodicities = source.dihedral_periodicities;
  out.dihedral_phases = source.dihedral_phases;
  out.scee_scale_factors = source.scee_scale_factors;
  out.scnb_scale_factors = source.scnb_scale_factors;
  out.solty = source.solty;
  out.nonbonded_parm_index = source.nonbonded_parm_index;
  out.lennard_jones_acoef = source.lennard_jones_acoef;
  out.lennard_jones_bcoef = source.lennard_jones_bcoef;
  out.lennard_jones_14_acoef = source.lennard_jones_14_acoef;
  out.lennard_jones_14_bcoef = source.lennard_jones_14_bcoef;
  out.hbond_acoef = source.hbond_acoef;
  out.hbond_bcoef = source.hbond_bcoef;
  out.hbcut = source.hbcut;
  out.radius_set = source.radius_set;
  out.ipol = source.ipol;
  const std::size_t n = out.atom_names.size();
  // The per-atom tree, join and rotation fields get constant defaults, one per taken atom.
  out.tree_chain_classification.assign(n, "M");
  out.join_array.assign(n, 0);
  out.irotat.assign(n, 0);
  // The source's box, solvent pointers and molecule sizes describe the
  // training system, not the polymer: none is carried over.

  // 1-4 pairs once per atom pair; the terms found are the complete set.
  out.dihedral_skip_14 = vorn_structure::io::amber::dihedral_skip_14_flags(
      out.dihedrals, vorn_structure::io::amber::bonded_neighbours(out.bonds, n));
  out.derive_missing_terms = false;
  return out;
}

vorn_pack::PStatus write_polymer_prmtop_from_source(const PolymerBuiltArtifact& built,
                                                    const std::string& source_topology_path,
                                                    const std::string& output_path) {
  auto source = vorn_structure::io::amber::read_prmtop_topology(source_topology_path);
  if (!source.ok()) return Err(PackError::from(source.error()));
  const AmberTopology topology = VORN_TRY(transfer_polymer_topology(built, source.value()));
  // Written beside the target and renamed over it, so a failed write never
  // leaves a partial topology at the output path.
  const std::string staging = output_path + ".partial-" + std::to_string(::getpid());
  if (auto w = vorn_structure::io::amber::write_minimal_prmtop(staging, topology); !w.ok()) {
    // The partial staging file is removed so a failed write leaves nothing behind.
    std::remove(staging.c_str());
    return Err(PackError::from(w.error()));
  }
  if (std::rename(staging.c_str(), output_path.c_str()) != 0) {
    // The OS error is captured before remove(), which could otherwise overwrite it.
    const auto e = zodi_core::IoError::last_os_error();
    std::remove(staging.c_str());
    return Err(PackError::Io(e));
  }
  return {};
}

}  // namespace vorn_build::polymer
