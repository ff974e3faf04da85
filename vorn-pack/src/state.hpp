#pragma once
// The packer's use of the penalty: the state evaluation of the current
// positions and the optimiser call that moves the selected molecules.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/gencan.hpp"
#include "vorn-pack/src/gencan_objective.hpp"
#include "vorn-pack/src/mol_info.hpp"
#include "vorn-pack/src/streaming.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::gencan {

using gencan_objective::ObjectiveBuffer;
using Vec3 = std::array<float, 3>;

// The penalty of the current positions (nothing moves) with the selection of
// build_mol_info; returns its errors unchanged.
PResult<PenaltyValue> evaluate_state(const config::PackConfig& config,
                                     std::span<const vorn_structure::model::AtomRecord> atoms,
                                     std::span<const Vec3> positions,
                                     std::span<const atom_params::AtomParams> atom_params,
                                     std::span<const std::size_t> mol_structure,
                                     std::span<const TemplateAtoms> templates,
                                     const std::optional<zodi_core::pbc::PbcBox>& pbc, bool short_tol,
                                     bool include_overlap, std::optional<std::size_t> active_spec,
                                     std::optional<std::size_t> active_mol, ObjectiveBuffer& buffer);

// The penalty over the molecule records of one optimiser call, evaluated at
// the positions the caller has set. Its work storage is the caller's
// `buffer` when given (the one the caller's own evaluations use, so that a
// packing holds one), else its own.
class PackPenalty {
 public:
  PackPenalty(const config::PackConfig& config, std::span<const vorn_structure::model::AtomRecord> atoms,
              std::span<const Vec3> positions, std::span<const atom_params::AtomParams> atom_params,
              std::span<const MolInfo> molecules, const std::optional<zodi_core::pbc::PbcBox>& pbc,
              bool include_overlap, float overlap_scale = 1.0f, ObjectiveBuffer* buffer = nullptr);
  PackPenalty(const PackPenalty&) = delete;
  PackPenalty& operator=(const PackPenalty&) = delete;
  // Penalty at the current positions; with a gradient vector, also d f / d x
  // for the variables x the positions were placed from.
  PenaltyValue evaluate(std::span<const float> x, std::vector<float>* gradient);

 private:
  std::span<const vorn_structure::model::AtomRecord> atoms_;
  std::span<const Vec3> positions_;
  std::span<const atom_params::AtomParams> params_;
  std::span<const MolInfo> molecules_;
  std::optional<zodi_core::pbc::PbcBox> pbc_;
  std::optional<std::vector<std::size_t>> active_;
  float fbins_;
  float max_radius_;
  bool short_tol_;
  bool include_overlap_;
  float overlap_scale_;
  ObjectiveBuffer own_buffer_;
  ObjectiveBuffer* buffer_;  // own_buffer_ or the caller's
};

// The optimiser's view of the packing penalty: moving to x writes the free
// molecules' poses and atom positions.
template <class Pose>
class PackObjective final : public Objective {
 public:
  PackObjective(PackPenalty& penalty, std::span<Pose> poses, std::span<const MolInfo> molecules,
                std::span<vorn_structure::model::AtomRecord> atoms, std::span<Vec3> positions)
      : penalty_(penalty), poses_(poses), molecules_(molecules), atoms_(atoms), positions_(positions) {}

  // Only the positions follow every move; the atom records (large, and read
  // by no evaluation) are brought up to date once, by sync_atoms.
  void move_to(std::span<const float> x) override {
    x_.assign(x.begin(), x.end());
    gencan_objective::update_positions<Pose>(x, poses_, molecules_, {}, positions_);
  }
  // Copies the positions of the free molecules' atoms into the atom records.
  void sync_atoms() const {
    for (const MolInfo& m : molecules_) {
      if (!m.free) continue;
      for (const std::size_t a : m.atoms) atoms_[a].position = positions_[a];
    }
  }
  PenaltyValue evaluate(std::vector<float>* gradient) override { return penalty_.evaluate(x_, gradient); }

 private:
  PackPenalty& penalty_;
  std::span<Pose> poses_;
  std::span<const MolInfo> molecules_;
  std::span<vorn_structure::model::AtomRecord> atoms_;
  std::span<Vec3> positions_;
  std::vector<float> x_;
};

// Moves the selected molecules (centre and Euler angles, inside their
// bounds) to lower the packing penalty; the atoms, positions and poses end
// at the last accepted point and the penalty there is returned. `Pose` is
// any record with `centre` and `euler`, three floats each, one per molecule.
// `buffer`, when given, is the work storage of the penalty (see PackPenalty).
template <class Pose>
PResult<PenaltyValue> optimize_gencan(const config::PackConfig& config,
                                      std::span<vorn_structure::model::AtomRecord> atoms, std::span<Vec3> positions,
                                      std::span<const atom_params::AtomParams> atom_params, std::span<Pose> poses,
                                      std::span<const std::size_t> mol_structure,
                                      std::span<const TemplateAtoms> templates,
                                      const std::optional<zodi_core::pbc::PbcBox>& pbc, bool include_overlap,
                                      std::optional<std::size_t> active_spec, std::optional<std::size_t> active_mol,
                                      streaming::StreamEmitter emitter, float overlap_scale = 1.0f,
                                      ObjectiveBuffer* buffer = nullptr) {
  if (poses.empty()) return PenaltyValue{};
  auto mols = build_mol_info(config.structures, atoms, mol_structure, templates, active_spec, active_mol);
  if (!mols) return Err(std::move(mols.error()));
  const std::vector<MolInfo>& molecules = *mols;
  std::vector<float> x = gencan_objective::pack_variables<Pose>(std::span<const Pose>(poses), molecules);
  const gencan_objective::Bounds bounds =
      gencan_objective::build_bounds<Pose>(molecules, std::span<const Pose>(poses), pbc);
  // A start outside the bounds (a restart pose, a centre past the periodic
  // box) is moved onto them first: the optimiser works inside its box.
  for (std::size_t i = 0; i < x.size() && i < bounds.lower.size(); ++i)
    x[i] = std::fmin(std::fmax(x[i], bounds.lower[i]), bounds.upper[i]);
  PackPenalty penalty(config, atoms, positions, atom_params, molecules, pbc, include_overlap, overlap_scale, buffer);
  PackObjective<Pose> objective(penalty, poses, molecules, atoms, positions);
  const CallLabel label{active_spec, active_mol, include_overlap};
  auto outcome = minimize(objective, x, bounds, GencanSettings::from_config(config), label, emitter);
  objective.sync_atoms();
  if (!outcome) return Err(std::move(outcome.error()));
  return outcome->value;
}

}  // namespace vorn_pack::gencan
