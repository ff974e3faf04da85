#pragma once
// Histograms of chain geometry over a whole run: bond lengths (Angstrom,
// BondLengthDistributionPlan) and the angles at the inner atoms of the chains
// (degrees or radians, BondAngleDistributionPlan). Raw counts over equal bins
// from 0 to an upper limit, which itself is not counted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/polymer/common.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::polymer {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

namespace bond_length {

class BondLengthDistributionPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<uint64_t> counts;
  std::vector<float> centers;
  std::vector<std::size_t> local_pairs;   // selection positions, two per bond
  std::vector<std::size_t> global_pairs;  // atom indices, two per bond
  std::optional<common::PolymerChains> chains;
  std::size_t bins = 1;
  std::optional<zodi_gpu::cuda::GpuPolymer> gpu;
  float r_max = 0.0f;
  bool reads_selected_atoms = true;

  BondLengthDistributionPlan() = default;
  // bins of 0 is taken as 1; r_max is not checked.
  BondLengthDistributionPlan(Selection selection, std::size_t bins, float r_max);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

}  // namespace bond_length

namespace bond_angle {

class BondAngleDistributionPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<uint64_t> counts;
  std::vector<float> centers;
  std::vector<uint32_t> local_triplets;  // selection positions, vertex in the middle
  std::optional<common::PolymerChains> chains;
  std::size_t bins = 1;
  std::optional<zodi_gpu::cuda::GpuPolymer> gpu;
  float range_max = 180.0f;  // 180 in degrees, pi (single precision) in radians
  bool degrees = true;
  bool reads_selected_atoms = true;

  BondAngleDistributionPlan() = default;
  // bins of 0 is taken as 1.
  BondAngleDistributionPlan(Selection selection, std::size_t bins, bool degrees);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;
};

}  // namespace bond_angle

}  // namespace zodi_engine::plans::polymer
