#pragma once
// One (older, newer) pair of orientation samples added into one accumulator
// row: per group the dot product into its type's and the all-groups P1
// column, its square into the P2 columns, each weighted to a group mean.
// A group absent from either sample (its orientation not finite: an anchor
// atom was not) adds its weight to the row's missing columns instead, so
// that each mean is over the pairs that were measured.
#include <cmath>
#include <cstddef>
#include <span>

#include "zodi-engine/src/plans/analysis/group/absent.hpp"

namespace zodi_engine::plans::analysis::rotacf::accumulate {

// An accumulator row for T types: P1 of each type and of all groups, P2 the
// same, then the missing weight of each type and of all groups.
inline constexpr std::size_t row_width(std::size_t n_types) { return 3 * (n_types + 1); }

// Adds one group's first-order value d and second-order value q to row r:
// d to its type's P1 column and the all-groups one, q to the P2 columns,
// each weighted to a mean over the groups of the column; the weights go to
// the missing columns when d or q is not finite.
inline void add_group(double* r, std::size_t t, std::span<const double> inv_type_counts, double inv_group_count,
                      double d, double q) {
  const std::size_t nt = inv_type_counts.size();
  if (!(std::isfinite(d) && std::isfinite(q))) {
    absent::add_missing(r + 2 * (nt + 1), t, inv_type_counts, inv_group_count);
    return;
  }
  if (t < nt) {
    r[t] += d * inv_type_counts[t];
    r[nt + 1 + t] += q * inv_type_counts[t];
  }
  r[nt] += d * inv_group_count;
  r[2 * nt + 1] += q * inv_group_count;
}

// Row r occupies acc[r * w .. (r + 1) * w) with w = row_width(T), T =
// inv_type_counts.size(). Samples hold x, y, z per group (not a number for
// an absent group).
inline void accumulate_rotacf(std::span<double> acc, std::size_t row, std::span<const std::size_t> type_ids,
                              std::span<const double> inv_type_counts, double inv_group_count,
                              std::span<const float> older, std::span<const float> newer) {
  double* r = acc.data() + row * row_width(inv_type_counts.size());
  for (std::size_t g = 0; g < type_ids.size(); ++g) {
    const float* o = older.data() + 3 * g;
    const float* n = newer.data() + 3 * g;
    const double d = static_cast<double>(o[0]) * n[0] + static_cast<double>(o[1]) * n[1] +
                     static_cast<double>(o[2]) * n[2];
    add_group(r, type_ids[g], inv_type_counts, inv_group_count, d, d * d);
  }
}

// Values per group in a multi-tau sample: the unit vector u and the six
// distinct components of u u^T (xx, yy, zz, xy, xz, yz). The correlator's
// coarse levels average samples; the mean of u u^T is the exact second-rank
// average that P2 needs, whereas the square of a mean vector's dot product
// is not (it drifts towards -0.5 as averaged vectors shorten).
inline constexpr std::size_t kTensorDim = 9;

inline void tensor_sample(const float* u, float* out) {
  out[0] = u[0];
  out[1] = u[1];
  out[2] = u[2];
  out[3] = u[0] * u[0];
  out[4] = u[1] * u[1];
  out[5] = u[2] * u[2];
  out[6] = u[0] * u[1];
  out[7] = u[0] * u[2];
  out[8] = u[1] * u[2];
}

// As accumulate_rotacf on samples of kTensorDim values per group: P1 from
// the vectors, and for P2 the double contraction of the two tensors,
// sum_ij Q_ij Q'_ij, which equals (u . u')^2 for unaveraged samples.
inline void accumulate_rotacf_tensor(std::span<double> acc, std::size_t row, std::span<const std::size_t> type_ids,
                                     std::span<const double> inv_type_counts, double inv_group_count,
                                     std::span<const float> older, std::span<const float> newer) {
  double* r = acc.data() + row * row_width(inv_type_counts.size());
  for (std::size_t g = 0; g < type_ids.size(); ++g) {
    const float* o = older.data() + kTensorDim * g;
    const float* n = newer.data() + kTensorDim * g;
    const double d = static_cast<double>(o[0]) * n[0] + static_cast<double>(o[1]) * n[1] +
                     static_cast<double>(o[2]) * n[2];
    const double q = static_cast<double>(o[3]) * n[3] + static_cast<double>(o[4]) * n[4] +
                     static_cast<double>(o[5]) * n[5] +
                     2.0 * (static_cast<double>(o[6]) * n[6] + static_cast<double>(o[7]) * n[7] +
                            static_cast<double>(o[8]) * n[8]);
    add_group(r, type_ids[g], inv_type_counts, inv_group_count, d, q);
  }
}

}  // namespace zodi_engine::plans::analysis::rotacf::accumulate
