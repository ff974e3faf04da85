/*
 * StructureAverage holds double-precision sums and a frame count, which its methods fill chunk by
 * chunk. The three subclasses share that computation and differ only in the box, time and
 * selection hints they give the executor.
 */
#pragma once
// Averaged structures: the mean position of every selected atom over a run
// (MeanStructurePlan, MakeStructurePlan; AverageFramePlan reads whole
// frames).
#include <cstddef>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::trajectory {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// It is not final, so subclasses can replace the hints while keeping the accumulation.
class StructureAverage : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> sums;  // x, y, z per selected atom
  // This is the divisor in finalize. It grows by each chunk's n_frames on every route.
  std::size_t frames = 0;
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;
  // Set in init to whether the device is CPU.
  bool selected_input = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  // Averaging reads only coordinates, so neither box nor time is requested.
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

class MeanStructurePlan final : public StructureAverage {};
class MakeStructurePlan final : public StructureAverage {};

class AverageFramePlan final : public StructureAverage {
 public:
  // These request box and time, although the inherited averaging reads neither.
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  // This returns nullopt even on CPU, where the base would ask for the selection.
  std::optional<std::vector<uint32_t>> preferred_selection() const override { return std::nullopt; }
};

}  // namespace zodi_engine::plans::geometry::trajectory
