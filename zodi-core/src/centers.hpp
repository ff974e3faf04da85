#pragma once
// The centre of a set of atoms, plain or mass-weighted, from x, y, z, w
// positions (w not read), accumulated in double; and the weighted sums of a
// group made whole in a frame's cell, over the atoms present.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_core::centers {

using Vec3d = std::array<double, 3>;

// Centre of positions[i] over the indices: sum / count, or sum m_i r_i / sum
// m_i when mass_weighted. (0, 0, 0) for no indices or a zero weight sum.
// Indices must be below positions.size() (and masses.size() when weighted).
Vec3d center_of_coords(std::span<const frame::Vec4f> positions, std::span<const uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted);

// The same over frame `frame` of a chunk (positions frame * n_atoms + index).
Vec3d center_of_selection(const frame::FrameChunk& chunk, size_t frame, std::span<const uint32_t> indices,
                          std::span<const float> masses, bool mass_weighted);

// The weighted sums of one group in one frame, the group made whole in the
// frame's cell (FrameImage::whole_group, from its first atom present) and
// only its atoms present counted (all three coordinates finite): sum gets
// the sum of w_i x_i, and the sum of w_i is returned, w_i = weight(i) for
// atom i (an index into frame). The centre of the atoms present is then
// sum / returned weight, as if the absent ones were not in the group. A
// group whose atoms present lie whole as read (FrameImage::lies_whole, the
// test whole_group puts their nearest images to) is summed as read, each
// w_i x_i as a plain centre sums it (to the bit). No atom present: sum zero and 0 returned, with
// `present` (when given) false. placed(i, x) is called with the position x
// (three doubles) of each atom present that whole-making may have moved
// (none for a group summed as read). `keep`, the group's own where its
// owner keeps one, speeds up whole-making from frame to frame
// (FrameImage::whole_group).
template <class Index, class Weight, class Placed>
double whole_weighted_sum(const frame::Vec4f* frame, std::span<const Index> group,
                          const neighbors::FrameImage& image, Weight&& weight, double* sum, bool* present,
                          Placed&& placed, neighbors::WholeKeep* keep = nullptr) {
  sum[0] = sum[1] = sum[2] = 0.0;
  std::size_t first = 0;
  while (first < group.size() && !frame::finite_xyz(frame[group[first]])) ++first;
  if (present) *present = first < group.size();
  if (first == group.size()) return 0.0;
  const auto& r0 = frame[group[first]];
  const double r[3] = {static_cast<double>(r0[0]), static_cast<double>(r0[1]), static_cast<double>(r0[2])};
  // As read where the atoms present lie whole as they are (the test
  // whole_group puts their nearest images to): each difference among them
  // is then its own nearest image.
  neighbors::WholeExtent extent;  // (absent atoms passed over)
  for (std::size_t j = first + 1; j < group.size(); ++j) {
    const auto& p = frame[group[j]];
    const double d[3] = {static_cast<double>(p[0]) - r[0], static_cast<double>(p[1]) - r[1],
                         static_cast<double>(p[2]) - r[2]};
    extent.add(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  double w_sum = 0.0;
  if (image.lies_whole(extent)) {
    for (std::size_t j = first; j < group.size(); ++j) {
      const auto& p = frame[group[j]];
      if (!frame::finite_xyz(p)) continue;
      const double w = weight(group[j]);
      for (std::size_t k = 0; k < 3; ++k) sum[k] += w * static_cast<double>(p[k]);
      w_sum += w;
    }
    return w_sum;
  }
  const std::span<const Index> rest = group.subspan(first);
  const auto add = [&](std::size_t j, const double* d) {
    if (!std::isfinite(d[0] + d[1] + d[2])) return;  // absent
    const double x[3] = {r[0] + d[0], r[1] + d[1], r[2] + d[2]};
    const double w = weight(rest[j]);
    for (std::size_t k = 0; k < 3; ++k) sum[k] += w * x[k];
    w_sum += w;
    placed(rest[j], static_cast<const double*>(x));
  };
  const double zero[3] = {0.0, 0.0, 0.0};
  add(0, zero);
  image.whole_group(
      rest.size(),
      [&](std::size_t j, double* d) {
        const auto& p = frame[rest[j]];
        for (std::size_t k = 0; k < 3; ++k) d[k] = static_cast<double>(p[k]) - r[k];
      },
      add, nullptr, keep);
  return w_sum;
}

template <class Index, class Weight>
double whole_weighted_sum(const frame::Vec4f* frame, std::span<const Index> group,
                          const neighbors::FrameImage& image, Weight&& weight, double* sum,
                          bool* present = nullptr, neighbors::WholeKeep* keep = nullptr) {
  return whole_weighted_sum(frame, group, image, weight, sum, present, [](Index, const double*) {}, keep);
}

}  // namespace zodi_core::centers
