#pragma once
// BundlePlan: a bundle of helices, frame by frame. Each helix ("axis") is the
// centre of a group of atoms at its top, one at its bottom and optionally one
// at a kink; the top, bottom and kink selections are cut into n_axes equal
// blocks in atom-index order, one block per helix. From the centres come the
// bundle centre and axis and, per helix, its end points, direction, length,
// distance from the bundle centre, shift along the reference axis, tilt
// split into radial and lateral parts and the kink angle split the same way.
// Each group is made whole in the frame's cell and centred over its atoms
// present; a helix's bottom and kink centres join its top centre at their
// nearest image, and the helices join one another at theirs (the bundle
// centre is that of the helices as they lie together).
// The reference axis is the bundle axis (everything turned so that it is +z)
// or the frame's z axis. CPU only; on the CPU device it reads only its atoms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::bundle {

using executor::BundleOutput;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

struct AxisGroups {
  std::vector<std::size_t> top;
  std::vector<std::size_t> bottom;
  std::vector<std::size_t> kink;
};

class BundlePlan final : public executor::Plan {
 public:
  Selection top_selection;
  Selection bottom_selection;
  std::size_t n_axes = 0;
  std::optional<Selection> kink_selection;
  bool use_z_reference = false;
  bool mass_weighted = true;
  double length_scale = 1.0;

  // Rebuilt by every init: the atoms read (top, bottom, then kink indices,
  // repeats kept) and their masses.
  std::vector<uint32_t> io_selection;
  std::vector<float> io_masses;

  BundlePlan() = default;
  BundlePlan(Selection top, Selection bottom, std::size_t axes, bool z_reference, bool weighted, double scale)
      : top_selection(std::move(top)), bottom_selection(std::move(bottom)), n_axes(axes),
        use_z_reference(z_reference), mass_weighted(weighted), length_scale(scale) {}
  BundlePlan with_kink_selection(Selection kink) && {
    kink_selection = std::move(kink);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override {
    if (read_selected_) return io_selection;
    return std::nullopt;
  }

 private:
  ZStatus measure(const FrameChunk& chunk, const std::vector<AxisGroups>& axes, std::span<const float> masses);

  std::vector<AxisGroups> axes_;        // system atom indices
  std::vector<AxisGroups> local_axes_;  // positions in the IO selection
  bool read_selected_ = false;
  BundleOutput out_;
};

}  // namespace zodi_engine::plans::analysis::bundle
