/*
 * Places one centroid per graph node. Edges are validated and turned into a sorted, deduplicated
 * adjacency list. A breadth-first search from the root gives the visit order, parents and depths.
 * Each node's children are then set at distance `s` along directions built from the node's own
 * direction, a branch cone and the edge torsion, with a random jitter in random_walk mode. A fixed
 * 96-step spring-and-repulsion relaxation follows, and it keeps the root at the origin. The
 * generator is keyed by seed ^ kLayoutSeedSalt and is drawn in placement order, so one seed always
 * gives one layout.
 */
#include "vorn-build/src/polymer/layout.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>

#include "support/src/random.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "zodi-core/src/vec3_math.hpp"

namespace vorn_build::polymer {

namespace {

using namespace zodi_core::vec3_math;
using vorn_pack::Err;
using vorn_pack::PackError;

constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

Vec3 normalise(const Vec3& v) {
  const float n = norm(v);
  // A zero-length vector becomes the x axis instead of dividing by zero.
  return n > 1e-12f ? Vec3{v[0] / n, v[1] / n, v[2] / n} : Vec3{1.0f, 0.0f, 0.0f};
}

// v turned about the unit axis k by theta (Rodrigues).
Vec3 rotate_about(const Vec3& v, const Vec3& k, float theta) {
  const float ct = std::cos(theta), st = std::sin(theta);
  return add(add(scale(v, ct), scale(cross(k, v), st)), scale(k, dot(k, v) * (1.0f - ct)));
}

PackError invalid(const char* message) { return PackError::InvalidConfig(message); }

}  // namespace

vorn_pack::PResult<std::vector<Vec3>> layout_graph_centroids(std::uint64_t n, const std::vector<GraphEdgeSpec>& edges,
                                                             std::uint64_t root, const std::string& mode, float s,
                                                             const Vec3& axis, std::uint64_t seed) {
  if (root >= n) return Err(invalid("polymer graph root references invalid node"));
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> lookup;
  std::vector<std::vector<std::uint64_t>> adj(n);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto a = edges[i].from, b = edges[i].to;
    if (a >= n || b >= n || a == b) return Err(invalid("polymer graph edge references invalid node"));
    // Both orientations map to the same edge index; a second edge between the same two nodes
    // overwrites the first one's index.
    lookup[{a, b}] = i;
    lookup[{b, a}] = i;
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  // Sorting and deduplicating fixes children to ascending node order whatever the edge order,
  // which in turn fixes the placement order and the sequence of random draws.
  for (auto& l : adj) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }

  std::vector<std::uint64_t> order;
  std::vector<std::optional<std::uint64_t>> parent(n);
  std::vector<std::uint64_t> depth(n, 0);
  std::vector<bool> visited(n, false);
  std::deque<std::uint64_t> queue{root};
  visited[root] = true;
  while (!queue.empty()) {
    const auto u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (const auto v : adj[u]) {
      if (visited[v]) continue;
      visited[v] = true;
      parent[v] = u;
      depth[v] = depth[u] + 1;
      queue.push_back(v);
    }
  }
  // Any node the search never reached lies in another component.
  if (order.size() < n) return Err(invalid("polymer graph must be connected"));

  std::vector<std::vector<std::uint64_t>> children(n);
  for (std::uint64_t k = 0; k < n; ++k)
    if (parent[k]) children[*parent[k]].push_back(k);

