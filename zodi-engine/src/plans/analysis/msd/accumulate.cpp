#include "zodi-engine/src/plans/analysis/msd/accumulate.hpp"

namespace zodi_engine::plans::analysis::msd::accumulate {

void accumulate_msd(std::vector<double>& acc, std::size_t row, std::size_t cols,
                    const std::optional<std::array<double, 3>>& axis, std::size_t n_groups, double inv_group_count,
                    std::span<const std::size_t> type_ids, std::span<const double> inv_type_counts,
                    std::span<const float> newer, std::span<const float> older) {
  const std::size_t nt = inv_type_counts.size();
  const std::size_t stride = nt + 1;
  const std::size_t last = axis ? 4 : 3;
  double* r = acc.data() + row * cols;
  if (nt == 1) {
    // One type: sum over groups first, scale once.
    double s[5] = {0, 0, 0, 0, 0};
    for (std::size_t g = 0; g < n_groups; ++g) {
      const double dx = static_cast<double>(newer[3 * g] - older[3 * g]);
      const double dy = static_cast<double>(newer[3 * g + 1] - older[3 * g + 1]);
      const double dz = static_cast<double>(newer[3 * g + 2] - older[3 * g + 2]);
      s[0] += dx * dx;
      s[1] += dy * dy;
      s[2] += dz * dz;
      if (axis) {
        const double p = dx * (*axis)[0] + dy * (*axis)[1] + dz * (*axis)[2];
        s[3] += p * p;
      }
    }
    s[last] = s[0] + s[1] + s[2];
    const double wt = inv_type_counts[0];
    for (std::size_t k = 0; k <= last; ++k) {
      r[k * stride] += s[k] * wt;
      r[k * stride + 1] += s[k] * inv_group_count;
    }
    return;
  }
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t t = type_ids[g];
    const double wt = t < nt ? inv_type_counts[t] : 0.0;
    const double dx = static_cast<double>(newer[3 * g] - older[3 * g]);
    const double dy = static_cast<double>(newer[3 * g + 1] - older[3 * g + 1]);
    const double dz = static_cast<double>(newer[3 * g + 2] - older[3 * g + 2]);
    double v[5] = {dx * dx, dy * dy, dz * dz, 0.0, 0.0};
    if (axis) {
      const double p = dx * (*axis)[0] + dy * (*axis)[1] + dz * (*axis)[2];
      v[3] = p * p;
    }
    v[last] = v[0] + v[1] + v[2];
    for (std::size_t k = 0; k <= last; ++k) {
      if (t < nt) r[k * stride + t] += v[k] * wt;
      r[k * stride + nt] += v[k] * inv_group_count;
    }
  }
}

}  // namespace zodi_engine::plans::analysis::msd::accumulate
