#pragma once
// H2OrderPlan: orientation of water molecules in slices along one axis. Each
// water is placed by its oxygen; its dipole (from the given charges, not
// neutralised; debye with the scaled unit taken as nm) gives the cosine with
// the axis. Slices span each frame's cell along the axis (box mode, frame
// by frame) or the oxygens' range at the first frame. CPU only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::h2order {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class H2OrderPlan final : public executor::Plan {
 public:
  // Options.
  std::optional<std::size_t> n_slices;
  std::vector<uint32_t> oxygen_indices;
  std::vector<uint32_t> hydrogen1_indices;
  std::vector<uint32_t> hydrogen2_indices;
  std::vector<double> charges;
  std::size_t axis = 2;
  double bin = 0.25;
  double length_scale = 1.0;

  // Run state.
  std::vector<double> order_sum;
  std::vector<double> slice_dipole_sum;
  std::vector<uint64_t> water_counts;
  std::size_t slice_count = 0;
  double lower = 0.0;
  double upper = 0.0;
  uint64_t n_frames = 0;
  double extent_sum = 0.0;
  bool used_box = false;
  bool bounds_fixed = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  ZStatus fix_bounds(const FrameChunk& chunk, std::size_t f);
};

}  // namespace zodi_engine::plans::analysis::h2order
