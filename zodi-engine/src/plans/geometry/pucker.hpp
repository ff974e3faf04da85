#pragma once
// Ring puckering of one atom selection (PuckerPlan), and the two plans that
// turn a set of atoms about a dihedral axis: to a target dihedral
// (SetDihedralPlan) or by a fixed angle (RotateDihedralPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::pucker {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct PuckerGpuState {
  zodi_gpu::cuda::GpuSelection ring;  // the ring atoms, weights 1.0
};

// The ring atoms `idx` (not empty, each below n_atoms) uploaded for the
// distances from the ring centre.
ZResult<PuckerGpuState> upload_ring(const zodi_gpu::cuda::GpuContext& ctx, std::span<const uint32_t> idx,
                                    std::size_t n_atoms);

// The plain centre of the ring atoms `idx` in each frame of the chunk,
// formed on the host in double as the CPU paths form it: a handful of atoms,
// where a device pass would upload the chunk once more.
std::vector<zodi_gpu::cuda::Float4> ring_centres(const FrameChunk& chunk, std::span<const uint32_t> idx);

// Per frame, the largest distance of a ring atom from the ring centroid
// ("max_radius") or the RMS distance from the least-squares mean plane
// ("amplitude"); optionally the phase (degrees, [0, 360)) of the out-of-plane
// displacement around the ring, the ring order being ascending atom index.
class PuckerPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> values;
  std::vector<float> phases;
  std::optional<PuckerGpuState> gpu;
  bool amplitude = false;  // false: "max_radius"
  bool return_phase = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

struct SetDihedralGpuState {
  zodi_gpu::cuda::GpuGroups groups;              // the selections used, in field order
  zodi_gpu::cuda::DeviceArray<float> masses;     // per system atom: masses or 1.0
  zodi_gpu::cuda::DeviceArray<uint32_t> mask;    // per system atom: 1 when it moves
};

// Turns the atoms of `rotate_selection` about the axis from the centre of
// sel_b to the centre of sel_c so that the dihedral of the four centres
// becomes `target`; returns the coordinates of all atoms of every frame.
class SetDihedralPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  Selection sel_c;
  Selection sel_d;
  Selection rotate_selection;
  std::vector<float> coords;  // frame-major, atom, x, y, z
  double target = 0.0;
  std::optional<SetDihedralGpuState> gpu;
  bool mass_weighted = false;
  bool pbc = false;
  bool degrees = true;
  bool range360 = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Turns the atoms of `rotate_selection` by `angle` about the axis from the
// centre of sel_b to the centre of sel_c (sel_a and sel_d are not used).
class RotateDihedralPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  Selection sel_c;
  Selection sel_d;
  Selection rotate_selection;
  std::vector<float> coords;  // frame-major, atom, x, y, z
  double angle = 0.0;
  std::optional<SetDihedralGpuState> gpu;
  bool mass_weighted = false;
  bool degrees = true;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::pucker
