// Overlap queries of candidate atoms against the atoms filed in the
// placement grid, on dense and sparse grids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vorn-pack/src/spatial_hash.hpp"

using namespace vorn_pack::spatial_hash;

namespace {

AtomParams params(float r, bool use_short = false, float sr = 0.0f, float sc = 1.0f, float fs = 1.0f) {
  AtomParams p;
  p.radius = r;
  p.use_short_radius = use_short;
  p.short_radius = sr;
  p.short_radius_scale = sc;
  p.fscale = fs;
  return p;
}

// A grid over [0, 10]^3 (dense) or a huge span (sparse) holding `stored`.
SpatialHashV2 filed(const std::vector<Vec3>& stored, bool sparse, float cell = 2.0f) {
  SpatialHashV2 h({0, 0, 0}, sparse ? Vec3{1e5f, 1e5f, 1e5f} : Vec3{10, 10, 10}, cell);
  for (std::size_t i = 0; i < stored.size(); ++i) h.insert(i, stored[i]);
  return h;
}

TEST(OverlapQueryTest, EmptyHash) {
  for (bool sparse : {false, true}) {
    const SpatialHashV2 h = filed({}, sparse);
    const std::vector<Vec3> q = {{1, 1, 1}};
    const std::vector<AtomParams> qp = {params(1)};
    EXPECT_FALSE(overlaps_params(h, q, qp, {}, {}));
    EXPECT_EQ(overlap_penalty_params(h, q, qp, {}, {}), 0.0f);
    EXPECT_EQ(overlaps_short_tol_params(h, q, qp, {}, {}), 0.0f);
  }
}

TEST(OverlapQueryTest, DistancesAndDepths) {
  for (bool sparse : {false, true}) {
    const std::vector<Vec3> stored = {{5, 5, 5}, {7, 5, 5}};
    const std::vector<AtomParams> sp = {params(1), params(0.5f)};
    const SpatialHashV2 h = filed(stored, sparse);
    SCOPED_TRACE(sparse);
    // exactly at the radius sum: no overlap
    const std::vector<Vec3> touch = {{3, 5, 5}};
    EXPECT_FALSE(overlaps_params(h, touch, std::vector<AtomParams>{params(1)}, stored, sp));
    EXPECT_EQ(overlap_penalty_params(h, touch, std::vector<AtomParams>{params(1)}, stored, sp), 0.0f);
    // coincident with atom 0: depth is the radius sum
    const std::vector<Vec3> same = {{5, 5, 5}};
    EXPECT_TRUE(overlaps_params(h, same, std::vector<AtomParams>{params(0.5f)}, stored, sp));
    EXPECT_EQ(overlap_penalty_params(h, same, std::vector<AtomParams>{params(0.5f)}, stored, sp),
              (1.5f - 1e-6f) * (1.5f - 1e-6f));  // the distance is at least 1e-6
    // between both: 1.2 from atom 0 (sum 1.5), 0.8 from atom 1 (sum 1.0)
    const std::vector<Vec3> mid = {{6.2f, 5, 5}};
    const float depth0 = 1.5f - std::sqrt(1.2f * 1.2f), depth1 = 1.0f - 0.8f;
    EXPECT_NEAR(overlap_penalty_params(h, mid, std::vector<AtomParams>{params(0.5f)}, stored, sp),
                depth0 * depth0 + depth1 * depth1, 1e-5f);
  }
}

TEST(OverlapQueryTest, OutsideDenseGridUsesBorderCells) {
  const std::vector<Vec3> stored = {{9.5f, 5, 5}, {0.5f, 5, 5}};
  const std::vector<AtomParams> sp = {params(1), params(1)};
  const SpatialHashV2 h = filed(stored, false);
  // far outside in +x: judged against the border cells, where atom 0 lies
  const std::vector<Vec3> far = {{50, 5, 5}};
  EXPECT_FALSE(overlaps_params(h, far, std::vector<AtomParams>{params(1)}, stored, sp));
  // a radius large enough to reach atom 0 from the outside is seen
  EXPECT_TRUE(overlaps_params(h, far, std::vector<AtomParams>{params(41)}, stored, sp));
  // but atom 1, far from the border cells, is not even with a huge radius
  EXPECT_EQ(overlap_penalty_params(h, far, std::vector<AtomParams>{params(49)}, stored, sp),
            (49.0f + 1.0f - std::sqrt(40.5f * 40.5f)) * (49.0f + 1.0f - std::sqrt(40.5f * 40.5f)));
}

TEST(OverlapQueryTest, ShortRangePenalty) {
  for (bool sparse : {false, true}) {
    const std::vector<Vec3> stored = {{5, 5, 5}};
    // distance 2.2: beyond the full sum 2, within the short sum 2.5
    const std::vector<Vec3> q = {{7.2f, 5, 5}};
    const float dd = 2.2f * 2.2f, t = dd - 2.5f * 2.5f;
    const std::vector<AtomParams> sp_short = {params(1, true, 1.25f, 4.0f, 2.0f)};
    const std::vector<AtomParams> sp_plain = {params(1, false, 1.25f, 4.0f, 2.0f)};
    const SpatialHashV2 h = filed(stored, sparse);
    const std::vector<AtomParams> qp = {params(1, false, 1.25f, 1.0f, 1.0f)};
    EXPECT_NEAR(overlaps_short_tol_params(h, q, qp, stored, sp_short), 2.0f * std::sqrt(4.0f) * t * t, 1e-4f);
    EXPECT_EQ(overlaps_short_tol_params(h, q, qp, stored, sp_plain), 0.0f);  // nobody uses short radii
    const std::vector<AtomParams> zero = {params(1, true, 0.0f)};
    EXPECT_EQ(overlaps_short_tol_params(h, q, std::vector<AtomParams>{params(1, true, 0.0f)}, stored, zero), 0.0f);
    // a full overlap anywhere gives +infinity, also after short contributions
    const std::vector<Vec3> q2 = {{7.2f, 5, 5}, {5.5f, 5, 5}, {7.2f, 5, 5}};
    const std::vector<AtomParams> qp2 = {qp[0], qp[0], qp[0]};
    EXPECT_EQ(overlaps_short_tol_params(h, q2, qp2, stored, sp_short), std::numeric_limits<float>::infinity());
  }
}

TEST(OverlapQueryTest, AgreesWithBruteForce) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 10.0f), ur(0.3f, 1.0f);
  for (bool sparse : {false, true}) {
    std::vector<Vec3> stored(300);
    std::vector<AtomParams> sp(300);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      stored[i] = {u(rng), u(rng), u(rng)};
      sp[i] = params(ur(rng));
    }
    const SpatialHashV2 h = filed(stored, sparse, 2.0f);
    for (int trial = 0; trial < 50; ++trial) {
      const std::vector<Vec3> q = {{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
      const std::vector<AtomParams> qp = {params(ur(rng)), params(ur(rng))};
      bool any = false;
      double total = 0;
      for (std::size_t i = 0; i < q.size(); ++i)
        for (std::size_t s = 0; s < stored.size(); ++s) {
          double dd = 0;
          for (int k = 0; k < 3; ++k) dd += double(q[i][k] - stored[s][k]) * (q[i][k] - stored[s][k]);
          const double r = double(qp[i].radius) + sp[s].radius;
          if (r * r > dd) {
            any = true;
            total += (r - std::sqrt(dd)) * (r - std::sqrt(dd));
          }
        }
      EXPECT_EQ(overlaps_params(h, q, qp, stored, sp), any);
      EXPECT_NEAR(overlap_penalty_params(h, q, qp, stored, sp), total, 1e-4 * total + 1e-5);
    }
  }
}

}  // namespace

