/*
 * Turns an orientation spec into one anchor triple per group, found either by 1-based positions
 * within each group or by the first group atom in each selection. It also turns the per-lag
 * accumulator rows into the normalized rotational correlation time series. A two-atom spec repeats
 * its second anchor as the third, so every group carries three indices.
 */
#include <algorithm>
#include <unordered_set>

#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"

namespace zodi_engine::plans::analysis::rotacf {

using zodi_core::ZodiError;

namespace {

template <std::size_t N>
ZResult<std::vector<Anchors>> from_positions(const std::array<std::size_t, N>& pos, const grouping::GroupMap& map) {
  // A zero position is refused here, since subtracting 1 from it below would wrap around.
  for (const std::size_t p : pos)
    if (p == 0) return vorn_support::Err(ZodiError::Mismatch("orientation indices are 1-based and must be >= 1"));
  const std::size_t largest = *std::max_element(pos.begin(), pos.end());
  std::vector<Anchors> out;
  out.reserve(map.groups.size());
  for (const auto& g : map.groups) {
    // Each group must hold at least as many atoms as the largest position; for example, positions
    // {1, 3, 2} need three atoms, and one short group fails the whole resolution.
    if (g.size() < largest) return vorn_support::Err(ZodiError::Mismatch("orientation index out of range"));
    // With N = 2, pos[N - 1] is pos[1], so the third anchor duplicates the second.
    Anchors a{g[pos[0] - 1], g[pos[1] - 1], g[pos[N - 1] - 1]};
    out.push_back(a);
  }
  return out;
}

template <std::size_t N>
ZResult<std::vector<Anchors>> from_sets(const std::array<Selection, N>& sels, const grouping::GroupMap& map) {
  // Each selection is copied into a hash set so that testing a group atom for membership does not
  // rescan the selection.
  std::array<std::unordered_set<std::size_t>, N> sets;
  for (std::size_t s = 0; s < N; ++s)
    for (const uint32_t i : sels[s].span()) sets[s].insert(i);
  std::vector<Anchors> out;
  out.reserve(map.groups.size());
  for (const auto& g : map.groups) {
    std::array<std::size_t, N> found{};
    for (std::size_t s = 0; s < N; ++s) {
      // This takes the first atom in group order that lies in selection s; an atom lying in
      // several selections can be picked for more than one anchor.
      auto it = std::find_if(g.begin(), g.end(), [&](std::size_t a) { return sets[s].count(a) != 0; });
      if (it == g.end()) return vorn_support::Err(ZodiError::Mismatch("orientation selection missing atom in group"));
      found[s] = *it;
    }
    out.push_back(Anchors{found[0], found[1], found[N - 1]});
  }
  return out;
}

}  // namespace

ZResult<std::vector<Anchors>> resolve_orientation(const OrientationSpec& spec, const grouping::GroupMap& groups,
                                                  const System& system) {
  (void)system;
  if (const auto* p = std::get_if<PlaneIndices>(&spec)) return from_positions(p->pos, groups);
  if (const auto* v = std::get_if<VectorIndices>(&spec)) return from_positions(v->pos, groups);
  if (const auto* ps = std::get_if<PlaneSelections>(&spec)) return from_sets(ps->sets, groups);
  // Only VectorSelections remains after the three checks above.
  return from_sets(std::get<VectorSelections>(spec).sets, groups);
}

PlanOutput::TimeSeries finalize_rotacf(std::span<const uint64_t> lags, std::span<const double> acc,
                                       std::span<const uint64_t> counts, double dt, std::size_t cols,
                                       bool p2_legendre, std::span<const std::size_t> type_counts) {
  PlanOutput::TimeSeries ts;
  ts.rows = lags.size() + 1;
  ts.cols = cols;
  ts.time.assign(ts.rows, 0.0f);
  ts.data.assign(ts.rows * cols, 0.0f);
  // Column k belongs to type k % half, where index type_counts.size() stands for all groups
  // together; the first half of the columns are first order and the second half are the P2
  // columns.
  const std::size_t half = cols / 2;
  const std::size_t width = accumulate::row_width(type_counts.size());  // the sums, then the missing weights
  const auto empty = [&](std::size_t k) {
    const std::size_t t = k % half;
    return t < type_counts.size() && type_counts[t] == 0;
  };
  // The weight of one pair in column k: a measured column holds at least
  // one, so half of it tells none from the rounding of the missing weights.
  std::size_t n_groups = 0;
  for (const std::size_t c : type_counts) n_groups += c;
  const auto pair_weight = [&](std::size_t k) {
    const std::size_t t = k % half;
    // The all-groups column weighs one pair as one over the total group count.
    const std::size_t n = t < type_counts.size() ? type_counts[t] : n_groups;
    return n > 0 ? 1.0 / static_cast<double>(n) : 0.0;
  };
  for (std::size_t k = 0; k < cols; ++k) ts.data[k] = empty(k) ? 0.0f : 1.0f;
  for (std::size_t j = 0; j < lags.size(); ++j) {
    const std::size_t r = j + 1;
    ts.time[r] = static_cast<float>(static_cast<double>(lags[j]) * dt);
    const uint64_t n = j < counts.size() ? counts[j] : 0;
    // A lag with no origins, or whose accumulator row lies past the end of acc, keeps its zero
    // row.
    if (n == 0 || (j + 1) * width > acc.size()) continue;
    const double* row = acc.data() + j * width;
    for (std::size_t k = 0; k < cols; ++k) {
      // The origins, less the weight of the pairs whose group was absent:
      // the mean of the pairs measured (none: the column stays 0).
      const double measured = absent::measured(static_cast<double>(n), row[cols + k % half], pair_weight(k));
      if (empty(k) || measured == 0.0) continue;
      const double inv = 1.0 / measured;
      double v = row[k] * inv;
      // The mean of a P2 column becomes 1.5 v - 0.5: a mean of 1 stays 1, and 1/3 gives 0.
      if (k >= half && p2_legendre) v = 1.5 * v - 0.5;
      ts.data[r * cols + k] = static_cast<float>(v);
    }
  }
  return ts;
}

}  // namespace zodi_engine::plans::analysis::rotacf
