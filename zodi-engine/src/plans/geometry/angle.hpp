#pragma once
// Angles and dihedrals between group centres (AnglePlan, DihedralPlan) and
// per-atom distances to a fixed point (DistanceToPointPlan) or to each
// atom's own reference position (DistanceToReferencePlan). With `pbc` on,
// the angle and dihedral plans make each group whole in the frame's cell
// before they centre it (on the device too, from host-made centres) and
// take the vectors between centres at their nearest image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::angle {

using distance::Pbc;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

struct AngleGpuState {
  zodi_gpu::cuda::GpuGroups groups;  // sel_a, sel_b, sel_c
  zodi_gpu::cuda::DeviceArray<float> masses;
};

class AnglePlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  Selection sel_c;
  std::vector<float> results;  // one angle per frame
  std::optional<AngleGpuState> gpu;
  bool mass_weighted = false;
  Pbc pbc = Pbc::None;
  bool degrees = true;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

struct DihedralGpuState {
  zodi_gpu::cuda::GpuGroups groups;  // sel_a .. sel_d
  zodi_gpu::cuda::DeviceArray<float> masses;
};

class DihedralPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  Selection sel_c;
  Selection sel_d;
  std::vector<float> results;  // one dihedral per frame
  std::optional<DihedralGpuState> gpu;
  bool mass_weighted = false;
  Pbc pbc = Pbc::None;
  bool degrees = true;
  bool range360 = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

struct DistancePointGpuState {
  zodi_gpu::cuda::GpuSelection selection;
};

class DistanceToPointPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // per frame, one per selected atom
  std::array<double, 3> point{0.0, 0.0, 0.0};
  std::size_t n_frames = 0;
  std::optional<DistancePointGpuState> gpu;
  Pbc pbc = Pbc::None;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

struct DistanceRefGpuState {
  zodi_gpu::cuda::GpuSelection selection;
  zodi_gpu::cuda::GpuReference reference;
};

class DistanceToReferencePlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // per frame, one per selected atom
  std::optional<std::vector<Pos4>> reference_coords;  // one per selected atom
  std::size_t n_frames = 0;
  std::optional<DistanceRefGpuState> gpu;
  bool reference_is_frame0 = false;
  Pbc pbc = Pbc::None;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  ZStatus upload_reference(const Device& device);
};

}  // namespace zodi_engine::plans::geometry::angle