TEST(OverlapQueryTest, PeriodicBoxUsesTheMinimumImage) {
  using zodi_core::pbc::PbcBox;
  for (float edge : {3.0f, 10.0f}) {  // a box of two cells and one of five
    SCOPED_TRACE(edge);
    const PbcBox box = *PbcBox::from_size({edge, edge, edge});
    AtomGrid grid({0, 0, 0}, {edge, edge, edge}, 2.0f, box);
    const std::vector<Vec3> stored = {{0.2f, 1, 1}};
    grid.insert(0, stored[0]);
    const std::vector<AtomParams> sp = {params(1)};
    // 0.5 apart through the face at x = 0 (and at x = -edge + 0.3, an image further out).
    for (const Vec3& q : {Vec3{edge - 0.3f, 1, 1}, Vec3{-0.3f, 1, 1}, Vec3{2 * edge - 0.3f, 1 + edge, 1}}) {
      const std::vector<Vec3> query = {q};
      const std::vector<AtomParams> qp = {params(0.5f)};
      EXPECT_TRUE(overlaps_params(grid.hash(), query, qp, grid.filed(), sp, box));
      // counted once: depth 1.5 - 0.5
      EXPECT_NEAR(overlap_penalty_params(grid.hash(), query, qp, grid.filed(), sp, box), 1.0f, 1e-5f);
    }
    const std::vector<Vec3> far = {{edge - 0.3f, 1, 1}};
    if (edge > 5) EXPECT_FALSE(overlaps_params(grid.hash(), far, std::vector<AtomParams>{params(0.5f)}, stored, sp));
  }
}

