#pragma once
// GistDirectPlan: the counts and orientations of GistGridPlan on a grid
// derived from each run's first accepted frame, plus per voxel the summed
// direct (cutoff) solute-water and water-water energies of the waters found
// in it (a water-water pair energy split equally between its two waters).
// On request it records per-frame in-grid totals with a sparse per-frame
// voxel breakdown, and per-frame totals over all waters, the inputs of the
// PME rescaling. On a GPU the waters are placed and given their energies by
// kernels; otherwise everything runs on the host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/gist/common.hpp"
#include "zodi-engine/src/plans/analysis/gist/direct_core.hpp"
#include "zodi-engine/src/plans/analysis/gist/gpu.hpp"

namespace zodi_engine::plans::analysis::gist {

using executor::Device;
using executor::PlanOutput;
using zodi_core::System;

// The energy inputs on the device, beside the shared water lists.
struct GistDirectGpuState {
  GistWaterDevice waters;
  U32Array water_offsets;
  U32Array water_atoms;
  U32Array solute;
  zodi_gpu::cuda::DeviceArray<float> charges;
  zodi_gpu::cuda::DeviceArray<float> sigmas;
  zodi_gpu::cuda::DeviceArray<float> epsilons;
  U32Array ex_i;
  U32Array ex_j;
  zodi_gpu::cuda::DeviceArray<float> ex_qprod;
  zodi_gpu::cuda::DeviceArray<float> ex_sigma;
  zodi_gpu::cuda::DeviceArray<float> ex_epsilon;
  std::size_t n_exceptions = 0;
  std::vector<uint32_t> offsets32;  // the water offsets as uploaded
};

class GistDirectPlan final : public executor::Plan {
 public:
  std::vector<uint32_t> oxygen_indices;
  std::vector<uint32_t> hydrogen1_indices;
  std::vector<uint32_t> hydrogen2_indices;
  std::vector<bool> orientation_valid;
  std::vector<std::size_t> water_offsets;
  std::vector<uint32_t> water_atoms;
  std::vector<uint32_t> solute_indices;
  PairModel model;
  FrameChoice frames;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> orient_counts;
  std::vector<double> energy_sw_direct;
  std::vector<double> energy_ww_direct;
  std::vector<double> direct_sw_frame;
  std::vector<double> direct_ww_frame;
  std::vector<double> pme_sw_frame;
  std::vector<double> pme_ww_frame;
  std::vector<std::size_t> frame_offsets;
  std::vector<uint32_t> frame_cells;
  std::vector<double> frame_sw;
  std::vector<double> frame_ww;
  double padding = 0.5;
  std::size_t orientation_bins = 1;
  GistGrid grid;
  bool periodic = false;
  bool record_frame_energies = false;
  bool record_pme_frame_totals = false;
  double direct_sw_total = 0.0;
  double direct_ww_total = 0.0;
  std::optional<GistDirectGpuState> device_state;

  // Checks as the plan's constructor table lists them.
  static ZResult<GistDirectPlan> make_auto(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1,
                                           std::vector<uint32_t> h2, std::vector<bool> valid,
                                           const std::vector<uint32_t>& water_offsets, double spacing, double padding,
                                           double cutoff, std::vector<uint32_t> water_atoms,
                                           std::vector<uint32_t> solute, std::vector<double> charges,
                                           std::vector<double> sigmas, std::vector<double> epsilons,
                                           const std::vector<ExceptionRecord>& exceptions,
                                           std::size_t orientation_bins, bool periodic);
  GistDirectPlan with_frame_indices(std::optional<std::vector<uint64_t>> list) && {
    frames.set_indices(std::move(list));
    return std::move(*this);
  }
  double& length_scale() { return model.length_scale; }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  // Makes the grid from frame f when the run has none yet.
  ZStatus ensure_grid(const FrameChunk& chunk, std::size_t f);
  // The CPU energies of frame f into sw_ and ww_ (voxel_ placed).
  ZStatus frame_energies(const FrameChunk& chunk, std::size_t f, const FrameImage& geometry);
  // Adds the frame in voxel_, sw_ and ww_ to the grids and per-frame records.
  void fold_frame();
  // The device path of a chunk: every kept frame placed and its energies
  // computed into chunk-long device buffers, read back once, then folded.
  ZStatus process_chunk_device(const FrameChunk& chunk);
  std::span<const uint32_t> water(std::size_t w) const {
    return std::span<const uint32_t>(water_atoms).subspan(water_offsets[w], water_offsets[w + 1] - water_offsets[w]);
  }
  // Per-frame work arrays, reused.
  std::vector<uint32_t> voxel_;
  std::vector<double> sw_, ww_;
  std::unordered_map<uint32_t, std::size_t> entry_of_;
  std::vector<std::pair<uint32_t, std::array<double, 2>>> entries_;
  // Per-chunk work arrays of the device path, reused.
  std::vector<std::size_t> kept_;
  std::vector<uint32_t> chunk_cells_;
  std::vector<float> chunk_energies_;
  std::vector<uint32_t> listed_;  // the waters of a frame whose energies the device computes
  zodi_gpu::cuda::GistFiling filing_;  // a frame's atoms filed by cell for those energies
};

}  // namespace zodi_engine::plans::analysis::gist
