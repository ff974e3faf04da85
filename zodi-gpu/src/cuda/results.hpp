#pragma once
// Host-side result records of the GPU operations (plain host vectors,
// frame-major unless a field says otherwise).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zodi_gpu::cuda {

// Sums of the device's per-block partials, added in double: the RMSD after
// fitting is (sum_x2 + sum_y2 - 2 trace) / n, a small difference of large
// sums that single precision cannot hold at millions of atoms.
struct RmsdCovariance {
  std::vector<std::array<double, 9>> cov;  // per frame, row a (trajectory) by column b (reference)
  std::vector<double> sum_x2;               // per frame: sum of |x|^2 of the centred positions
  std::vector<double> sum_y2;               // per frame: sum of |y|^2 of the centred reference
};

struct AlignCovariance {
  std::vector<std::array<float, 9>> cov;    // per frame, weighted
  std::vector<std::array<float, 3>> sum_x;  // per frame: sum of w p
  std::vector<std::array<float, 3>> sum_y;  // per frame: sum of w r
  std::vector<float> sum_w;                 // per frame: sum of w
};

// Per selection position and axis (three entries per position): the mean
// position over n_frames frames and the sum of squared deviations from it.
struct RmsfAccum {
  std::vector<double> mean;
  std::vector<double> m2;
  std::size_t n_frames = 0;

  // Takes in the moments of further frames of the same positions (the
  // pairwise update of means and centred sums).
  void merge(const RmsfAccum& o) {
    if (o.n_frames == 0) return;
    if (n_frames == 0) {
      *this = o;
      return;
    }
    const double na = static_cast<double>(n_frames), nb = static_cast<double>(o.n_frames), nt = na + nb;
    for (std::size_t k = 0; k < mean.size() && k < o.mean.size(); ++k) {
      const double delta = o.mean[k] - mean[k];
      mean[k] += delta * (nb / nt);
      m2[k] += o.m2[k] + delta * delta * (na * nb / nt);
    }
    n_frames += o.n_frames;
  }
};

struct MeanStructureAccum {
  std::vector<float> sum_x, sum_y, sum_z;  // per selection position
};

}  // namespace zodi_gpu::cuda

namespace zodi_gpu::cuda {

// Lag-binned sums and the number of frame pairs per lag bin (0 .. ndframe).
struct MsdTimeLag {
  std::vector<float> sums;            // (ndframe + 1) × K × (n_types + 1), K = 5 with an axis, else 4
  std::vector<std::uint32_t> n_diff;  // ndframe + 1
};

struct RotacfTimeLag {
  std::vector<float> corr;     // (ndframe + 1) × (n_types + 1)
  std::vector<float> corr_p2;  // same size
  std::vector<std::uint32_t> n_diff;
};

struct LagSums {
  std::vector<float> sums;  // ndframe + 1
  std::vector<std::uint32_t> n_diff;
};

struct ConductivityTimeLag {
  std::vector<float> sums;  // (ndframe + 1) × cols
  std::vector<std::uint32_t> n_diff;
  std::size_t cols = 0;     // n_types² + 1 with transference, else 1
};

// Per-voxel statistics of counts over a run of frames.
struct GridStatsHost {
  std::vector<std::uint64_t> sum, sq_sum;
  std::vector<std::uint32_t> min, max, first, last;
};

struct IonPairCorrelations {
  std::vector<std::uint64_t> cat_pair, ani_pair, cat_cluster, ani_cluster;  // n_frames each, by lag
};

}  // namespace zodi_gpu::cuda