TEST(OverlapQueryTest, OwnImagePairsAgreeWithBruteForce) {
  // Random-walk copies longer than half the box, started anywhere (outside
  // it too): the pairs that meet through an image other than their direct
  // difference, found on the grid, against every image of every pair. The
  // grid is left empty: the same walk again gives the same figure.
  using zodi_core::pbc::PbcBox;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), ur(0.6f, 1.0f);
  for (const float edge : {4.5f, 12.0f}) {
    const PbcBox box = *PbcBox::from_size({edge, edge + 1.0f, edge});
    AtomGrid grid({0, 0, 0}, {edge, edge + 1.0f, edge}, 2.0f, box);
    int meeting = 0;  // copies that meet their images, for the figures to mean something
    for (int copy = 0; copy < 20; ++copy) {
      std::vector<Vec3> points{{30.0f * u(rng), 30.0f * u(rng), 30.0f * u(rng)}};
      std::vector<AtomParams> radii{params(ur(rng))};
      while (points.size() < 150) {
        Vec3 step{u(rng), u(rng), u(rng)};
        const float n = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
        const Vec3& p = points.back();
        points.push_back({p[0] + 1.5f * step[0] / n, p[1] + 1.5f * step[1] / n, p[2] + 1.5f * step[2] / n});
        radii.push_back(params(ur(rng)));
      }
      double total = 0;
      bool touches = false;
      for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
          double best = std::numeric_limits<double>::infinity();
          bool through = false;
          // The images around the nearest one on every axis.
          double direct[3];
          long near[3];
          for (int k = 0; k < 3; ++k) {
            direct[k] = double(points[i][k]) - points[j][k];
            near[k] = -std::lround(direct[k] / box.length[k]);
          }
          for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
              for (int c = -1; c <= 1; ++c) {
                const long n[3] = {near[0] + a, near[1] + b, near[2] + c};
                double dd = 0;
                for (int k = 0; k < 3; ++k) {
                  const double d = direct[k] + double(n[k]) * box.length[k];
                  dd += d * d;
                }
                if (dd < best) {
                  best = dd;
                  through = n[0] != 0 || n[1] != 0 || n[2] != 0;
                }
              }
          if (!through) continue;
          const double r = double(radii[i].radius) + radii[j].radius;
          if (r * r > best) total += (r - std::sqrt(best)) * (r - std::sqrt(best));
          touches = touches || best < 1.2 * 1.2;
        }
      SCOPED_TRACE(copy);
      meeting += total > 0;
      EXPECT_NEAR(own_image_penalty_params(points, radii, grid), total, 1e-4 * total + 1e-5);
      EXPECT_NEAR(own_image_penalty_params(points, radii, grid), total, 1e-4 * total + 1e-5);
      EXPECT_EQ(touches_own_image(points, 1.2f, grid), touches);
    }
    EXPECT_GT(meeting, 5) << edge;
  }
}
