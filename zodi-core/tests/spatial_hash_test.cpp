// Spatial hash (dense grid and sparse map) and the packer's periodic box.
// Neighbour queries are checked against brute force over random points, with
// and without periodic images.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/pbc.hpp"
#include "zodi-core/src/spatial_hash_v2.hpp"

using zodi_core::pbc::PbcBox;
using zodi_core::spatial_hash_v2::CellKey;
using zodi_core::spatial_hash_v2::SpatialHashV2;
using zodi_core::spatial_hash_v2::Vec3;

namespace {

constexpr std::size_t kNone = SpatialHashV2::kNone;

std::vector<std::size_t> neighbours(const SpatialHashV2& h, const Vec3& p) {
  std::vector<std::size_t> out;
  h.for_each_neighbor(p, [&](std::size_t id) { out.push_back(id); });
  return out;
}

CellKey cell3(const SpatialHashV2& h, const Vec3& p) {
  const std::size_t f = h.flat_index(p);
  const auto& d = h.dims();
  return {std::int32_t(f / std::size_t(d[2] * d[1])), std::int32_t((f / std::size_t(d[2])) % std::size_t(d[1])),
          std::int32_t(f % std::size_t(d[2]))};
}

bool near_cells(const CellKey& a, const CellKey& b) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(std::int64_t(a[k]) - std::int64_t(b[k])) > 1) return false;
  return true;
}

// Entries the query at q must visit: those whose cell (clamped for a dense
// grid, raw for a sparse map) is within one cell of q's on every axis.
std::multiset<std::size_t> expected(const SpatialHashV2& h, const std::vector<Vec3>& pos,
                                    const std::vector<bool>& filed, const Vec3& q) {
  std::multiset<std::size_t> s;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    if (!filed[i]) continue;
    const bool hit = h.is_dense() ? near_cells(cell3(h, pos[i]), cell3(h, q)) : near_cells(h.cell_of(pos[i]), h.cell_of(q));
    if (hit) s.insert(i);
  }
  return s;
}

Vec3 draw(vorn_support::rng::ChaCha12& rng, float lo, float hi) {
  return {rng.uniform_f32(lo, hi), rng.uniform_f32(lo, hi), rng.uniform_f32(lo, hi)};
}

}  // namespace

