#pragma once
// Plans of the periodic cell: the cell volume per frame (VolumePlan),
// copies of a selection shifted by whole cell vectors (ReplicateCellPlan),
// copies under crystal symmetry operations (XtalSymmPlan), and the imaging
// plan under the name FixImageBondsPlan.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/transform.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::pbc {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Selected atoms wrapped into the primary cell one by one: exactly
// ImagePlan's computation (no bond is consulted).
class FixImageBondsPlan final : public transform::ImagePlan {
 public:
  FixImageBondsPlan() = default;
  explicit FixImageBondsPlan(Selection sel) : ImagePlan(std::move(sel)) {}
};

// One volume (cubic Angstrom) per frame: lx ly lz in single precision, or
// |det H| in double precision for a triclinic cell.
class VolumePlan final : public executor::Plan {
 public:
  std::vector<float> results;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Per frame, the selection shifted by i a + j b + k c for i < nx, j < ny,
// k < nz (i outermost, then j, then k; atoms in ascending index; x, y, z).
// Counts of 0 give nothing and read no cell.
class ReplicateCellPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;
  std::array<uint64_t, 3> repeats{1, 1, 1};
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;

  ReplicateCellPlan() = default;
  ReplicateCellPlan(Selection sel, std::array<uint64_t, 3> counts) : selection(std::move(sel)), repeats(counts) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// One symmetry operation: a 3x4 affine matrix, row-major, each row three
// matrix entries then a translation (Cartesian, Angstrom).
using SymmetryOp = std::array<double, 12>;

// Without operations: ReplicateCellPlan. With operations: per frame, the
// selection's image under each operation in order (host only; cell and
// counts unused).
class XtalSymmPlan final : public executor::Plan {
 public:
  ReplicateCellPlan replicate;
  Selection selection;
  std::vector<float> results;
  std::optional<std::vector<SymmetryOp>> symmetry_ops;  // never an empty list

  XtalSymmPlan() = default;
  XtalSymmPlan(const Selection& sel, std::array<uint64_t, 3> counts) : replicate(sel, counts), selection(sel) {}
  // Replaces the operations; none or an empty list leaves the plan without.
  XtalSymmPlan& with_symmetry_ops(std::optional<std::vector<SymmetryOp>> ops);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::geometry::pbc
