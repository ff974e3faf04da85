#pragma once
// HbondPlan: per frame, the number of donor-acceptor pairs within a distance
// limit (and, with hydrogens, whose donor-hydrogen-acceptor angle is at least
// a limit: 180 degrees is a straight bond, the convention of GROMACS and of
// MDAnalysis' d_h_a_angle_cutoff). Distances and angle vectors are taken at
// their minimum image when the frame has a cell. Frames are stored and
// counted in finalize, on the CPU or the GPU.
#include <cstddef>
#include <optional>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::hbond {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct HbondGpuState {
  zodi_gpu::cuda::GpuContext context;
  zodi_gpu::cuda::GpuSelection donors;
  zodi_gpu::cuda::GpuSelection acceptors;
  std::optional<zodi_gpu::cuda::GpuSelection> hydrogens;
};

class HbondPlan final : public executor::Plan {
 public:
  Selection donors;
  Selection acceptors;
  std::optional<Selection> hydrogens;
  double dist_cutoff = 0.0;
  std::optional<double> angle_cutoff;  // degrees, the least D-H...A angle; present exactly when hydrogens is
  std::vector<zodi_core::frame::Vec4f> coords;
  std::vector<zodi_core::CellBox> cells;  // one per frame
  std::vector<double> times;
  std::size_t n_atoms = 0;
  std::optional<HbondGpuState> gpu;
  zodi_core::neighbors::PairSearch search;  // donor-acceptor pairs on the CPU

  HbondPlan(Selection donors_, Selection acceptors_, double dist_cutoff_)
      : donors(std::move(donors_)), acceptors(std::move(acceptors_)), dist_cutoff(dist_cutoff_) {}

  // Sets the hydrogen of each donor and the angle limit together.
  HbondPlan with_hydrogens(Selection h, double angle_cutoff_deg) &&;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::vector<uint32_t> count_cpu();
};

}  // namespace zodi_engine::plans::analysis::hbond
