#pragma once
// DensityMapPlan: counts of a selection on a 2-D grid in the plane normal to
// an averaging axis, as the per-frame mean number density (per cell volume),
// area density (per cell area) or plain count. The grid spans the
// orthorhombic box (positions wrapped) or the selection's first-frame
// extent; an optional slab [xmin, xmax] on the averaging axis filters atoms.
// CPU only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::densmap {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

enum class DensityUnit : uint8_t { PerVolume = 0, PerArea = 1, Count = 2 };
const char* unit_text(DensityUnit u);

// count cell centres: (k + 0.5) * ((upper - lower) / count) + lower.
std::vector<float> build_centers(std::size_t count, double lower, double upper);

class DensityMapPlan final : public executor::Plan {
 public:
  // Options.
  std::optional<std::size_t> n1;
  std::optional<std::size_t> n2;
  std::optional<double> xmin;
  std::optional<double> xmax;
  Selection selection;
  std::size_t average = 2;
  double bin = 0.25;
  double length_scale = 1.0;
  std::array<std::size_t, 2> plane_axes{0, 1};
  DensityUnit unit = DensityUnit::PerVolume;

  // Run state.
  std::vector<double> grid_sum;
  double lo1 = 0.0, hi1 = 0.0, lo2 = 0.0, hi2 = 0.0;
  double avg_span = 0.0;
  std::size_t bins1 = 0, bins2 = 0;
  uint64_t n_frames = 0;
  double box_sum1 = 0.0, box_sum2 = 0.0;
  bool used_box = false;
  bool bounds_fixed = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The two plane axes of an averaging axis, ascending.
  static std::array<std::size_t, 2> plane_axes_of(std::size_t average);

 private:
  ZStatus fix_bounds(const FrameChunk& chunk, std::size_t f);
};

}  // namespace zodi_engine::plans::analysis::densmap
