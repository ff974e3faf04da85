/*
 * Builds the per-molecule records for one optimiser call. group_atoms_by_molecule sorts atom
 * indices into one list grouped by molecule. build_mol_info calls it first, then gives each
 * molecule a slice of that list plus template positions and constraint lists, which are built once
 * per structure and shared by all its copies. active_atom_list and max_radius_of derive the atoms
 * that take part and the largest radius.
 */
#include "vorn-pack/src/mol_info.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace vorn_pack::gencan {

namespace {

// Molecule index of an atom: max(mol_id, 1) - 1.
std::size_t molecule_of(const vorn_structure::model::AtomRecord& a) {
  // Any mol_id of 1 or less maps to molecule 0; mol_id 3 gives molecule 2.
  return static_cast<std::size_t>(std::max(a.mol_id, 1) - 1);
}

}  // namespace

MoleculeAtoms group_atoms_by_molecule(std::span<const vorn_structure::model::AtomRecord> atoms,
                                      std::size_t molecules) {
  MoleculeAtoms out;
  // Each atom is counted into slot m + 1, so start[0] stays 0; atoms whose molecule is not below
  // the count are dropped.
  out.start.assign(molecules + 1, 0);
  for (const auto& a : atoms) {
    const std::size_t m = molecule_of(a);
    if (m < molecules) ++out.start[m + 1];
  }
  // The prefix sum turns counts into offsets: counts 0,2,3 become 0,2,5.
  for (std::size_t i = 0; i < molecules; ++i) out.start[i + 1] += out.start[i];
  out.index.resize(out.start[molecules]);
  // fill holds each molecule's next free slot, and atoms are visited in ascending order, so each
  // molecule's slice comes out ascending.
  std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::size_t m = molecule_of(atoms[a]);
    if (m < molecules) out.index[fill[m]++] = a;
  }
  return out;
}

PResult<std::vector<MolInfo>> build_mol_info(std::span<const config::StructureSpec> structures,
                                             std::span<const vorn_structure::model::AtomRecord> atoms,
                                             std::span<const std::size_t> mol_structure,
                                             std::span<const TemplateAtoms> templates,
                                             std::optional<std::size_t> active_spec,
                                             std::optional<std::size_t> active_mol) {
  using zodi_core::constraints::ConstraintSpec;
  const std::size_t count = mol_structure.size();
  MoleculeAtoms grouped = group_atoms_by_molecule(atoms, count);
  const std::vector<std::size_t>& start = grouped.start;
  // The index list moves into one shared vector so each MolInfo refers to its own slice without a
  // copy; start stays in grouped for the rest of the call.
  auto members = std::make_shared<std::vector<std::size_t>>(std::move(grouped.index));

  // What the copies of one structure have in common, made on first use.
  struct Shared {
    std::shared_ptr<std::vector<std::array<float, 3>>> positions;
    std::shared_ptr<std::vector<ConstraintSpec>> constraints;
    std::shared_ptr<std::vector<std::pair<std::size_t, ConstraintSpec>>> atom_constraints;
  };
  std::vector<Shared> shared(templates.size());

  std::vector<MolInfo> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    MolInfo& info = out[i];
    const std::size_t s = mol_structure[i];
    // Checked before templates[s] is read; structures[s] is read later on the strength of this
    // same index.
    if (s >= templates.size()) return Err(PackError::PlacementFailed("missing template entry"));
    const TemplateAtoms tmpl = templates[s];
    const std::size_t size = start[i + 1] - start[i];
    // The slice length must equal the template length, because one positions vector per structure
    // serves every copy.
    if (size != tmpl.size()) return Err(PackError::PlacementFailed("molecule atom count does not match template"));
    info.atoms = SharedList<std::size_t>(members, start[i], size);
    Shared& common = shared[s];
    if (!common.positions) {
      common.positions = std::make_shared<std::vector<std::array<float, 3>>>();
      common.positions->reserve(tmpl.size());
      for (const auto& t : tmpl) common.positions->push_back(t.position);
    }
    info.template_ = SharedList<std::array<float, 3>>(common.positions, 0, size);

    // A filter that is not set passes every molecule.
    const bool spec_ok = !active_spec || *active_spec == s;
    const bool mol_ok = !active_mol || *active_mol == i;
    const config::StructureSpec& st = structures[s];
    // A fixed molecule keeps the pose its input gives: it owns no variables,
    // and outside single-molecule calls its atoms are obstacles to the others.
    info.fixed = st.fixed && !active_mol;
    // With active_mol set to 4, only molecule 4 can be free, and then no molecule is marked fixed.
    info.free = !st.fixed && (active_mol ? (*active_mol == i) : spec_ok);
    // Constraints, movability and rotation are set only for a selected molecule that is not fixed;
    // the constraint lists are copied once per structure.
    if (spec_ok && mol_ok && !st.fixed) {
      if (!common.constraints) {
        common.constraints = std::make_shared<std::vector<ConstraintSpec>>(st.constraints);
        common.atom_constraints = std::make_shared<std::vector<std::pair<std::size_t, ConstraintSpec>>>();
        // Atom indices are 1-based: 0 is skipped, and v - 1 is the atom's place in the template.
        for (const auto& ac : st.atom_constraints)
          for (const std::uint64_t v : ac.indices)
            if (v != 0) common.atom_constraints->emplace_back(static_cast<std::size_t>(v - 1), ac.constraint);
      }
      info.constraints = SharedList<ConstraintSpec>(common.constraints, 0, common.constraints->size());
      info.atom_constraints = SharedList<std::pair<std::size_t, ConstraintSpec>>(
          common.atom_constraints, 0, common.atom_constraints->size());
      info.movable = !st.fixed;
      info.rotate = st.rotate;
    }
    // Rotation bounds are copied for every molecule, whether it is selected or not.
    info.rot_bounds = st.rot_bounds;
  }
  return out;
}

std::optional<std::vector<std::size_t>> active_atom_list(std::span<const vorn_structure::model::AtomRecord> atoms,
                                                         std::span<const MolInfo> molecules) {
  bool any_in = false, any_out = false;
  // Each molecule is sorted as in (free or fixed) or out; a subset is worth building only when
  // both kinds occur.
  for (const MolInfo& m : molecules) ((m.free || m.fixed) ? any_in : any_out) = true;
  // When all molecules are in, all are out, or there are none, the result is nullopt, meaning
  // every atom counts.
  if (!(any_in && any_out)) return std::nullopt;
  std::vector<std::size_t> out;
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::size_t m = molecule_of(atoms[a]);
    if (m < molecules.size() && (molecules[m].free || molecules[m].fixed)) out.push_back(a);
  }
  return out;
}

float max_radius_of(std::span<const atom_params::AtomParams> params) {
  float m = 0.0f;
  // std::fmax returns the other argument when one is NaN, so NaN radii are skipped; starting from
  // 0 gives 0 for an empty list.
  for (const auto& p : params) m = std::fmax(m, p.radius);
  return m;
}

}  // namespace vorn_pack::gencan
