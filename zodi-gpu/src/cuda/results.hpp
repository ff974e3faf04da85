#pragma once
// Host-side result records of the GPU operations (plain host vectors,
// frame-major unless a field says otherwise).
#include <array>
#include <vector>

namespace zodi_gpu::cuda {

struct RmsdCovariance {
  std::vector<std::array<float, 9>> cov;  // per frame, row a (trajectory) by column b (reference)
  std::vector<float> sum_x2;               // per frame: sum of |x|^2 of the centred positions
  std::vector<float> sum_y2;               // per frame: sum of |y|^2 of the centred reference
};

struct AlignCovariance {
  std::vector<std::array<float, 9>> cov;    // per frame, weighted
  std::vector<std::array<float, 3>> sum_x;  // per frame: sum of w p
  std::vector<std::array<float, 3>> sum_y;  // per frame: sum of w r
  std::vector<float> sum_w;                 // per frame: sum of w
};

struct RmsfAccum {
  std::vector<float> sum_x, sum_y, sum_z, sum_sq;  // per selection position
};

struct MeanStructureAccum {
  std::vector<float> sum_x, sum_y, sum_z;  // per selection position
};

}  // namespace zodi_gpu::cuda
