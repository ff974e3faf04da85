#pragma once
// Items (groups, atoms) absent from some frames of a lag correlation. An
// item whose sample is not finite in a frame was not measured there (one of
// its atoms was not finite): a lag pair with the item absent at either end
// adds nothing to a row's sums, and the item's weight in each column goes to
// the row's missing weight of that column instead. A column's mean is its
// sum over the weight of the pairs measured, the origins less the missing
// weight. With nothing absent the missing weights stay 0 and every mean is
// the sum over the origins, exactly as without this bookkeeping.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"

namespace zodi_engine::plans::analysis::absent {

// Whether the `dim` values of one item of a sample are all finite.
inline bool present(const float* v, std::size_t dim) {
  for (std::size_t k = 0; k < dim; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

// Whether the x, y and z of a position or centre are all finite.
template <class T, std::size_t N>
  requires(N >= 3)
inline bool present(const std::array<T, N>& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The centre of a group absent from a frame: not a number, so that nothing
// measured from it is finite.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::array<double, 3> kAbsentCentre{kNaN, kNaN, kNaN};

// One frame's device centres (x, y, z of each of the n groups) as doubles
// into out, kAbsentCentre for each group that `gone` marks.
template <class Centre>
inline void device_centres(const Centre* c, const std::uint8_t* gone, std::size_t n, std::array<double, 3>* out) {
  for (std::size_t g = 0; g < n; ++g)
    out[g] = gone[g] ? kAbsentCentre
                     : std::array<double, 3>{static_cast<double>(c[g].x), static_cast<double>(c[g].y),
                                             static_cast<double>(c[g].z)};
}

// The weights of an item of type t not measured in a pair, added to a row's
// missing weights per type and for all groups (T + 1 values, T =
// inv_type_counts.size()): 1 / (groups of its type) to its type's, none
// for a type beyond the list, and 1 / n_groups to the last.
inline void add_missing(double* missing, std::size_t t, std::span<const double> inv_type_counts,
                        double inv_group_count) {
  const std::size_t nt = inv_type_counts.size();
  if (t < nt) missing[t] += inv_type_counts[t];
  missing[nt] += inv_group_count;
}

// The weight of the pairs measured: `origins` less the `missing` weight, or
// 0 (none measured) when that is not above half the weight `pair` of one
// pair, which tells none from the rounding of the summed fractions.
inline double measured(double origins, double missing, double pair) {
  const double m = origins - missing;
  return m > 0.5 * pair ? m : 0.0;
}

// Missing pair weights by lag over a stored series of `frames` samples,
// from the 0/1 presence series of the items absent from some of them: an
// item's pairs at lag k not measured are the frames - k origins less the
// autocorrelation of its presence. The presence spectra are summed per
// column, each with the item's weight there, and inverted once per column.
class MissingPairs {
 public:
  MissingPairs(std::size_t columns, const spectra::RealSpectra& fft)
      : bins_(fft.bins()), frames_(fft.n()), spec_(columns * bins_, 0.0), weight_(columns, 0.0), power_(bins_) {}

  // One item's presence (frames values, 1 where present, 0 where absent)
  // into each listed column with its weight.
  template <class T>
  void add(spectra::RealSpectra& fft, std::span<const T> presence, std::span<const std::size_t> columns,
           std::span<const double> weights) {
    std::fill(power_.begin(), power_.end(), 0.0);
    fft.add_power_pair(presence, {}, 1.0, power_, 0.0, {});
    spread(columns, weights);
  }
  // An item of type t into the per-type columns (T + 1, as add_missing
  // lays them out), with the weights add_missing gives it.
  template <class T>
  void add_typed(spectra::RealSpectra& fft, std::span<const T> presence, std::size_t t,
                 std::span<const double> inv_type_counts, double inv_group_count) {
    const std::size_t nt = inv_type_counts.size();
    const std::size_t columns[2] = {nt, t};
    const double weights[2] = {inv_group_count, t < nt ? inv_type_counts[t] : 0.0};
    add(fft, presence, std::span<const std::size_t>(columns, t < nt ? 2 : 1),
        std::span<const double>(weights, t < nt ? 2 : 1));
  }
  // Whether any item was added to the column.
  bool any(std::size_t column) const { return weight_[column] != 0.0; }
  // The column's missing weight at lags 0 .. frames - 1, into out.
  void lags(spectra::RealSpectra& fft, std::size_t column, std::span<double> out);

 private:
  // The power spectrum in power_ into the columns, weighted.
  void spread(std::span<const std::size_t> columns, std::span<const double> weights);

  std::size_t bins_, frames_;
  std::vector<double> spec_, weight_, power_;
};

}  // namespace zodi_engine::plans::analysis::absent
