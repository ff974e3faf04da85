#pragma once
// Rigid fits of a selection onto a reference, per frame: AlignPlan reports
// the rotation and translation, SuperposePlan applies them to every atom;
// PrincipalAxesPlan reports the principal axes and moments of inertia.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::align {

using executor::Device;
using executor::PlanOutput;
using utils::Mat3d;
using utils::Vec3d;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

struct AlignGpuState {
  zodi_gpu::cuda::GpuSelection selection;
  zodi_gpu::cuda::GpuReference reference;
};
using SuperposeGpuState = AlignGpuState;

// One frame's fit: x' = r x + t.
struct RigidFit {
  Mat3d r;
  Vec3d t;
};

// The fields and the fit procedure AlignPlan and SuperposePlan share.
class FitPlanBase : public executor::Plan {
 public:
  Selection selection;
  bool reference_is_frame0 = false;
  bool mass = false;
  bool norotate = false;
  std::optional<std::vector<Pos4>> reference_coords;
  std::vector<float> results;
  std::optional<AlignGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 protected:
  // The fits of every frame of the chunk (reference capture included).
  ZResult<const std::vector<RigidFit>*> fit_chunk(const FrameChunk& chunk, const System& system,
                                                  const Device& device);

 private:
  ZStatus build_gpu(const System& system, const Device& device);
  std::vector<RigidFit> fits_;
  std::vector<Pos4> gathered_;
  std::vector<float> weights_;
};

class AlignPlan final : public FitPlanBase {
 public:
  std::size_t n_frames = 0;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

class SuperposePlan final : public FitPlanBase {
 public:
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
};

struct PrincipalAxesGpuState {
  zodi_gpu::cuda::GpuGroups groups;
  zodi_gpu::cuda::DeviceArray<float> weights;
  zodi_gpu::cuda::GpuSelection selection;
};

// Inertia tensor (xx, yy, zz, xy, xz, yz) about the (weighted) centre c of
// the selected atoms of one frame, in double precision.
struct InertiaFrame {
  Vec3d center;
  std::array<double, 6> tensor;
};
InertiaFrame inertia_of_frame(const Pos4* base, std::span<const uint32_t> idx, const System& system, bool weighted);

class PrincipalAxesPlan final : public executor::Plan {
 public:
  Selection selection;
  bool mass_weighted = true;
  std::vector<float> results;
  std::size_t n_frames = 0;
  std::optional<PrincipalAxesGpuState> gpu;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

// Uploads the one-group list, the per-atom weights of the whole system and
// the weighted selection that the principal-axis plans use on a GPU.
ZResult<PrincipalAxesGpuState> build_principal_axes_gpu(const zodi_gpu::cuda::GpuContext& ctx,
                                                         const Selection& selection, const System& system,
                                                         bool weighted);
// Per-frame tensors of a chunk on the GPU: centres and tensors.
ZResult<std::vector<InertiaFrame>> principal_axes_gpu_chunk(const zodi_gpu::cuda::GpuContext& ctx,
                                                            const PrincipalAxesGpuState& st,
                                                            const FrameChunk& chunk);

}  // namespace zodi_engine::plans::geometry::align
