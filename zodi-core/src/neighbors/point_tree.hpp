#pragma once
// Points scattered over a space far larger than they fill (atoms that left
// the bulk of a system: a few escaped, or spread over many distances and
// directions), in a tree of boxes: each node splits its points in two
// halves along the widest side of their box, down to leaves of a few. The
// searches visit the leaves whose box comes within a distance of a point,
// whatever the spread, in time that grows with the logarithm of their
// number. Boxes are those of the points exactly as the frame holds them;
// distances to them are taken in double. All storage is kept between frames.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/cell_grid.hpp"

namespace zodi_core::neighbors {

using frame::Vec4f;

class PointTree {
 public:
  // Files the entries of `list` (atoms of `frame`, finite coordinates) whose
  // flag in `place` is `which`.
  void build(std::span<const Vec4f> frame, std::span<const uint32_t> list, std::span<const uint8_t> place,
             uint8_t which);

  void clear() noexcept {
    nodes_.clear();
    order_.clear();
  }
  bool empty() const noexcept { return order_.empty(); }
  // The filed entries (positions in the list), each leaf's contiguous.
  std::span<const uint32_t> order() const noexcept { return order_; }

  // Calls leaf(begin, end) (positions in order()) for every leaf whose box
  // lies within r of q.
  template <class Leaf>
  void within(const double (&q)[3], double r, Leaf&& leaf) const;

  // The leaves nearest q first: leaf(begin, end) answers the distance
  // within which leaves are still wanted (a negative one ends the search),
  // and `r` (the distance to start from) follows it. Returns false once a
  // leaf ended the search.
  template <class Leaf>
  bool nearest(const double (&q)[3], double& r, Leaf&& leaf) const;

 private:
  struct Node {
    std::array<float, 3> lo{}, hi{};
    uint32_t begin = 0, end = 0;
    uint32_t left = 0;  // first child (the second follows it); 0 for a leaf
  };
  static constexpr std::size_t kLeaf = 8;
  // Deep enough for 2^48 points.
  static constexpr std::size_t kDepth = 48;

  // The squared distance from q to a node's box.
  static double gap2(const Node& n, const double (&q)[3]) noexcept { return box_gap2(q, n.lo, n.hi); }

  struct Point {
    std::array<float, 3> at;
    uint32_t entry;
  };

  std::vector<Node> nodes_;
  std::vector<uint32_t> order_;
  std::vector<Point> points_;  // while building
};

template <class Leaf>
void PointTree::within(const double (&q)[3], double r, Leaf&& leaf) const {
  if (nodes_.empty() || !(r >= 0.0)) return;
  const double r2 = r * r;
  std::array<uint32_t, 2 * kDepth> stack;
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& n = nodes_[stack[--top]];
    if (gap2(n, q) > r2) continue;
    if (n.left == 0) {
      leaf(n.begin, n.end);
      continue;
    }
    stack[top++] = n.left + 1;
    stack[top++] = n.left;
  }
}

template <class Leaf>
bool PointTree::nearest(const double (&q)[3], double& r, Leaf&& leaf) const {
  if (nodes_.empty()) return true;
  std::array<uint32_t, 2 * kDepth> stack;
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& n = nodes_[stack[--top]];
    if (gap2(n, q) > r * r) continue;
    if (n.left == 0) {
      const double answer = leaf(n.begin, n.end);
      if (answer < 0.0) return false;
      r = answer;
      continue;
    }
    // The nearer child on top.
    const double g0 = gap2(nodes_[n.left], q), g1 = gap2(nodes_[n.left + 1], q);
    stack[top++] = g0 <= g1 ? n.left + 1 : n.left;
    stack[top++] = g0 <= g1 ? n.left : n.left + 1;
  }
  return true;
}

}  // namespace zodi_core::neighbors
