#pragma once
// Distances and centres of atom groups per frame: the distance between two
// group centres (DistancePlan) or its smallest value over a run
// (LowestCurvePlan), the mass-weighted or plain centre of one group
// (CenterOfMassPlan, CenterOfGeometryPlan) and every atom-to-atom distance
// between two selections (PairwiseDistancePlan).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "support/src/numeric.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::distance {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Periodic imaging of difference vectors.
enum class Pbc : uint8_t { None = 0, Orthorhombic = 1 };

// d - n L with n = d / L to the nearest integer (halves away from zero);
// unchanged when L is not > 0 (NaN included).
inline double min_image(double d, double l) {
  if (!(l > 0.0)) return d;
  return d - vorn_support::num::round_half_away(d / l) * l;
}

// The edge lengths of frame f: zeros with imaging off; with imaging on an
// absent or triclinic cell is Mismatch "orthorhombic box required for PBC".
ZResult<std::array<double, 3>> frame_edges(const FrameChunk& chunk, std::size_t f, Pbc pbc);

// |q - p| of two positions: the difference taken in single precision,
// widened to double and, when `periodic`, imaged per axis with min_image.
template <class P, class Q>
double imaged_distance(const P& p, const Q& q, const std::array<double, 3>& edges, bool periodic) {
  double d[3] = {static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                 static_cast<double>(q[2] - p[2])};
  if (periodic)
    for (std::size_t k = 0; k < 3; ++k) d[k] = min_image(d[k], edges[k]);
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The cell a neighbour search of frame f images through: the frame's
// (orthorhombic) cell with imaging on, no cell with it off.
inline zodi_core::CellBox search_cell(const FrameChunk& chunk, std::size_t f, Pbc pbc) {
  return pbc == Pbc::Orthorhombic ? chunk.frame_box(f) : zodi_core::CellBox::None();
}

// Per-atom GPU weights: the system's masses, or 1.0 per atom.
std::vector<float> atom_weights(const System& system, bool by_mass);

// The groups (in order, repeats kept; offsets 0, n_1, n_1 + n_2, ...) and
// the per-atom weights of atom_weights, uploaded for group centres.
ZResult<std::pair<zodi_gpu::cuda::GpuGroups, zodi_gpu::cuda::DeviceArray<float>>> upload_groups(
    const zodi_gpu::cuda::GpuContext& ctx, std::initializer_list<std::span<const uint32_t>> groups,
    const System& system, bool by_mass);

// The chunk's per-frame box rows (utils::chunk_boxes) as device records.
ZResult<std::vector<zodi_gpu::cuda::Float4>> device_boxes(const FrameChunk& chunk, Pbc pbc);

// Group centres of a chunk on the device (scale 1), frame-major.
ZResult<std::vector<zodi_gpu::cuda::Float4>> device_centres(const zodi_gpu::cuda::GpuContext& ctx,
                                                            const FrameChunk& chunk,
                                                            const zodi_gpu::cuda::GpuGroups& groups,
                                                            const zodi_gpu::cuda::DeviceArray<float>& weights);

// The centres of the groups in every frame of a chunk, frame-major, for a
// device measure that takes host-made centres: each group made whole in the
// frame's cell with imaging on (an orthorhombic cell; else Mismatch
// "orthorhombic box required for PBC") and centred over its atoms present,
// as the host paths take them (utils::whole_centre). Indices are checked
// against the chunk's atoms and, weighted, the system's masses.
ZResult<std::vector<zodi_gpu::cuda::Float4>> whole_centres(const FrameChunk& chunk,
                                                           std::initializer_list<std::span<const uint32_t>> groups,
                                                           const System& system, bool by_mass, Pbc pbc);

struct DistanceGpuState {
  zodi_gpu::cuda::GpuGroups groups;  // sel_a's atoms, then sel_b's
  zodi_gpu::cuda::DeviceArray<float> masses;
};

// The distance between the centres of sel_a and sel_b per frame, each
// centred over its atoms present; with imaging on each selection is made
// whole in the frame's cell first and the centres are joined at their
// nearest image (so is LowestCurvePlan's).
class DistancePlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<float> results;  // one distance per frame
  std::optional<DistanceGpuState> gpu;
  bool mass_weighted = true;
  Pbc pbc = Pbc::None;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::array<zodi_core::neighbors::WholeKeep, 2> keeps_;  // the two selections' cuts, from frame to frame
};

class LowestCurvePlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  double best_distance = std::numeric_limits<double>::infinity();
  std::optional<DistanceGpuState> gpu;
  bool mass_weighted = true;
  Pbc pbc = Pbc::None;
  bool has_value = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::array<zodi_core::neighbors::WholeKeep, 2> keeps_;  // the two selections' cuts, from frame to frame
};

struct CenterGpuState {
  zodi_gpu::cuda::GpuGroups groups;  // the one group
  zodi_gpu::cuda::DeviceArray<float> weights;
};

// The centre of one selection per frame; `by_mass` fixes the weighting.
class CenterPlanBase : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // x, y, z per frame
  std::size_t n_frames = 0;
  std::optional<CenterGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 protected:
  explicit CenterPlanBase(bool by_mass) : by_mass_(by_mass) {}
  CenterPlanBase(Selection sel, bool by_mass) : selection(std::move(sel)), by_mass_(by_mass) {}

 private:
  bool by_mass_;
};

class CenterOfMassPlan final : public CenterPlanBase {
 public:
  CenterOfMassPlan() : CenterPlanBase(true) {}
  explicit CenterOfMassPlan(Selection sel) : CenterPlanBase(std::move(sel), true) {}
};

class CenterOfGeometryPlan final : public CenterPlanBase {
 public:
  CenterOfGeometryPlan() : CenterPlanBase(false) {}
  explicit CenterOfGeometryPlan(Selection sel) : CenterPlanBase(std::move(sel), false) {}
};

struct PairwiseGpuState {
  zodi_gpu::cuda::GpuSelection sel_a;
  zodi_gpu::cuda::GpuSelection sel_b;
};

// Every distance between an atom of sel_a and an atom of sel_b per frame:
// row f, column i * n_b + j. On the CPU only the union of the two
// selections is read (io_indices, each atom once).
class PairwiseDistancePlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;
  std::vector<uint32_t> io_indices;
  std::vector<std::size_t> map_a;
  std::vector<std::size_t> map_b;
  std::vector<float> results;
  std::size_t n_frames = 0;
  std::size_t n_pairs = 0;
  std::optional<PairwiseGpuState> gpu;
  Pbc pbc = Pbc::None;
  bool selected_io = false;

  PairwiseDistancePlan() = default;
  // Builds the atom layout; cannot fail.
  PairwiseDistancePlan(Selection a, Selection b, Pbc periodic);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

}  // namespace zodi_engine::plans::geometry::distance
