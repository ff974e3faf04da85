/*
 * Builds the box tree that the header's searches walk. The chosen entries' positions are copied
 * into points_, then nodes_ is read front to back while children are appended to it, so every
 * node's box is set before it is split.
 */
#include "zodi-core/src/neighbors/point_tree.hpp"

#include <algorithm>

namespace zodi_core::neighbors {

void PointTree::build(std::span<const Vec4f> frame, std::span<const uint32_t> list, std::span<const uint8_t> place,
                      uint8_t which) {
  points_.clear();
  nodes_.clear();
  order_.clear();
  for (std::size_t e = 0; e < list.size(); ++e)
    if (place[e] == which) {
      const Vec4f& p = frame[list[e]];
      points_.push_back(Point{{p[0], p[1], p[2]}, static_cast<uint32_t>(e)});
    }
  // With no points nodes_ stays empty, and the searches return at once.
  if (points_.empty()) return;
  // Nodes are made parent first, each pair of children side by side; a
  // node's box is that of its points.
  nodes_.push_back(Node{{}, {}, 0, static_cast<uint32_t>(points_.size()), 0});
  for (std::size_t done = 0; done < nodes_.size(); ++done) {
    // A copy, written back below: the push_backs may reallocate nodes_.
    Node n = nodes_[done];
    n.lo = n.hi = points_[n.begin].at;
    for (uint32_t i = n.begin + 1; i < n.end; ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        n.lo[k] = std::min(n.lo[k], points_[i].at[k]);
        n.hi[k] = std::max(n.hi[k], points_[i].at[k]);
      }
    if (n.end - n.begin > kLeaf) {
      // Halves by the median along the widest side.
      std::size_t axis = 0;
      for (std::size_t k = 1; k < 3; ++k)
        if (double(n.hi[k]) - n.lo[k] > double(n.hi[axis]) - n.lo[axis]) axis = k;
      // For example, 20 points split 10 and 10, and those split again into 5 and 5, which stay
      // leaves.
      const uint32_t mid = n.begin + (n.end - n.begin) / 2;
      std::nth_element(points_.begin() + n.begin, points_.begin() + mid, points_.begin() + n.end,
                       [axis](const Point& x, const Point& y) { return x.at[axis] < y.at[axis]; });
      // Children always follow the root at index 0, so left is never 0 for a split node.
      n.left = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{{}, {}, n.begin, mid, 0});
      nodes_.push_back(Node{{}, {}, mid, n.end, 0});
    }
    nodes_[done] = n;
  }
  // Leaf ranges [begin, end) index order_ directly.
  for (const Point& p : points_) order_.push_back(p.entry);
}

}  // namespace zodi_core::neighbors
