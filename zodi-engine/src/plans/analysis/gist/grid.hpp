#pragma once
// GistGridPlan: the count and orientation part of grid inhomogeneous
// solvation theory. Over the accepted frames each water oxygen is counted in
// its voxel and the water's orientation (oxygen -> hydrogen midpoint against
// solute centre -> oxygen) histogrammed per voxel. The grid is explicit or
// derived from each run's first accepted frame. On a GPU the waters are
// placed by kernels and the histograms stay on the device until finalize.
// The result has one row per voxel: the count, then the histogram.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/gist/common.hpp"
#include "zodi-engine/src/plans/analysis/gist/gpu.hpp"

namespace zodi_engine::plans::analysis::gist {

using executor::Device;
using executor::PlanOutput;
using zodi_core::Selection;
using zodi_core::System;

class GistGridPlan final : public executor::Plan {
 public:
  std::vector<uint32_t> oxygen_indices;
  std::vector<uint32_t> hydrogen1_indices;
  std::vector<uint32_t> hydrogen2_indices;
  std::vector<bool> orientation_valid;
  Selection solute_selection;
  double padding = 0.0;
  std::size_t orientation_bins = 1;
  double length_scale = 1.0;
  GistGrid grid;
  bool auto_grid = false;
  FrameChoice frames;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> orient_counts;
  std::optional<GistWaterDevice> device_state;

  // An explicit grid. Parse "gist spacing must be > 0", "gist dims must be
  // positive", the grid-size check; Mismatch "gist water index vectors must
  // have identical length".
  static ZResult<GistGridPlan> make(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1, std::vector<uint32_t> h2,
                                    std::vector<bool> valid, Selection solute, double spacing, Vec3d origin,
                                    Dims dims, std::size_t orientation_bins);
  // A grid derived per run around the solute, `padding` wide.
  static ZResult<GistGridPlan> make_auto(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1,
                                         std::vector<uint32_t> h2, std::vector<bool> valid, Selection solute,
                                         double spacing, double padding, std::size_t orientation_bins);
  GistGridPlan with_frame_indices(std::optional<std::vector<uint64_t>> list) && {
    frames.set_indices(std::move(list));
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

}  // namespace zodi_engine::plans::analysis::gist
