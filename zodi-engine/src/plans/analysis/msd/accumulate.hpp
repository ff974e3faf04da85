#pragma once
// One (newer, older) sample pair added into one accumulator row of the
// mean-square displacement: per component the type column and the total.
// A group absent from either sample (not a number there) adds its weight
// to the row's missing weights instead (absent.hpp).
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zodi_engine::plans::analysis::msd::accumulate {

// Row r occupies acc[r * w .. (r + 1) * w), w = cols + n_types + 1: component
// k of type t at k * (n_types + 1) + t, the total at k * (n_types + 1) +
// n_types, then the missing weight of each type and of all groups at cols +
// t and cols + n_types, with n_types = inv_type_counts.size(). Samples hold
// x, y, z per group.
void accumulate_msd(std::vector<double>& acc, std::size_t row, std::size_t cols,
                    const std::optional<std::array<double, 3>>& axis, std::size_t n_groups, double inv_group_count,
                    std::span<const std::size_t> type_ids, std::span<const double> inv_type_counts,
                    std::span<const float> newer, std::span<const float> older);

}  // namespace zodi_engine::plans::analysis::msd::accumulate
