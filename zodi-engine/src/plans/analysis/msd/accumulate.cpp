#include "zodi-engine/src/plans/analysis/msd/accumulate.hpp"

#include <cmath>

#include "zodi-engine/src/plans/analysis/group/absent.hpp"

namespace zodi_engine::plans::analysis::msd::accumulate {

namespace {

// Squared displacements of group g between the two samples: x, y, z, the
// axis (when given) and their sum, in v[0 .. last].
inline void displacement(const std::optional<std::array<double, 3>>& axis, std::size_t last,
                         std::span<const float> newer, std::span<const float> older, std::size_t g, double* v) {
  const double dx = static_cast<double>(newer[3 * g] - older[3 * g]);
  const double dy = static_cast<double>(newer[3 * g + 1] - older[3 * g + 1]);
  const double dz = static_cast<double>(newer[3 * g + 2] - older[3 * g + 2]);
  v[0] = dx * dx;
  v[1] = dy * dy;
  v[2] = dz * dz;
  v[3] = 0.0;
  if (axis) {
    const double p = dx * (*axis)[0] + dy * (*axis)[1] + dz * (*axis)[2];
    v[3] = p * p;
  }
  v[last] = v[0] + v[1] + v[2];
}

}  // namespace

void accumulate_msd(std::vector<double>& acc, std::size_t row, std::size_t cols,
                    const std::optional<std::array<double, 3>>& axis, std::size_t n_groups, double inv_group_count,
                    std::span<const std::size_t> type_ids, std::span<const double> inv_type_counts,
                    std::span<const float> newer, std::span<const float> older) {
  const std::size_t nt = inv_type_counts.size();
  const std::size_t stride = nt + 1;
  const std::size_t last = axis ? 4 : 3;
  double* r = acc.data() + row * (cols + stride);
  double* missing = r + cols;
  if (nt == 1) {
    // One type: sum over groups first, scale once. A group absent from
    // either sample makes the sums not finite (positions are finite floats
    // otherwise, whose squared differences stay far inside the doubles):
    // then they are summed again over the groups present at both ends.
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
    if (!std::isfinite(s[0] + s[1] + s[2] + s[3])) {
      double v[5];
      s[0] = s[1] = s[2] = s[3] = 0.0;
      for (std::size_t g = 0; g < n_groups; ++g) {
        displacement(axis, last, newer, older, g, v);
        if (!std::isfinite(v[last] + v[3])) {
          absent::add_missing(missing, 0, inv_type_counts, inv_group_count);
          continue;
        }
        for (std::size_t k = 0; k < 4; ++k) s[k] += v[k];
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
    double v[5];
    displacement(axis, last, newer, older, g, v);
    if (!std::isfinite(v[last] + v[3])) {
      absent::add_missing(missing, t, inv_type_counts, inv_group_count);
      continue;
    }
    for (std::size_t k = 0; k <= last; ++k) {
      if (t < nt) r[k * stride + t] += v[k] * wt;
      r[k * stride + nt] += v[k] * inv_group_count;
    }
  }
}

}  // namespace zodi_engine::plans::analysis::msd::accumulate
