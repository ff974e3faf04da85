/*
 * Declares the plans that summarise atomic motion over a run. BfactorsPlan and AtomicFluctPlan
 * each own an RmsfPlan and forward init and process_chunk to it with full_chunks set, so it reads
 * whole frames. RmsfPlan and AtomicAdpPlan accept selected-only chunks and name the selection they
 * want. RmsfPlan and RmsdPerResPlan hold optional device state that init builds only when a CUDA
 * context is offered. Every plan here reports that it needs box and time.
 */
#pragma once
// Per-atom fluctuations over a run (RmsfPlan, BfactorsPlan, AtomicFluctPlan,
// AtomicAdpPlan) and per-residue RMSD per frame (RmsdPerResPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::rms {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

// Running per-coordinate moments over every frame seen since init.
class RmsfPlan : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> mean;  // 3 per selected atom
  std::vector<double> m2;    // 3 per selected atom: summed squared deviations from the mean
  std::size_t n_frames = 0;
  // Device selection, indexed by system atom with full chunks and by selection position otherwise.
  std::optional<zodi_gpu::cuda::GpuSelection> gpu;
  bool use_gpu = false;
  // When true and full_chunks is false, preferred_selection requests selected-only chunks.
  bool selected_only = true;

  RmsfPlan() = default;
  explicit RmsfPlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

  // Set by the whole-frame wrappers: chunks carry every atom.
  bool full_chunks = false;

 private:
  // selected means the chunk holds only the selected atoms, in selection order.
  ZStatus accumulate(const FrameChunk& chunk, bool selected, const Device& device);
};

// RmsfPlan fed whole frames, finishing with B = (8 pi^2 / 3) RMSF^2.
class BfactorsPlan final : public executor::Plan {
 public:
  RmsfPlan plan;

  // Whole frames arrive here, so the inner plan must index them by system atom.
  BfactorsPlan() { plan.full_chunks = true; }
  explicit BfactorsPlan(Selection sel) : plan(std::move(sel)) { plan.full_chunks = true; }

  ZStatus init(const System& system, const Device& device) override { return plan.init(system, device); }
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return plan.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

// RmsfPlan fed whole frames.
class AtomicFluctPlan final : public executor::Plan {
 public:
  RmsfPlan plan;

  AtomicFluctPlan() { plan.full_chunks = true; }
  explicit AtomicFluctPlan(Selection sel) : plan(std::move(sel)) { plan.full_chunks = true; }

  ZStatus init(const System& system, const Device& device) override { return plan.init(system, device); }
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override {
    return plan.process_chunk(chunk, system, device);
  }
  ZResult<PlanOutput> finalize() override { return plan.finalize(); }
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

class AtomicAdpPlan final : public executor::Plan {
 public:
  // Each sums entry holds three slots and each products entry six, per selected atom.
  Selection selection;
  std::vector<double> sums;      // x, y, z per selected atom
  std::vector<double> products;  // xx, yy, zz, xy, xz, yz per selected atom
  std::size_t n_frames = 0;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  // Always requests the selection, so process_chunk_selected is the usual entry point.
  std::optional<std::vector<uint32_t>> preferred_selection() const override {
    return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
  }
};

struct RmsdPerResGpuState {
  zodi_gpu::cuda::GpuGroups groups;
  // Set only once a reference exists, either at init or from the first frame.
  std::optional<zodi_gpu::cuda::GpuReference> reference;
};

class RmsdPerResPlan final : public executor::Plan {
 public:
  Selection selection;
  // When false, no fit is made and deviations are measured in place.
  bool align = true;
  // When true, frame 0 of the first chunk with frames is the reference instead of the topology
  // coordinates.
  bool reference_is_frame0 = false;
  // Runs parallel to groups and group_sizes, in ascending order.
  std::vector<int32_t> resids;
  std::vector<std::vector<uint32_t>> groups;
  std::vector<std::size_t> group_sizes;
  std::optional<std::vector<Pos4>> reference_sel;
  std::optional<std::vector<Pos4>> reference_all;
  // Frame-major, one value per residue.
  std::vector<float> results;
  std::size_t n_frames = 0;
  std::optional<RmsdPerResGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  // Reused buffer holding the selected atoms of one frame for the fit.
  std::vector<Pos4> gathered_;
};

}  // namespace zodi_engine::plans::geometry::rms
