#pragma once
// Matrices over the atoms of a selection accumulated over a trajectory
// (MatrixPlan: mean distances, coordinate covariance, mass-weighted
// covariance, displacement correlation), principal components of the
// coordinates (PcaPlan, AnalyzeModesPlan) and the projection of every frame
// onto given eigenvectors (ProjectionPlan). All run on the CPU; the device
// handed to them is ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::matrix {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Mode numbers of MatrixPlan.
enum class MatrixMode : uint8_t { Dist = 0, Covar = 1, MwCovar = 2, Correl = 3 };

// Running sums of a per-frame feature vector of m values: `sums` the sum of
// each feature, `cross` the full square of products (i * m + j). Frames are
// added in order, so every sum is accumulated in frame order.
//
// zero_sums: m zeros and m * m zeros; a square that cannot be held is refused.
ZStatus zero_sums(std::vector<double>& sums, std::vector<double>& cross, std::size_t m);
// Adds `n_frames` feature vectors of m values each, frame after frame.
void add_features(std::vector<double>& sums, std::vector<double>& cross, std::span<const double> features,
                  std::size_t n_frames, std::size_t m);
// The same to `sums` alone.
void add_feature_sums(std::vector<double>& sums, std::span<const double> features, std::size_t n_frames,
                      std::size_t m);
// The population covariance over `n_frames` (> 0) frames into `cov` (m * m):
// cross / F - mean_i mean_j, each division by F taken as a product by 1/F;
// the full square, or with `lower_only` the lower triangle (j <= i, the rest
// 0) from that of `cross`. False when an entry written is not finite.
bool covariance(std::span<const double> sums, std::span<const double> cross, std::size_t m, uint64_t n_frames,
                std::vector<double>& cov, bool lower_only = false);

// Per-atom feature factors of a selection: the square root of each atom's
// mass (a negative or NaN mass counts as 0) when `mass_weighted`, else
// empty (every factor 1). The selection must index the system's atoms.
ZResult<std::vector<double>> feature_weights(const Selection& selection, const System& system,
                                             bool mass_weighted);

// The 3n features (x, y, z per selected atom, times its factor) of each of
// the chunk's frames, frame after frame, into `out` (n_frames * 3n values).
// Mismatch when the selection reaches past the chunk's atoms.
ZStatus chunk_features(const FrameChunk& chunk, std::span<const uint32_t> selection,
                       std::span<const double> weights, std::span<double> out);

class MatrixPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> feature_sums;   // modes 1-3: 3n
  std::vector<double> cross_sums;     // modes 1-3: (3n)^2, full square
  std::vector<double> distance_sums;  // mode 0: n^2, full square
  uint64_t n_frames = 0;
  bool pbc = false;  // minimum-image distances (mode 0 only)
  MatrixMode mode = MatrixMode::Dist;

  MatrixPlan() = default;
  MatrixPlan(Selection sel, MatrixMode m, bool periodic) : selection(std::move(sel)), pbc(periodic), mode(m) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::vector<double> weights_;   // per selected atom (mode 2), set by init
  std::vector<double> features_;  // one chunk's feature vectors, reused
};

// Principal components of the selected atoms' coordinates: the covariance
// over the run, each chunk added as one symmetric rank update, and its
// leading eigenpairs found once at the end by LAPACK (lapack.hpp). PcaPlan
// and AnalyzeModesPlan are the same analysis under two names.
class PcaPlanBase : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> feature_sums;  // 3n
  std::vector<double> cross_sums;    // (3n)^2; the lower triangle (j <= i) is summed, the rest stays 0
  std::size_t n_components = 0;
  uint64_t n_frames = 0;
  bool mass_weighted = false;

  PcaPlanBase() = default;
  PcaPlanBase(Selection sel, std::size_t components, bool weighted)
      : selection(std::move(sel)), n_components(components), mass_weighted(weighted) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  // The leading min(n_components, 3n) eigenpairs (at least one), largest
  // eigenvalue first; no eigenpairs for an empty run or selection. A
  // covariance with non-finite entries is Invalid "covariance matrix has
  // non-finite entries".
  ZResult<PlanOutput> finalize() override;

 private:
  std::vector<double> weights_;
  std::vector<double> features_;
};

class PcaPlan final : public PcaPlanBase {
 public:
  using PcaPlanBase::PcaPlanBase;
};

class AnalyzeModesPlan final : public PcaPlanBase {
 public:
  using PcaPlanBase::PcaPlanBase;
};

// Projections of every frame's features, less a mean, onto eigenvectors:
// a (frames x n_components) matrix.
class ProjectionPlan final : public executor::Plan {
 public:
  Selection selection;
  std::vector<double> eigenvectors;   // n_components rows of n_features
  std::optional<std::vector<double>> mean;  // n_features; none: the run's own mean
  std::vector<double> feature_sums;   // n_features
  std::vector<double> stored_features;  // every frame's features, frame after frame
  std::size_t n_components = 0;
  std::size_t n_features = 0;
  uint64_t n_frames = 0;
  bool mass_weighted = false;

  ProjectionPlan() = default;
  // Mismatch "eigenvector length mismatch" when the eigenvectors do not hold
  // n_components x n_features values, then "mean length mismatch" when a
  // given mean does not hold n_features.
  static ZResult<ProjectionPlan> create(Selection selection, std::vector<double> eigenvectors,
                                        std::size_t n_components, std::size_t n_features,
                                        std::optional<std::vector<double>> mean, bool mass_weighted);

  ZStatus init(const System& system, const Device& device) override;
  // Mismatch "selection size mismatch" when n_features is not 3 x the
  // selection size.
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

 private:
  std::vector<double> weights_;
};

}  // namespace zodi_engine::plans::matrix
