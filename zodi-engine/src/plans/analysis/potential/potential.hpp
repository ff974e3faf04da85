#pragma once
// PotentialPlan: mean charge density of a selection in slices along one
// axis, integrated twice by the trapezoid rule into the electric field and
// the electrostatic potential (1-D Poisson equation; volts for nm lengths
// and elementary charges). Slices span the orthorhombic box (box mode) or
// the selection's first-frame extent, optionally centred on the mass centre
// of a centre selection. CPU only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::potential {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// e / (eps0 * 1 nm) in volts.
inline constexpr double kFieldFactor = 18.095128179727826;

// Running trapezoid sums of v from index s, zero outside [s, len - e).
std::vector<double> integrate_profile(std::span<const double> v, std::size_t s, std::size_t e, double dx);

class PotentialPlan final : public executor::Plan {
 public:
  // Options.
  std::optional<std::size_t> n_slices;
  Selection selection;
  std::vector<double> charges;
  std::optional<Selection> center_selection;
  std::size_t axis = 2;
  double bin = 0.25;
  double length_scale = 1.0;
  std::size_t discard_start = 0;
  std::size_t discard_end = 0;
  bool correct = false;
  bool symmetrize = false;

  // Run state.
  std::vector<double> charge_sum;
  std::size_t slice_count = 0;
  double lower = 0.0;
  double upper = 0.0;
  uint64_t n_frames = 0;
  double extent_sum = 0.0;
  double area = 0.0;
  bool used_box = false;
  bool centered = false;
  bool bounds_fixed = false;

  PotentialPlan with_center_selection(Selection sel) && {
    center_selection = std::move(sel);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The centre of the centre selection along the axis in frame f.
  double center_coordinate(const FrameChunk& chunk, std::span<const float> masses, std::size_t frame,
                           double period) const;

 private:
  ZStatus fix_bounds(const FrameChunk& chunk, std::span<const float> masses, std::size_t f);
};

}  // namespace zodi_engine::plans::analysis::potential
