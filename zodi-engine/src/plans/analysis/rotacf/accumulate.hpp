#pragma once
// One (older, newer) pair of orientation samples added into one accumulator
// row: per group the dot product into its type's and the all-groups P1
// column, its square into the P2 columns, each weighted to a group mean.
#include <cstddef>
#include <span>

namespace zodi_engine::plans::analysis::rotacf::accumulate {

// Row r occupies acc[r * cols .. (r + 1) * cols) with cols = 2 (T + 1),
// T = inv_type_counts.size(). Samples hold x, y, z per group.
inline void accumulate_rotacf(std::span<double> acc, std::size_t row, std::span<const std::size_t> type_ids,
                              std::span<const double> inv_type_counts, double inv_group_count,
                              std::span<const float> older, std::span<const float> newer) {
  const std::size_t nt = inv_type_counts.size();
  const std::size_t cols = 2 * (nt + 1);
  double* r = acc.data() + row * cols;
  const std::size_t ng = type_ids.size();
  for (std::size_t g = 0; g < ng; ++g) {
    const float* o = older.data() + 3 * g;
    const float* n = newer.data() + 3 * g;
    const double d = static_cast<double>(o[0]) * n[0] + static_cast<double>(o[1]) * n[1] +
                     static_cast<double>(o[2]) * n[2];
    const double d2 = d * d;
    const std::size_t t = type_ids[g];
    if (t < nt) {
      r[t] += d * inv_type_counts[t];
      r[nt + 1 + t] += d2 * inv_type_counts[t];
    }
    r[nt] += d * inv_group_count;
    r[2 * nt + 1] += d2 * inv_group_count;
  }
}

}  // namespace zodi_engine::plans::analysis::rotacf::accumulate