TEST(SpatialHash, GridGeometryAndClamping) {
  SpatialHashV2 h({0, 0, 0}, {10, 10, 10}, 2.5f);
  ASSERT_TRUE(h.is_dense());
  EXPECT_EQ(h.dims(), (CellKey{4, 4, 4}));
  EXPECT_EQ(h.origin(), (CellKey{0, 0, 0}));
  EXPECT_EQ(cell3(h, {10, 10, 10}), (CellKey{3, 3, 3}));
  EXPECT_EQ(cell3(h, {-50, 5, 5}), (CellKey{0, 2, 2}));
  EXPECT_EQ(h.flat_index({2.5f, 0, 7.5f}), std::size_t((1 * 4 + 0) * 4 + 3));  // z fastest

  SpatialHashV2 one({0.5f, 0, 0}, {1.5f, 1, 1}, 1);
  EXPECT_EQ(one.dims(), (CellKey{1, 1, 1}));
  EXPECT_EQ(one.origin(), (CellKey{0, 0, 0}));
  EXPECT_EQ(one.flat_index({1.5f, 0.5f, 0.5f}), 0u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float cell : {0.0f, -3.0f, nan}) EXPECT_EQ(SpatialHashV2({0, 0, 0}, {1, 1, 1}, cell).cell_size(), 1e-6f);
  // Empty, reversed, infinite or NaN extents give one cell; a non-finite low
  // corner gives origin 0; a negative corner its floored key.
  SpatialHashV2 odd({5, 7, -inf}, {5, 3, 4}, 1);
  EXPECT_EQ(odd.dims(), (CellKey{1, 1, 1}));
  EXPECT_EQ(odd.origin(), (CellKey{5, 7, 0}));
  SpatialHashV2 neg({-2.5f, nan, 0}, {2.5f, 1, 1}, 1);
  EXPECT_EQ(neg.dims(), (CellKey{5, 1, 1}));
  EXPECT_EQ(neg.origin(), (CellKey{-3, 0, 0}));
  // Keys saturate; NaN coordinates key to 0.
  EXPECT_EQ(SpatialHashV2::cell_key(1e30f, 1e-6f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(SpatialHashV2::cell_key(-1e30f, 1.0f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(SpatialHashV2::cell_key(nan, 1.0f), 0);
}

TEST(SpatialHash, DenseLimitIsSixteenMillionCells) {
  EXPECT_TRUE(SpatialHashV2({0, 0, 0}, {400, 200, 200}, 1).is_dense());
  EXPECT_FALSE(SpatialHashV2({0, 0, 0}, {16000001, 1, 1}, 1).is_dense());
  EXPECT_FALSE(SpatialHashV2({0, 0, 0}, {1e9f, 1e9f, 1e9f}, 1e-6f).is_dense());  // product overflows 64 bits
}

TEST(SpatialHash, ChainsOccupiedListAndUpdates) {
  for (bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    SpatialHashV2 h({0, 0, 0}, dense ? Vec3{10, 10, 10} : Vec3{1e6f, 1e6f, 1e6f}, 2.5f);
    ASSERT_EQ(h.is_dense(), dense);
    const Vec3 p{1, 1, 1};
    for (std::size_t id : {3u, 9u, 4u}) h.insert(id, p);
    EXPECT_EQ(neighbours(h, p), (std::vector<std::size_t>{4, 9, 3}));
    EXPECT_EQ(h.entry_bound(), 10u);
    h.update(9, p, {2, 2, 2});  // same cell: nothing changes, order kept
    EXPECT_EQ(neighbours(h, p), (std::vector<std::size_t>{4, 9, 3}));
    h.remove(9, p);
    h.remove(9, p);   // already gone
    h.remove(77, p);  // never inserted
    EXPECT_EQ(neighbours(h, p), (std::vector<std::size_t>{4, 3}));
    h.update(3, p, {9, 9, 9});
    EXPECT_EQ(neighbours(h, p), (std::vector<std::size_t>{4}));
    EXPECT_EQ(neighbours(h, {9, 9, 9}), (std::vector<std::size_t>{3}));
    // An update from a cell that does not hold the id still files it.
    h.update(5, {5, 5, 5}, {9.5f, 9.5f, 9.5f});
    EXPECT_EQ(neighbours(h, {9, 9, 9}), (std::vector<std::size_t>{5, 3}));
    h.clear();
    EXPECT_TRUE(neighbours(h, p).empty());
    EXPECT_TRUE(neighbours(h, {9, 9, 9}).empty());
    EXPECT_EQ(h.entry_bound(), 0u);
    EXPECT_EQ(h.is_dense(), dense);
  }

  SpatialHashV2 h({0, 0, 0}, {10, 10, 10}, 2.5f);
  const Vec3 a{1, 1, 1}, b{6, 6, 6}, c{9, 1, 1};
  h.insert(5, a);
  h.insert(6, b);
  h.insert(7, c);
  auto occupied = [&] {
    std::vector<std::size_t> v;
    h.for_each_occupied_cell([&](std::size_t f) { v.push_back(f); });
    return v;
  };
  EXPECT_EQ(occupied(), (std::vector<std::size_t>{h.flat_index(c), h.flat_index(b), h.flat_index(a)}));
  h.remove(6, b);  // a cell in the middle of the list
  EXPECT_TRUE(h.cell_is_empty(h.flat_index(b)));
  EXPECT_EQ(h.cell_head(h.flat_index(b)), kNone);
  EXPECT_EQ(occupied(), (std::vector<std::size_t>{h.flat_index(c), h.flat_index(a)}));
  h.remove(7, c);  // the head of the list
  h.remove(5, a);
  EXPECT_TRUE(occupied().empty());
  EXPECT_EQ(h.occupied_head(), kNone);
  // Two different raw cells outside the grid clamp to one cell: the entry is
  // filed again at the front of that cell's chain.
  h.insert(1, {20, 1, 1});
  h.insert(2, {30, 1, 1});
  EXPECT_EQ(neighbours(h, {9, 1, 1}), (std::vector<std::size_t>{2, 1}));
  h.update(1, {20, 1, 1}, {40, 1, 1});
  EXPECT_EQ(neighbours(h, {9, 1, 1}), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(occupied().size(), 1u);
}

TEST(SpatialHash, BorderQueriesStayInsideTheGridSparseLooksEverywhere) {
  SpatialHashV2 dense({0, 0, 0}, {10, 10, 10}, 2.5f);
  SpatialHashV2 sparse({0, 0, 0}, {1e5f, 1e5f, 1e4f}, 2.5f);
  ASSERT_FALSE(sparse.is_dense());
  // Across the low face: no wrap to the far side of a dense grid; a sparse
  // map files the raw negative cell.
  for (SpatialHashV2* h : {&dense, &sparse}) {
    h->insert(1, {9.9f, 1, 1});
    h->insert(2, {-1, 1, 1});
  }
  EXPECT_EQ(neighbours(dense, {0.1f, 1, 1}), (std::vector<std::size_t>{2}));
  EXPECT_EQ(neighbours(sparse, {0.1f, 1, 1}), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(neighbours(sparse, {-5.1f, 1, 1}).empty());
  EXPECT_EQ(neighbours(dense, {-5.1f, 1, 1}), (std::vector<std::size_t>{2}));  // clamped into cell 0
}

TEST(SpatialHash, RandomOperationsMatchBruteForce) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(2024);
  struct Setup {
    Vec3 lo, hi;
    float cell;
  } setups[] = {
      {{-5, -5, -5}, {15, 12, 9}, 2.0f},    // dense, points also outside
      {{0, 0, 0}, {3e3f, 3e3f, 3e3f}, 1.5f},  // sparse
  };
  for (const Setup& s : setups) {
    SpatialHashV2 h(s.lo, s.hi, s.cell);
    SCOPED_TRACE(h.is_dense() ? "dense" : "sparse");
    const std::size_t n = 400;
    std::vector<Vec3> pos(n);
    std::vector<bool> filed(n, false);
    const float lo = h.is_dense() ? -10.0f : -4.0f, hi = h.is_dense() ? 20.0f : 12.0f;
    for (int round = 0; round < 6; ++round) {
      for (int op = 0; op < 600; ++op) {
        const std::size_t id = rng.index(n);
        const Vec3 p = draw(rng, lo, hi);
        if (!filed[id]) {
          h.insert(id, p);
          pos[id] = p;
          filed[id] = true;
        } else if (rng.below_u32(4) == 0) {
          h.remove(id, pos[id]);
          filed[id] = false;
        } else {
          // Small moves keep many entries in their cell.
          const Vec3 q = rng.below_u32(2) ? p : Vec3{pos[id][0] + 0.3f, pos[id][1] - 0.2f, pos[id][2] + 0.1f};
          h.update(id, pos[id], q);
          pos[id] = q;
        }
      }
      for (int k = 0; k < 50; ++k) {
        const Vec3 q = draw(rng, lo - 3, hi + 3);
        const auto got = neighbours(h, q);
        EXPECT_EQ(std::multiset<std::size_t>(got.begin(), got.end()), expected(h, pos, filed, q));
        // Everything within one cell edge is found.
        std::set<std::size_t> gs(got.begin(), got.end());
        for (std::size_t i = 0; i < n; ++i) {
          if (!filed[i]) continue;
          float d2 = 0;
          for (int a = 0; a < 3; ++a) d2 += (pos[i][a] - q[a]) * (pos[i][a] - q[a]);
          if (d2 <= h.cell_size() * h.cell_size() * 0.999f) {
            EXPECT_TRUE(gs.count(i)) << i;
          }
        }
      }
      if (h.is_dense()) {
        // Exactly the non-empty cells are on the occupied list.
        std::set<std::size_t> want, listed;
        for (std::size_t i = 0; i < n; ++i)
          if (filed[i]) want.insert(h.flat_index(pos[i]));
        h.for_each_occupied_cell([&](std::size_t f) { EXPECT_TRUE(listed.insert(f).second) << "listed twice"; });
        EXPECT_EQ(listed, want);
        for (std::size_t f = 0; f < h.cell_count(); ++f)
          EXPECT_EQ(h.cell_is_empty(f), want.count(f) == 0) << f;
      }
    }
  }
}

TEST(SpatialHash, PeriodicNeighboursThroughImageQueries) {
  // The packer files wrapped positions and queries the images of a point; with
  // cells no smaller than the cutoff every minimum-image neighbour is found.
  auto box = PbcBox::from_bounds({-2, 0, 1}, {10, 9, 7});
  ASSERT_TRUE(box.ok());
  const float cutoff = 1.5f;
  SpatialHashV2 h(box->min, box->max, cutoff);
  auto rng = vorn_support::rng::ChaCha12::from_seed(99);
  std::vector<Vec3> pos;
  for (std::size_t i = 0; i < 300; ++i) {
    const Vec3 p = box->wrap(draw(rng, -20, 20));
    for (int a = 0; a < 3; ++a) {
      ASSERT_GE(p[a], box->min[a]);
      ASSERT_LE(p[a], box->max[a]);
    }
    pos.push_back(p);
    h.insert(i, p);
  }
  for (std::size_t i = 0; i < pos.size(); ++i) {
    std::set<std::size_t> found;
    for (int sx = -1; sx <= 1; ++sx)
      for (int sy = -1; sy <= 1; ++sy)
        for (int sz = -1; sz <= 1; ++sz) {
          const Vec3 q{pos[i][0] + sx * box->length[0], pos[i][1] + sy * box->length[1], pos[i][2] + sz * box->length[2]};
          h.for_each_neighbor(q, [&](std::size_t id) { found.insert(id); });
        }
    for (std::size_t j = 0; j < pos.size(); ++j) {
      double d2 = 0;
      for (int a = 0; a < 3; ++a) {
        double d = double(pos[j][a]) - double(pos[i][a]);
        d -= double(box->length[a]) * std::round(d / double(box->length[a]));
        d2 += d * d;
      }
      if (d2 <= double(cutoff) * cutoff * 0.999) {
        EXPECT_TRUE(found.count(j)) << i << " " << j;
      }
    }
  }
}

TEST(PbcBox, ConstructionAndWrap) {
  auto bad = PbcBox::from_bounds({0, 0, 0}, {10, 0, 10});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), zodi_core::ZodiErrorKind::Invalid);
  EXPECT_EQ(bad.error().detail(), "pbc bounds must have max > min");
  auto bad2 = PbcBox::from_size({10, 10, 0});
  ASSERT_FALSE(bad2.ok());
  EXPECT_EQ(bad2.error().to_string(), "invalid: pbc box size must be positive");
  EXPECT_FALSE(PbcBox::from_size({10, -1, 10}).ok());
  EXPECT_TRUE(PbcBox::from_bounds({0, 0, 0}, {std::nanf(""), 1, 1}).ok());  // NaN edge not rejected

  auto b = PbcBox::from_size({10, 10, 10});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->min, (Vec3{0, 0, 0}));
  EXPECT_EQ(b->max, (Vec3{10, 10, 10}));
  EXPECT_EQ(b->wrap({-1, 10, 25}), (Vec3{9, 0, 5}));
  auto s = PbcBox::from_bounds({-5, 2, 0.5f}, {5, 4, 1.5f});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->length, (Vec3{10, 2, 1}));
  EXPECT_EQ(s->wrap({-5, 4, -0.25f}), (Vec3{-5, 2, 0.75f}));
  EXPECT_EQ(s->wrap({17, 1, 3}), (Vec3{-3, 3, 1}));
}
