#pragma once
// Surface area per frame of a selection: the area of its axis-aligned
// bounding box ("bbox"), or its solvent-accessible surface area ("sasa")
// from points on a sphere of radius (atomic radius + probe) around each
// atom, counted accessible when no other selected atom's sphere holds them
// (tested against the atoms whose spheres meet its own, found on a grid).
// On a GPU both run on the device. Lengths are the trajectory's own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::surf {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

enum class SurfAlgorithm : uint8_t { Bbox = 0, Sasa = 1 };

// Per selected atom its radius: the explicit list (Parse "surf radii length
// must match selected atom count" when its length differs), else the Bondi
// radius of the atom's element text, or of its name (CL when it begins with
// CL, else its first character): H 1.2, N 1.55, O 1.52, F 1.47, P 1.8,
// S 1.8, CL 1.75, anything else 1.7.
ZResult<std::vector<double>> resolve_radii(const System& system, std::span<const uint32_t> indices,
                                           const std::optional<std::vector<float>>& radii);

// n golden-spiral unit vectors (n at least 8).
std::vector<std::array<double, 3>> sphere_points(std::size_t n);

struct SurfGpuState {
  zodi_gpu::cuda::GpuContext context;
  zodi_gpu::cuda::GpuSelection selection;
};

class SurfPlan : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> atom_radii;
  std::vector<std::array<double, 3>> points;
  std::vector<float> areas;
  std::optional<std::vector<float>> radii;
  std::size_t n_sphere_points = 64;
  std::optional<SurfGpuState> gpu;
  zodi_core::neighbors::PairSearch search;  // CPU "sasa": the atoms near each atom
  float probe_radius = 0.0f;
  SurfAlgorithm algorithm = SurfAlgorithm::Bbox;

  SurfPlan() = default;
  SurfPlan(Selection sel, SurfAlgorithm algo, float probe)
      : selection(std::move(sel)), probe_radius(probe), algorithm(algo) {}

  SurfPlan& with_n_sphere_points(std::size_t n) {
    n_sphere_points = n < 9 ? 8 : n;
    return *this;
  }
  SurfPlan& with_radii(std::optional<std::vector<float>> r) {
    radii = std::move(r);
    return *this;
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  void sasa_frame(std::span<const zodi_core::frame::Vec4f> pos);
  // Accessible points of selected atom i among the atoms in near_*.
  std::size_t accessible_points(std::size_t i) noexcept;
  static constexpr std::size_t kNearPad = 4;
  std::vector<std::array<double, 3>> tour_;  // the sphere points in the order they are tested
  std::vector<std::array<double, 3>> centres_;
  std::vector<double> radius_;
  // the atoms whose spheres meet the current one: centres and squared
  // radii, then kNearPad entries that hold nothing
  std::vector<double> near_x_, near_y_, near_z_, near_r2_;
  std::vector<uint32_t> farther_;  // near atoms centred outside the current one's sphere
  std::vector<uint32_t> searched_;    // atoms (frame indices) with a radius and a finite position
  std::vector<uint32_t> slot_;        // their positions in the selection
  std::vector<uint32_t> accessible_;  // accessible points per selected atom
};

// The same plan under the name its class gives the molecular surface.
class MolSurfPlan final : public SurfPlan {
 public:
  using SurfPlan::SurfPlan;
};

}  // namespace zodi_engine::plans::analysis::surf
