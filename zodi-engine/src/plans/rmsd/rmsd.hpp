#pragma once
// RMSD of a selection from a reference per frame, with or without the
// optimal superposition (RmsdPlan, and SymmRmsdPlan which is fed whole
// frames), and the numeric kernels they share.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::rmsd {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

// Superposition RMSD from a covariance of n centred pairs and the two sums
// of squares (proper rotations only); 0 for n = 0 or a non-positive mean.
float rmsd_from_cov(const std::array<double, 9>& cov, std::size_t n, double sum_x2, double sum_y2);

// Appends one RMSD per frame of the chunk: indices are atom places within a
// frame of `atoms_per_frame` atoms, paired with the reference in order.
void process_cpu_chunk_out(const FrameChunk& chunk, std::size_t atoms_per_frame, std::span<const Pos4> reference,
                           std::span<const uint64_t> indices, bool align, std::vector<float>& results);

// RMSD of x against y over the first min(|x|, |y|) points (0 when none),
// after the optimal proper superposition when `align` is set.
float rmsd_points(std::span<const Pos4> x, std::span<const Pos4> y, bool align);

struct RmsdGpuState {
  zodi_gpu::cuda::GpuSelection selection;
  zodi_gpu::cuda::GpuReference reference;
};

class RmsdPlan : public executor::Plan {
 public:
  Selection selection;
  bool reference_is_frame0 = false;
  bool align = true;
  std::vector<uint64_t> global_indices;
  std::vector<uint64_t> positions;
  std::vector<float> results;
  std::optional<std::vector<Pos4>> reference;
  std::optional<RmsdGpuState> gpu;
  bool selected_input = false;
  // Whole frames are fed (the GPU selection then lists the atom indices).
  bool full_chunks = false;

  RmsdPlan() = default;
  RmsdPlan(Selection sel, bool frame0, bool align_) : selection(std::move(sel)), reference_is_frame0(frame0), align(align_) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

 private:
  ZStatus build_gpu(const Device& device);
  ZStatus capture(const FrameChunk& chunk, bool selected, const Device& device);
  ZStatus measure(const FrameChunk& chunk, std::span<const uint64_t> idx, const Device& device);
};

// RmsdPlan fed whole frames; no atom permutation is applied.
class SymmRmsdPlan final : public executor::Plan {
 public:
  RmsdPlan plan;

  SymmRmsdPlan() { plan.full_chunks = true; }
  SymmRmsdPlan(Selection sel, bool frame0, bool align_) : plan(std::move(sel), frame0, align_) {
    plan.full_chunks = true;
  }

  ZStatus init(const System& system, const Device& device) override { return plan.init(system, device); }
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return plan.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override { return plan.finalize(); }
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
};

}  // namespace zodi_engine::plans::rmsd
