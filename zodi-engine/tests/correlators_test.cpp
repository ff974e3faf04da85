// Lag correlators against brute-force O(N^2) correlation of the same series.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zodi-engine/src/correlators/multi_tau.hpp"
#include "zodi-engine/src/correlators/ring.hpp"

using zodi_engine::correlators::multi_tau::MultiTauBuffer;
using zodi_engine::correlators::ring::DtDecimation;
using zodi_engine::correlators::ring::RingBuffer;

namespace {

// Makes n samples of `len` floats, uniform in [-2, 2). A fixed seed makes each test's data
// repeatable.
std::vector<std::vector<float>> random_series(std::size_t n, std::size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(len));
  for (auto& s : out)
    for (auto& v : s) v = dist(rng);
  return out;
}

// Sums in double in index order; the exact EXPECT_EQ checks depend on both sides summing in the
// same order.
double dot(std::span<const float> a, std::span<const float> b) {
  double acc = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) acc += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return acc;
}

}  // namespace

// Each sample holds 3 items × 3 components. The callback's lag runs from 1 to max_lag, so it is
// stored at index lag − 1.
TEST(RingBuffer, MatchesBruteForceCorrelation) {
  const std::size_t n_items = 3, dim = 3, max_lag = 7, n = 40;
  auto series = random_series(n, n_items * dim, 11);
  RingBuffer ring(n_items, dim, max_lag);
  std::vector<double> acc(max_lag, 0.0);
  for (const auto& s : series)
    ring.update(s, [&](std::size_t lag, std::span<const float> older, std::span<const float> newer) {
      acc[lag - 1] += dot(older, newer);
    });

  for (std::size_t lag = 1; lag <= max_lag; ++lag) {
    double expect = 0.0;
    // A series of n samples has n − lag pairs at a given lag; for example, lag 7 over 40 samples
    // gives 33.
    for (std::size_t t = lag; t < n; ++t) expect += dot(series[t - lag], series[t]);
    EXPECT_EQ(acc[lag - 1], expect) << "lag " << lag;  // same order of summation
    // counts is indexed by the lag itself, so entry 0 exists but is never incremented.
    EXPECT_EQ(ring.counts()[lag], n - lag);
  }
  EXPECT_EQ(ring.counts()[0], 0u);
}

TEST(RingBuffer, CountsPairingAndMinimumLag) {
  // A max_lag of 0 is raised to 1. counts then has 2 entries and the data holds 2 slots of 2 items
  // × 3 components.
  RingBuffer zero(2, 3, 0);
  EXPECT_EQ(zero.max_lag(), 1u);
  EXPECT_EQ(zero.counts().size(), 2u);
  EXPECT_EQ(zero.data().size(), 2u * 2u * 3u);

  // One value per sample: sample k holds k + 1.
  RingBuffer ring(1, 1, 3);
  // Cleared before each push, so after the loop it holds only the tenth push's callbacks.
  std::vector<std::pair<std::size_t, float>> calls;  // (lag, older) of the last push
  for (int k = 1; k <= 10; ++k) {
    calls.clear();
    const float v = static_cast<float>(k);
    ring.update(std::span<const float>(&v, 1),
                [&](std::size_t lag, std::span<const float> older, std::span<const float> newer) {
                  EXPECT_EQ(newer[0], v);
                  calls.emplace_back(lag, older[0]);
                });
    if (k == 1) {
      // The first sample has nothing older to pair with, so no callback fires and no count moves.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(ring.counts(), (std::vector<uint64_t>{0, 0, 0, 0}));
    }
    if (k == 2) {
      ASSERT_EQ(calls, (std::vector<std::pair<std::size_t, float>>{{1, 1.0f}}));
    }
  }
  // After 10 pushes, lag L has been paired 10 − L times, giving 9, 8 and 7.
  EXPECT_EQ(ring.counts(), (std::vector<uint64_t>{0, 9, 8, 7}));
  // The tenth push pairs lag 3 with the seventh sample; slots were reused.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, float>>{{1, 9.0f}, {2, 8.0f}, {3, 7.0f}}));
}

