#pragma once
// HelixOrientPlan: local helix geometry of a run of consecutive Calpha atoms
// per frame (axis, centre, residue vector, normal, rise, radius, twist,
// bending from four-atom windows) and how each residue's local frame has
// turned since the first (or the previous) frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::helixorient {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Vec3 = std::array<double, 3>;

struct OrientResidue {
  std::optional<uint64_t> sidechain_atom;
  uint64_t ca_atom = 0;
};

// One frame's per-residue axes, residue vectors and normals.
struct FrameBasis {
  std::vector<Vec3> axis;
  std::vector<Vec3> residue_vector;
  std::vector<Vec3> normal;
};

class HelixOrientPlan final : public executor::Plan {
 public:
  Selection ca_selection;
  std::optional<Selection> sidechain_selection;
  std::vector<OrientResidue> residues;
  std::vector<std::string> labels;
  std::vector<uint32_t> io_selection;
  std::vector<float> time, axis, center, residue_vector, normal, rise, radius, twist, bending, tilt, rotation, theta1,
      theta2, theta3;
  std::optional<FrameBasis> first_basis;
  std::optional<FrameBasis> previous_basis;
  double length_scale = 1.0;
  uint64_t n_frames = 0;
  bool reads_selected = false;
  bool incremental = false;
  bool used_box = false;
  bool use_sidechain = false;

  HelixOrientPlan() = default;
  HelixOrientPlan(Selection ca, bool incremental_, double scale)
      : ca_selection(std::move(ca)), length_scale(scale), incremental(incremental_) {}
  HelixOrientPlan with_sidechain_selection(Selection sel) && {
    sidechain_selection = std::move(sel);
    use_sidechain = true;
    return std::move(*this);
  }

  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override {
    if (reads_selected) return io_selection;
    return std::nullopt;
  }
  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  ZStatus process_chunk_impl(const FrameChunk& chunk, bool selected);
  // Work buffers reused across frames.
  std::vector<Vec3> p_, s_, waxis_, wa_, wb_, centre_;
  std::vector<double> wtwist_, wradius_, wrise_;
  FrameBasis cur_;
};

}  // namespace zodi_engine::plans::analysis::helixorient
