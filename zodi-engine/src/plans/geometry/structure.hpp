#pragma once
// Small per-frame structure plans: the nearest atom of one selection for
// each atom of another (AtomMapPlan), signed chirality volumes of groups of
// four centres (CheckChiralityPlan), whether all selected coordinates are
// finite (CheckStructurePlan), and the coordinates of a selection (StripPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/neighbors/nearest_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::structure {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct AtomMapGpuState {
  zodi_gpu::cuda::GpuSelection sel_a;
  zodi_gpu::cuda::GpuSelection sel_b;
};

// Frames x |sel_a|: the system index (as a float) of the nearest sel_b atom,
// the first in sel_b order on ties; -1.0 when sel_b is empty. The nearest
// atoms are searched on a grid; the result is that of measuring every pair.
class AtomMapPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> results;
  std::size_t n_frames = 0;
  std::optional<AtomMapGpuState> gpu;
  bool pbc = false;
  zodi_core::neighbors::NearestSearch nearest;  // CPU path, kept between frames

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// The first to fourth centre of one chirality group.
using ChiralityGroup = std::array<Selection, 4>;

struct ChiralityGpuState {
  zodi_gpu::cuda::GpuGroups groups;  // four per chirality group, in order
  zodi_gpu::cuda::DeviceArray<float> masses;
  std::size_t n_groups = 0;
};

// Frames x groups: ((Q2 - Q1) x (Q3 - Q1)) . (Q4 - Q1) of the group centres.
class CheckChiralityPlan final : public executor::Plan {
 public:
  std::vector<ChiralityGroup> groups;
  std::vector<float> results;
  std::size_t n_frames = 0;
  std::optional<ChiralityGpuState> gpu;
  bool mass_weighted = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// One value per frame: 1.0 when every selected x, y, z is finite, else 0.0.
class CheckStructurePlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Frames x selected atoms x 3: the coordinates of the selection only.
class StripPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::structure
