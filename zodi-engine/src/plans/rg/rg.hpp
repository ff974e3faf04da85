/*
 * Declares two per-frame gyration plans that gather float results across chunks and hand them out
 * in finalize; RgPlan can run through a CUDA selection and asks for compacted chunks, while
 * RadgyrTensorPlan reads full frames on the CPU.
 */
#pragma once
// Radius of gyration per frame (RgPlan) and the radius with the six
// gyration-tensor components (RadgyrTensorPlan).
#include <cstddef>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::rg {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class RgPlan final : public executor::Plan {
 public:
  Selection selection;
  bool mass_weighted = false;
  std::vector<float> masses;   // selected atoms' masses (filled by init when weighted)
  std::vector<float> results;  // one radius per frame
  // Set by init only when the device has a CUDA context; it holds places 0..n-1, with mass weights
  // when weighted.
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;
  bool selected_input = false;  // reported as preferred_selection

  RgPlan() = default;
  RgPlan(Selection sel, bool weighted) : selection(std::move(sel)), mass_weighted(weighted) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  // Neither the box nor frame times are read by this plan.
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

class RadgyrTensorPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<float> results;  // seven per frame
  // Counts every processed frame, including those written as zero rows; it is the output matrix's
  // row count.
  std::size_t n_frames = 0;
  bool mass_weighted = false;

  RadgyrTensorPlan() = default;
  RadgyrTensorPlan(Selection sel, bool weighted) : selection(std::move(sel)), mass_weighted(weighted) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

}  // namespace zodi_engine::plans::rg
