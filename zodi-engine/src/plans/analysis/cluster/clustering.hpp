#pragma once
// TrajectoryClusterPlan: groups the frames of a trajectory by structural
// similarity of one selection. The selected coordinates of every frame are
// kept; finalize clusters them either with DBSCAN on the pairwise minimal
// RMSD matrix (GPU covariance passes when a context is held) or with seeded
// k-means on coordinates superposed onto the first frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::clustering {

using executor::ClusteringOutput;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

struct ClusterMethod {
  struct Dbscan {
    float eps = 2.0f;
    std::size_t min_samples = 5;
  };
  struct KMeans {
    std::size_t n_clusters = 8;
    std::size_t max_iter = 100;
    float tol = 1.0e-4f;
    uint64_t seed = 0;
  };
  std::variant<Dbscan, KMeans> value;
};

// Minimal RMSD of two frames (plain centroids, reflection-corrected), in
// single precision; 0 when the atom counts differ or there are no atoms.
float frame_rmsd(std::span<const Pos4> a, std::span<const Pos4> b);

// Index of pair i < j in the condensed upper triangle of n frames.
inline std::size_t condensed_index(std::size_t i, std::size_t j, std::size_t n) {
  return (j - i - 1) + i * (2 * n - i - 1) / 2;
}

class TrajectoryClusterPlan final : public executor::Plan {
 public:
  std::optional<uint64_t> memory_budget_bytes;
  Selection selection;
  std::vector<std::vector<Pos4>> frames;
  ClusterMethod method;
  std::optional<zodi_gpu::cuda::GpuContext> gpu;
  bool selected_io = false;

  TrajectoryClusterPlan() = default;
  TrajectoryClusterPlan(Selection sel, ClusterMethod m, std::optional<uint64_t> budget = std::nullopt)
      : memory_budget_bytes(budget), selection(std::move(sel)), method(m) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System& system,
                                 const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  bool requires_box() const override { return false; }
  bool requires_time() const override { return false; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override;

 private:
  ZResult<ClusteringOutput> run_dbscan(const ClusterMethod::Dbscan& m) const;
  ZResult<ClusteringOutput> run_kmeans(const ClusterMethod::KMeans& m) const;
  ZResult<std::vector<float>> distances_gpu(std::size_t n) const;
};

}  // namespace zodi_engine::plans::analysis::clustering
