#pragma once
// Many dihedrals per frame, each given as four atom selections whose centres
// are its four points: their angles (MultiDihedralPlan, PermuteDihedralsPlan)
// or their root-mean-square deviation from reference angles (DihedralRmsPlan).
// With `pbc` each selection is made whole in the frame's orthorhombic cell
// before it is centred, and the bond vectors are taken at their nearest
// image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::geometry::dihedral {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// One dihedral: the selections of its first to fourth point.
using DihedralDef = std::array<Selection, 4>;
// The same dihedral as positions into a plan's atom list.
using DihedralDefLocal = std::array<std::vector<uint32_t>, 4>;

// The angle of every group in every frame: a frames x groups matrix. After
// init the plan reads only the union of its groups' atoms.
class MultiDihedralPlan : public executor::Plan {
 public:
  std::vector<DihedralDef> groups;
  std::vector<DihedralDefLocal> local;
  std::vector<uint32_t> atoms;   // every group atom once, in order of first appearance
  std::vector<float> masses;     // system mass of each atom-list entry
  std::vector<float> values;     // frame-major
  std::size_t n_frames = 0;
  bool use_selected = false;
  bool mass_weighted = false;
  bool pbc = false;
  bool degrees = true;
  bool range360 = false;

  MultiDihedralPlan(std::vector<DihedralDef> groups, bool mass_weighted, bool pbc, bool degrees, bool range360);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  bool requires_box() const override { return pbc; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

// The same measurement as a plan type of its own.
class PermuteDihedralsPlan final : public MultiDihedralPlan {
 public:
  using MultiDihedralPlan::MultiDihedralPlan;
};

// Per frame, sqrt(mean over groups of the squared wrapped deviation of the
// group's angle from its reference angle).
class DihedralRmsPlan final : public executor::Plan {
 public:
  std::vector<DihedralDef> groups;
  std::vector<float> values;
  std::optional<std::vector<float>> reference;  // one angle per group
  bool mass_weighted = false;
  bool pbc = false;
  bool degrees = true;
  bool range360 = false;
  bool reference_is_frame0 = false;

  DihedralRmsPlan(std::vector<DihedralDef> groups, bool reference_is_frame0, bool mass_weighted, bool pbc,
                  bool degrees, bool range360);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::dihedral
