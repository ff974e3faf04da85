#pragma once
// How close atoms come per frame, one value per frame: the minimum distance
// between two selections (MindistPlan), their symmetric Hausdorff distance
// (HausdorffPlan), the atom of a selection nearest a fixed point
// (ClosestAtomPlan) and the number of probe atoms within a cutoff of a
// target selection (SearchNeighborsPlan). The minimum distance and the
// neighbour count search pairs on a grid where that saves work, the
// Hausdorff distance searches the nearest atoms on one; results are those
// of measuring every pair.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/neighbors/nearest_search.hpp"
#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::neighbors {

using distance::Pbc;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The two selections on the device: sel_a (or target), then sel_b (or probe).
struct PairwiseGpuState {
  zodi_gpu::cuda::GpuSelection sel_a;
  zodi_gpu::cuda::GpuSelection sel_b;
};

// Smallest atom-to-atom distance between sel_a and sel_b per frame (0 when
// either is empty or the minimum is not finite).
class MindistPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> results;
  std::optional<PairwiseGpuState> gpu;
  Pbc pbc = Pbc::None;
  zodi_core::neighbors::PairSearch search;  // CPU path, kept between frames

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// max(h(A, B), h(B, A)) per frame, h(X, Y) the largest distance from an atom
// of X to its nearest atom of Y; imaging (when on) goes through the full
// cell, so triclinic cells are accepted.
class HausdorffPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> results;
  std::optional<PairwiseGpuState> gpu;
  Pbc pbc = Pbc::None;
  // CPU path, kept between frames: the nearest atoms of sel_b, then of sel_a
  zodi_core::neighbors::NearestSearch nearest;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// The system index (as a float) of the selected atom nearest `point` per
// frame; ties go to the lower index, -1 for an empty selection.
class ClosestAtomPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;
  std::array<double, 3> point{0.0, 0.0, 0.0};
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;
  Pbc pbc = Pbc::None;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Probe atoms whose nearest target atom is at most `cutoff` away, one count
// per frame (0 when either selection is empty; no cell is read then).
class SearchNeighborsPlan final : public executor::Plan {
 public:
  Selection target;
  Selection probe;
  std::vector<float> results;
  double cutoff = 0.0;
  std::optional<PairwiseGpuState> gpu;
  Pbc pbc = Pbc::None;
  zodi_core::neighbors::PairSearch search;  // CPU path, kept between frames

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::neighbors
