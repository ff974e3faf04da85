/*
 * Evaluates the packing penalty that the gencan optimiser uses, over the current atom records.
 * evaluate_state is a single evaluation. It builds molecule info for an optional active structure
 * or molecule, derives the active atom list and calls compute_penalty. PackPenalty keeps spans
 * over the inputs and fixes its settings once, for repeated evaluations. Its evaluate computes the
 * penalty and, when given a gradient vector, turns the per-atom gradients into a gradient over x.
 * Both paths clear the buffer's cache first, because the buffer may hold molecule lists built from
 * earlier records.
 */
#include "vorn-pack/src/state.hpp"

namespace vorn_pack::gencan {

PResult<PenaltyValue> evaluate_state(const config::PackConfig& config,
                                     std::span<const vorn_structure::model::AtomRecord> atoms,
                                     std::span<const Vec3> positions,
                                     std::span<const atom_params::AtomParams> atom_params,
                                     std::span<const std::size_t> mol_structure,
                                     std::span<const TemplateAtoms> templates,
                                     const std::optional<zodi_core::pbc::PbcBox>& pbc, bool short_tol,
                                     bool include_overlap, std::optional<std::size_t> active_spec,
                                     std::optional<std::size_t> active_mol, ObjectiveBuffer& buffer) {
  auto mols = build_mol_info(config.structures, atoms, mol_structure, templates, active_spec, active_mol);
  // A failure from build_mol_info is passed on unchanged.
  if (!mols) return Err(std::move(mols.error()));
  const std::vector<MolInfo>& molecules = *mols;
  // When no active list is returned, no span is passed on and compute_penalty gets an empty
  // optional.
  const std::optional<std::vector<std::size_t>> active = active_atom_list(atoms, molecules);
  const float max_radius = max_radius_of(atom_params);
  const float fbins = config.fbins.value_or(kDefaultFbins);
  // One zeroed gradient entry per atom, so this evaluation starts from zero.
  buffer.grad_pos.assign(atoms.size(), Vec3{0.0f, 0.0f, 0.0f});
  // The records are new on every evaluation and may reuse the storage of the
  // last ones with other flags: the per-atom molecule lists must be rebuilt.
  buffer.invalidate_cache();
  std::optional<std::span<const std::size_t>> active_span;
  if (active) active_span = std::span<const std::size_t>(*active);
  return gencan_objective::compute_penalty(atoms, positions, atom_params, fbins, max_radius, molecules, active_span,
                                           pbc, short_tol, include_overlap, buffer, true);
}

// Only spans are stored, so the records, positions, params and molecules must outlive the object;
// without a caller buffer, its own buffer is used.
PackPenalty::PackPenalty(const config::PackConfig& config, std::span<const vorn_structure::model::AtomRecord> atoms,
                         std::span<const Vec3> positions, std::span<const atom_params::AtomParams> atom_params,
                         std::span<const MolInfo> molecules, const std::optional<zodi_core::pbc::PbcBox>& pbc,
                         bool include_overlap, float overlap_scale, ObjectiveBuffer* buffer)
    : atoms_(atoms),
      positions_(positions),
      params_(atom_params),
      molecules_(molecules),
      pbc_(pbc),
      active_(active_atom_list(atoms, molecules)),
      fbins_(config.fbins.value_or(kDefaultFbins)),
      max_radius_(max_radius_of(atom_params)),
      short_tol_(config.use_short_tol),
      include_overlap_(include_overlap),
      overlap_scale_(overlap_scale),
      buffer_(buffer ? buffer : &own_buffer_) {
  // The records are new for this call and may reuse the storage of earlier
  // ones with other flags: the per-atom molecule lists must be rebuilt.
  buffer_->invalidate_cache();
}

PenaltyValue PackPenalty::evaluate(std::span<const float> x, std::vector<float>* gradient) {
  std::optional<std::span<const std::size_t>> active;
  if (active_) active = std::span<const std::size_t>(*active_);
  // grad_pos is reset only when a gradient is wanted; otherwise compute_penalty is told not to
  // produce one.
  if (gradient) buffer_->grad_pos.assign(atoms_.size(), Vec3{0.0f, 0.0f, 0.0f});
  const PenaltyValue v =
      gencan_objective::compute_penalty(atoms_, positions_, params_, fbins_, max_radius_, molecules_, active, pbc_,
                                        short_tol_, include_overlap_, *buffer_, gradient != nullptr, overlap_scale_);
  // x is read only here, where the per-atom gradients are gathered through the molecule list into
  // the gradient over the optimiser's variables.
  if (gradient) gencan_objective::compute_gradient_from_grad_pos_into(buffer_->grad_pos, x, molecules_, *gradient);
  return v;
}

}  // namespace vorn_pack::gencan
