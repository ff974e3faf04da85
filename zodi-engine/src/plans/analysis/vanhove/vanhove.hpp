#pragma once
// VanHovePlan: the self part of the van Hove correlation of a selection. Every
// frame's selected positions are kept; finalize optionally rescales them to
// the average orthorhombic box and unwraps jumps across it, then histograms
// each atom's displacement between every pair of frames by lag (or by the
// square root of the lag time) and by distance.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::vanhove {

using executor::Device;
using executor::PlanOutput;
using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class VanHovePlan final : public executor::Plan {
 public:
  // Configuration.
  Selection selection;
  double r_bin = 0.1;
  double r_max = 10.0;
  double length_scale = 1.0;
  std::optional<std::size_t> max_lag;
  std::optional<double> sqrt_time_bin;
  bool scale_to_average_box = true;
  bool remove_pbc_jumps = true;
  double time_scale = 1.0;

  VanHovePlan() = default;
  explicit VanHovePlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return periodic(); }
  bool requires_time() const override { return true; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override {
    const auto s = selection.span();
    return std::vector<uint32_t>(s.begin(), s.end());
  }

  std::size_t n_frames() const noexcept { return n_frames_; }

 private:
  bool periodic() const noexcept { return scale_to_average_box || remove_pbc_jumps; }

  std::size_t n_sel_ = 0;
  std::vector<std::array<double, 3>> positions_;
  std::vector<CellBox> cells_;
  std::size_t n_frames_ = 0;
  std::optional<double> first_time_, last_time_;
  bool have_times_ = false;
};

}  // namespace zodi_engine::plans::analysis::vanhove
