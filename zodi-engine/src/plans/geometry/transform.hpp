#pragma once
// Plans that return moved copies of every frame's coordinates: a fixed
// linear map plus translation (TransformPlan, RotatePlan), a constant shift
// (TranslatePlan), a uniform scale about the origin (ScalePlan), a per-frame
// shift that centres one selection (CenterTrajectoryPlan), and the wrapping
// of selected atoms into the primary cell (ImagePlan, AutoImagePlan).
//
// Every plan appends x, y, z of every atom of every frame it is given
// (frame-major, atoms in system order) and hands the list over as a Series.
// The frames read are never modified.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::transform {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// p' = R p + t for every atom (R row-major, applied to column vectors), in
// single precision. Any nine numbers are applied as they stand.
class TransformPlan : public executor::Plan {
 public:
  std::vector<float> results;
  std::array<float, 9> rotation{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};

  TransformPlan() = default;
  // Each value narrowed to 32 bits.
  TransformPlan(const std::array<double, 9>& rot, const std::array<double, 3>& trans);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
};

// TransformPlan with a zero translation.
class RotatePlan final : public TransformPlan {
 public:
  RotatePlan() = default;
  explicit RotatePlan(const std::array<double, 9>& rot) : TransformPlan(rot, {0.0, 0.0, 0.0}) {}
};

// p' = p + delta, in single precision.
class TranslatePlan final : public executor::Plan {
 public:
  std::vector<float> results;
  std::array<float, 3> delta{0.0f, 0.0f, 0.0f};

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
};

// p' = s p, in single precision.
class ScalePlan final : public executor::Plan {
 public:
  std::vector<float> results;
  float scale = 1.0f;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
};

// Where the selection's centre goes: the origin, `point`, or half the
// frame's orthorhombic box lengths.
enum class CenterMode : uint8_t { Origin = 0, Point = 1, Box = 2 };

struct CenterTrajectoryGpuState {
  zodi_gpu::cuda::GpuGroups groups;              // the selection as one group
  zodi_gpu::cuda::DeviceArray<float> weights;    // per system atom
};

// Every atom of a frame shifted by target - centre(selection); the centre
// is mass-weighted or plain, (0, 0, 0) when the total weight is 0. Box mode
// needs an orthorhombic cell in every frame.
class CenterTrajectoryPlan final : public executor::Plan {
 public:
  std::vector<float> results;
  Selection selection;
  std::array<double, 3> point{0.0, 0.0, 0.0};
  bool mass_weighted = false;
  CenterMode mode = CenterMode::Box;
  std::optional<CenterTrajectoryGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// Selected atoms wrapped one by one into the parallelepiped spanned by the
// frame's cell vectors (corner at the origin); other atoms copied. No bond,
// residue or molecule is consulted. Every frame needs a cell.
class ImagePlan : public executor::Plan {
 public:
  Selection selection;
  std::vector<uint8_t> mask;  // one byte per system atom, 1 = wrap
  std::vector<float> results;
  std::optional<zodi_gpu::cuda::DeviceArray<uint32_t>> gpu;  // the mask as 0/1 words

  ImagePlan() = default;
  explicit ImagePlan(Selection sel) : selection(std::move(sel)) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

// The same computation as ImagePlan under its own name.
class AutoImagePlan final : public ImagePlan {
 public:
  AutoImagePlan() = default;
  explicit AutoImagePlan(Selection sel) : ImagePlan(std::move(sel)) {}
};

}  // namespace zodi_engine::plans::geometry::transform