// A sample of the wrong length changes neither data, head, push count nor counts. The next valid
// sample pairs with the one before the rejected sample.
TEST(RingBuffer, WrongLengthSampleLeavesNoTrace) {
  RingBuffer ring(1, 2, 2);
  const std::vector<float> a{1, 2}, bad{9, 9, 9}, b{3, 4};
  std::vector<std::pair<float, float>> pairs;
  auto acc = [&](std::size_t, std::span<const float> older, std::span<const float> newer) {
    pairs.emplace_back(older[0], newer[0]);
  };
  ring.update(a, acc);
  const auto data_before = ring.data();
  const auto head_before = ring.head();
  ring.update(bad, acc);
  EXPECT_EQ(ring.data(), data_before);
  EXPECT_EQ(ring.head(), head_before);
  EXPECT_EQ(ring.n_pushed(), 1u);
  EXPECT_EQ(ring.counts(), (std::vector<uint64_t>{0, 0, 0}));
  ring.update(b, acc);
  EXPECT_EQ(pairs, (std::vector<std::pair<float, float>>{{1.0f, 3.0f}}));
}

// Checks the asserted thinning: every lag up to 10 is used, between 11 and 100 only some are, and
// past 100 fewer still. Changing the second field from 2 to 3 moves which lags past 100 survive.
TEST(DtDecimation, LagThinning) {
  const DtDecimation d{10, 2, 100, 10};
  for (uint64_t lag = 1; lag <= 10; ++lag) EXPECT_TRUE(d.uses_lag(lag)) << lag;
  EXPECT_FALSE(d.uses_lag(11));
  EXPECT_TRUE(d.uses_lag(12));
  EXPECT_TRUE(d.uses_lag(100));
  EXPECT_FALSE(d.uses_lag(102));
  EXPECT_TRUE(d.uses_lag(110));
  const DtDecimation e{10, 3, 100, 10};
  EXPECT_FALSE(e.uses_lag(110));
  EXPECT_TRUE(e.uses_lag(120));
}