  const Vec3 a = normalise(axis);
  std::vector<Vec3> dir(n, a);
  std::vector<std::optional<Vec3>> pos(n);
  pos[root] = Vec3{0.0f, 0.0f, 0.0f};
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed ^ kLayoutSeedSalt);
  const bool random_walk = mode == "random_walk";
  // Both distances scale with the spacing but have floors: s = 1.5 gives 1.6 and 1.4 (the floors),
  // while s = 3 gives 2.16 and 2.04.
  const float min_separation = std::max(0.72f * s, 1.6f);
  const float repulsion_radius = std::max(0.68f * s, 1.4f);

  for (const auto u : order) {
    const auto& kids = children[u];
    const std::size_t m = kids.size();
    if (m == 0) continue;
    const Vec3 P = *pos[u];
    const Vec3 e = normalise(dir[u]);
    const Vec3 e1 = normalise(e);
    // The helper vector is chosen away from e so the cross product never collapses; p and q then
    // span the plane perpendicular to e.
    const Vec3 r = std::fabs(e1[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    const Vec3 p = normalise(cross(e1, r));
    const Vec3 q = normalise(cross(e1, p));
    // The fan of siblings turns 0.37 rad per depth level, so fans at successive levels do not line
    // up.
    const float phase = 0.37f * static_cast<float>(depth[u]);
    for (std::size_t i = 0; i < m; ++i) {
      const auto child = kids[i];
      if (pos[child]) continue;
      const auto found = lookup.find({u, child});
      if (found == lookup.end() || found->second >= edges.size())
        return Err(invalid("polymer graph layout edge lookup failed"));
      const GraphEdgeSpec& edge = edges[found->second];
      const bool staggered = edge.branch_spread == "staggered";
      // rho is the cone's radial weight against the axial 0.55: the root's children and staggered
      // edges splay wider.
      const float rho = staggered ? (depth[u] == 0 ? 0.92f : 0.78f) : (depth[u] == 0 ? 0.8f : 0.68f);

      float theta = 0.0f;
      const std::string& tm = edge.torsion_mode;
      if (tm == "cis") {
        theta = 0.0f;
      } else if (tm == "gauche_plus") {
        theta = 1.0471976f;
      } else if (tm == "gauche_minus") {
        theta = -1.0471976f;
      } else if (tm == "sample_window") {
        float lo = -30.0f, hi = 30.0f;
        if (edge.torsion_window_deg) {
          lo = std::min((*edge.torsion_window_deg)[0], (*edge.torsion_window_deg)[1]);
          hi = std::max((*edge.torsion_window_deg)[0], (*edge.torsion_window_deg)[1]);
        }
        if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo))
          return Err(invalid("polymer graph torsion window must have finite bounds"));
        theta = rng.uniform_f32_inclusive(lo, hi) * kDegToRad;
      } else {
        // "trans" and any other mode use torsion_deg when given, else π; gauche is ±60°, and a
        // sample_window draw accepts its bounds in either order, defaulting to ±30°.
        theta = edge.torsion_deg ? *edge.torsion_deg * kDegToRad : kPi;
      }

      Vec3 c;
      if (m == 1) {
        // Turning e about itself leaves it unchanged, so a single child continues straight along
        // the parent direction whatever theta is.
        c = std::fabs(theta) <= 1e-8f ? e : rotate_about(e, e, theta);
      } else {
        // For m = 3 at the root, phi is 0, 2.09 and 4.19 rad; with rho 0.8 each child leans about
        // 55.5° off the axis (atan(0.8 / 0.55)).
        const float phi = (static_cast<float>(i) * kTwoPi) / static_cast<float>(m) + phase;
        const Vec3 v = add(add(scale(e, 0.55f), scale(p, rho * std::cos(phi))), scale(q, rho * std::sin(phi)));
        const Vec3 nh = normalise(v);
        c = std::fabs(theta) > 1e-8f ? rotate_about(nh, e1, theta) : nh;
      }

      if (random_walk) {
        const Vec3 w = normalise(c);
        const Vec3 r2 = std::fabs(w[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
        const Vec3 p2 = normalise(cross(w, r2));
        const Vec3 q2 = normalise(cross(w, p2));
        bool placed = false;
        // Each try shifts the direction by up to ±0.45 along two perpendicular axes and
        // renormalises. It is accepted only if every placed centroid except the parent lies at
        // least min_separation away.
        for (int attempt = 0; attempt < 512 && !placed; ++attempt) {
          const float alpha = rng.uniform_f32(-0.45f, 0.45f);
          const float beta = rng.uniform_f32(-0.45f, 0.45f);
          const Vec3 c2 = normalise(add(add(c, scale(p2, alpha)), scale(q2, beta)));
          const Vec3 X = add(P, scale(c2, s));
          bool clear = true;
          for (std::uint64_t j = 0; j < n && clear; ++j)
            if (j != u && pos[j] && norm(sub(X, *pos[j])) < min_separation) clear = false;
          if (clear) {
            dir[child] = c2;
            pos[child] = X;
            placed = true;
          }
        }
        // After 512 failed tries the unjittered direction is used, even though it may crowd a
        // neighbour.
        if (!placed) {
          dir[child] = c;
          pos[child] = add(P, scale(c, s));
        }
      } else {
        dir[child] = c;
        pos[child] = add(P, scale(c, s));
      }
    }
  }
  std::vector<Vec3> X(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    if (!pos[k]) return Err(invalid("polymer graph layout left unplaced nodes"));
    X[k] = *pos[k];
  }

  std::vector<Vec3> F(n);
  // The repulsion of each pair closer than its radius, applied in the order
  // of the full pair loop (i ascending, then j > i ascending) so that the
  // forces add up bit for bit the same; a cell grid finds the close pairs
  // in linear time when every position is finite.
  CellGrid grid;
  std::vector<std::uint64_t> near;
  // Coincident points get a floored distance of 0.0001 to avoid dividing by zero; with a radius of
  // 1.6 and a distance of 1.0, each node moves 0.048 apart.
  const auto repel = [&](std::uint64_t i, std::uint64_t j) {
    const Vec3 d = sub(X[j], X[i]);
    const float dist = std::max(norm(d), 0.0001f);
    if (!(dist < repulsion_radius)) return;
    const float f = (repulsion_radius - dist) * 0.08f;
    const Vec3 u{d[0] / dist, d[1] / dist, d[2] / dist};
    F[i] = sub(F[i], scale(u, f));
    F[j] = add(F[j], scale(u, f));
  };
  for (int iteration = 0; iteration < 96; ++iteration) {
    std::fill(F.begin(), F.end(), Vec3{0.0f, 0.0f, 0.0f});
    // Each edge acts as a spring toward the spacing: with s = 1.5 and a distance of 2.0, both ends
    // move 0.08 toward each other, and a shorter edge pushes them apart.
    for (const auto& edge : edges) {
      const Vec3 d = sub(X[edge.to], X[edge.from]);
      const float dist = std::max(norm(d), 0.0001f);
      const float f = (dist - s) * 0.16f;
      const Vec3 u{d[0] / dist, d[1] / dist, d[2] / dist};
      F[edge.from] = add(F[edge.from], scale(u, f));
      F[edge.to] = sub(F[edge.to], scale(u, f));
    }
    const bool finite = std::all_of(X.begin(), X.end(), [](const Vec3& x) {
      return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
    });
    // The grid cannot bin non-finite coordinates, so the all-pairs loop takes over.
    if (!finite) {
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i + 1; j < n; ++j) repel(i, j);
    } else {
      grid.build(X, nullptr, repulsion_radius);
      for (std::uint64_t i = 0; i < n; ++i) {
        near.clear();
        grid.for_each_near(X[i], [&](std::size_t j) {
          // Keeping only j > i and sorting reproduces the pair order of the full loop.
          if (j > i) near.push_back(j);
        });
        std::sort(near.begin(), near.end());
        for (const auto j : near) repel(i, j);
      }
    }
    // The root gets no force and the frame is shifted onto it, so the root stays at the origin.
    F[root] = Vec3{0.0f, 0.0f, 0.0f};
    for (std::uint64_t k = 0; k < n; ++k) X[k] = add(X[k], F[k]);
    const Vec3 origin = X[root];
    for (auto& x : X) x = sub(x, origin);
  }
  return X;
}

}  // namespace vorn_build::polymer
