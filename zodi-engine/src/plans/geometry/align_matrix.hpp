/*
 * Declares two plans that each emit 12 floats per frame: a 3x3 rotation row by row, then a
 * translation. RotationMatrixPlan owns an AlignPlan, forwards init and process_chunk to it, and
 * trims each row to the rotation in finalize. AlignPrincipalAxisPlan computes the transform itself
 * from the selection's inertia tensor.
 */
#pragma once
// One rigid transform per frame: the fit's rotation (RotationMatrixPlan) and
// the principal-axis alignment of the selection (AlignPrincipalAxisPlan).
#include <cstddef>
#include <optional>
#include <vector>

#include "zodi-engine/src/plans/geometry/align.hpp"

namespace zodi_engine::plans::geometry::align_matrix {

using align::AlignPlan;
using align::PrincipalAxesGpuState;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class RotationMatrixPlan final : public executor::Plan {
 public:
  // Fit settings (selection, reference, mass, norotate) are set on this member, since the wrapper
  // adds none of its own.
  AlignPlan align;

  ZStatus init(const System& system, const Device& device) override { return align.init(system, device); }
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return align.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

// `gpu` is filled by init only when the device has a CUDA context, and `mass` chooses
// mass-weighted over unweighted centres and tensors.
class AlignPrincipalAxisPlan final : public executor::Plan {
 public:
  Selection selection;
  bool mass = false;
  std::vector<float> results;  // 12 per frame: R row by row, then t
  std::size_t n_frames = 0;
  std::optional<PrincipalAxesGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

}  // namespace zodi_engine::plans::geometry::align_matrix