// The lag layout is i for i in 1..m−1 at level 0, then i << k for i in m/2..m−1 at level k. With m
// = 4 and 3 levels this gives {1, 2, 3}, {4, 6}, {8, 12}. m = 5 repeats 4 and 8. m of 0 or 1 gives
// the same table as 2, and 0 levels gives only level 0.
TEST(MultiTauBuffer, LagTables) {
  struct Case {
    std::size_t m, levels, pushes;
    std::vector<uint64_t> lags;
  };
  const std::vector<Case> cases = {
      {0, 4, 64, {1, 2, 4, 8}},
      {1, 4, 64, {1, 2, 4, 8}},
      {2, 4, 64, {1, 2, 4, 8}},
      {4, 3, 64, {1, 2, 3, 4, 6, 8, 12}},
      {5, 3, 64, {1, 2, 3, 4, 4, 6, 8, 8, 12, 16}},
      {5, 0, 64, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    MultiTauBuffer buf(1, 1, c.m, c.levels, false);
    // Only level 0 exists right after construction.
    EXPECT_EQ(buf.n_levels(), 1u);
    for (std::size_t k = 0; k < c.pushes; ++k) {
      const float v = static_cast<float>(k);
      buf.push(std::span<const float>(&v, 1), [](std::size_t, auto, auto) {});
    }
    EXPECT_EQ(buf.lags(), c.lags) << "m " << c.m << " levels " << c.levels;
    // After 64 pushes every level exists, so the table has reached its full size.
    EXPECT_EQ(buf.lags().size(), buf.max_entries());
  }
}

// Level k appears with push 2^k: the second push opens level 1 and the 512th opens level 10. With
// m = 16 that is 15 + 9 × 8 = 87 entries, and the last lag is 15 << 9 = 7680.
TEST(MultiTauBuffer, LevelsAppearWithPowersOfTwo) {
  MultiTauBuffer buf(1, 1, 16, 20, false);
  const float v = 1.0f;
  auto nothing = [](std::size_t, auto, auto) {};
  buf.push(std::span<const float>(&v, 1), nothing);
  EXPECT_EQ(buf.n_levels(), 1u);
  buf.push(std::span<const float>(&v, 1), nothing);
  EXPECT_EQ(buf.n_levels(), 2u);
  // Two level-0 samples make one level-1 sample.
  EXPECT_EQ(buf.pushed()[1], 1u);
  for (int k = 2; k < 1000; ++k) buf.push(std::span<const float>(&v, 1), nothing);
  EXPECT_EQ(buf.n_levels(), 10u);
  ASSERT_EQ(buf.lags().size(), 87u);
  EXPECT_EQ(buf.lags().back(), 7680u);
  // Level 9 has received only one coarse sample, so none of its 8 entries has a pair yet.
  for (std::size_t e = 87 - 8; e < 87; ++e) EXPECT_EQ(buf.counts()[e], 0u);
}

// With m = 4, 2 levels and 8 pushes, level 0 pairs 7, 6 and 5 times. Level 1 holds 4 coarse
// samples, so lag 4 pairs twice and lag 6 once. Averaging turns (1, 2) into 1.5, while no_average
// keeps the newer value 2.
TEST(MultiTauBuffer, CoarseningByMeanOrNewer) {
  for (const bool no_average : {false, true}) {
    MultiTauBuffer buf(1, 1, 4, 2, no_average);
    std::vector<std::pair<float, float>> lag4_pairs;
    for (int k = 1; k <= 8; ++k) {
      const float v = static_cast<float>(k);
      buf.push(std::span<const float>(&v, 1), [&](std::size_t e, std::span<const float> older,
                                                   std::span<const float> newer) {
        if (buf.lags()[e] == 4) lag4_pairs.emplace_back(older[0], newer[0]);
      });
    }
    ASSERT_EQ(buf.lags(), (std::vector<uint64_t>{1, 2, 3, 4, 6}));
    EXPECT_EQ(buf.counts(), (std::vector<uint64_t>{7, 6, 5, 2, 1}));
    if (no_average)
      EXPECT_EQ(lag4_pairs, (std::vector<std::pair<float, float>>{{2, 6}, {4, 8}}));
    else
      EXPECT_EQ(lag4_pairs, (std::vector<std::pair<float, float>>{{1.5f, 5.5f}, {3.5f, 7.5f}}));
  }
}

// Every entry against brute force over the coarse series of its level,
// built independently as a tree of pairwise 32-bit means.
TEST(MultiTauBuffer, MatchesBruteForceCorrelation) {
  const std::size_t len = 6, n = 300, m = 6, levels = 5;
  auto series = random_series(n, len, 7);
  MultiTauBuffer buf(2, 3, m, levels, false);
  std::vector<double> acc;
  for (const auto& s : series)
    buf.push(s, [&](std::size_t e, std::span<const float> older, std::span<const float> newer) {
      // The lag table grows as levels appear, so the accumulator is widened on demand.
      if (acc.size() <= e) acc.resize(buf.lags().size(), 0.0);
      acc[e] += dot(older, newer);
    });
  acc.resize(buf.lags().size(), 0.0);

  std::vector<std::vector<float>> level = series;
  std::size_t e = 0;
  for (std::size_t k = 0; k < levels; ++k) {
    // Walks the entries in the buffer's own order: from 1 at level 0 and from m/2 at coarser
    // levels.
    for (std::size_t i = (k == 0 ? 1 : m / 2); i < m; ++i, ++e) {
      ASSERT_LT(e, buf.lags().size());
      EXPECT_EQ(buf.lags()[e], static_cast<uint64_t>(i) << k);
      double expect = 0.0;
      uint64_t pairs = 0;
      for (std::size_t j = i; j < level.size(); ++j, ++pairs) expect += dot(level[j - i], level[j]);
      EXPECT_EQ(buf.counts()[e], pairs) << "entry " << e;
      EXPECT_EQ(acc[e], expect) << "entry " << e;
    }
    std::vector<std::vector<float>> next;
    // A trailing odd sample is dropped, since a coarse sample needs a full pair.
    for (std::size_t j = 0; j + 1 < level.size(); j += 2) {
      std::vector<float> s(len);
      // The mean is computed in float as (newer + older) × 0.5, so the exact comparisons against
      // the buffer's sums can hold.
      for (std::size_t c = 0; c < len; ++c) s[c] = (level[j + 1][c] + level[j][c]) * 0.5f;
      next.push_back(std::move(s));
    }
    level = std::move(next);
  }
  // Every entry of the buffer was checked, none missed and none extra.
  EXPECT_EQ(e, buf.lags().size());
}

TEST(MultiTauBuffer, WrongLengthSampleIsRefused) {
  MultiTauBuffer buf(1, 2, 4, 3, false);
  const std::vector<float> bad{1, 2, 3};
  bool called = false;
  // A wrong-length push returns false, and neither push nor update_level calls the callback or
  // counts the sample.
  EXPECT_FALSE(buf.push(bad, [&](std::size_t, auto, auto) { called = true; }));
  buf.update_level(0, bad, [&](std::size_t, auto, auto) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(buf.pushed()[0], 0u);
}
