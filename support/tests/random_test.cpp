/*
 * Checks the generators in vorn_support::rng against fixed expected outputs. These cover the
 * ChaCha12 key stream served from a 64-word buffer, its float, range and shuffle draws, Lcg64 with
 * pick and lcg_shuffle, SplitMix64, Xorshift64, and the box_muller_radius and mmix_pair helpers.
 * Each generator produces one sequence, so every expected value depends on exactly how many words
 * the earlier calls consumed; adding, removing or reordering a draw shifts every later value.
 */
#include "support/src/random.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

using namespace vorn_support::rng;

// Reference words below were printed by the Rust crates rand 0.8.5 and
// rand_chacha 0.3.1 (ChaCha12Rng::seed_from_u64 and its Rng methods).

TEST(ChaCha12, KeyStreamMatchesReference) {
  // Published ChaCha test vector: 12 rounds, all-zero 256-bit key and nonce.
  ChaCha12 zero(std::array<uint32_t, 8>{});
  const uint8_t expected[] = {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53,
                              0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5};
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = zero.next_u32();
    // Each word is compared byte by byte starting from its low byte, so the stream is read as
    // little-endian 32-bit words.
    for (int b = 0; b < 4; ++b) EXPECT_EQ((w >> (8 * b)) & 0xFF, expected[4 * i + b]) << i;
  }

  ChaCha12 g = ChaCha12::from_seed(1234567);
  const uint32_t first8[] = {0xA86BB617u, 0x6193F738u, 0x22FB6850u, 0x5323C7B0u,
                             0x6B0A43B1u, 0x1787B040u, 0x29A5DA49u, 0xD98CBAB0u};
  for (uint32_t w : first8) EXPECT_EQ(g.next_u32(), w);
  for (int i = 8; i < 62; ++i) g.next_u32();
  // Words 62..65 cross the refill of the 64-word buffer.
  for (uint32_t w : {0x536325C4u, 0x1D093BBEu, 0x2B40872Fu, 0x8931400Fu}) EXPECT_EQ(g.next_u32(), w);

  ChaCha12 s0 = ChaCha12::from_seed(0);
  for (uint32_t w : {0xCD2C6F7Fu, 0xBB2A3FB2u, 0x8E27697Bu, 0xC6017C94u}) EXPECT_EQ(s0.next_u32(), w);
  ChaCha12 s1 = ChaCha12::from_seed(0);
  // Consuming 63 words leaves one word in the first buffer, which forces next_u64 to straddle the
  // refill.
  for (int i = 0; i < 63; ++i) s1.next_u32();
  EXPECT_EQ(s1.next_u64(), 0x4C0BCC72FA202BE2ull);  // low word 63, high word 0 of the next buffer
}

TEST(ChaCha12, FloatDraws) {
  ChaCha12 g = ChaCha12::from_seed(1234567 ^ 0xB4A7CE11);
  // Draws are compared by bit pattern, so even a one-ulp difference in how a word becomes a float
  // fails the test.
  for (uint32_t bits : {0xBCC8CEA0u, 0x3E4AD59Cu, 0xBDEE3F98u, 0x3EDD54A4u, 0x3EADB788u, 0x3E3D07BCu})
    EXPECT_EQ(std::bit_cast<uint32_t>(g.uniform_f32(-0.45f, 0.45f)), bits);
  for (uint32_t bits : {0x40AFCB60u, 0x410718B0u, 0xC09FD528u, 0xC164B07Eu})
    EXPECT_EQ(std::bit_cast<uint32_t>(g.uniform_f32_inclusive(-30.0f, 30.0f)), bits);
  // An inclusive range with equal ends returns that end exactly.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(g.uniform_f32_inclusive(0.1f, 0.1f), 0.1f);

  // All the draws from h below share one stream, so each expectation holds only after the ones
  // before it.
  ChaCha12 h = ChaCha12::from_seed(42);
  EXPECT_EQ(std::bit_cast<uint32_t>(h.standard_f32()), 0x3E089C90u);
  EXPECT_EQ(std::bit_cast<uint64_t>(h.standard_f64()), 0x3FCFD6A8BEC36638ull);
  EXPECT_EQ(std::bit_cast<uint64_t>(h.uniform_f64(0.0, 10.0)), 0x40215E58205EDAC0ull);
  EXPECT_EQ(h.below_u32(7), 4u);
  EXPECT_EQ(h.below_u32(1000), 990u);
  EXPECT_EQ(h.below_u32(3000000000u), 1217705274u);
  EXPECT_EQ(h.below_u32(1), 0u);
  EXPECT_EQ(h.below_u64(7), 5ull);
  EXPECT_EQ(h.below_u64(5000000000ull), 4246258022ull);
  EXPECT_EQ(h.below_u64(1ull << 63), 1210834035376275887ull);
  std::vector<uint32_t> v(20);
  std::iota(v.begin(), v.end(), 0u);
  h.shuffle(v);
  EXPECT_EQ(v, (std::vector<uint32_t>{5, 14, 11, 8, 6, 17, 3, 4, 1, 18, 13, 15, 10, 7, 16, 2, 12, 19, 0, 9}));
  std::vector<uint32_t> two{0, 1};
  h.shuffle(two);
  EXPECT_EQ(two, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(h.next_u32(), 0x17CECB50u);

  // Degenerate ranges draw nothing and return the low end.
  ChaCha12 d = ChaCha12::from_seed(1);
  EXPECT_EQ(d.uniform_f32(1.0f, 1.0f), 1.0f);
  EXPECT_EQ(d.uniform_f32(2.0f, 1.0f), 2.0f);
  // buffer_index still equals kBufferWords, so no block has been generated since seeding and
  // neither call consumed a word.
  EXPECT_EQ(d.buffer_index(), ChaCha12::kBufferWords);
}

TEST(Lcg64, DrawsAndShuffle) {
  // seed 0: the first state is 1, so u = 0 and the first of n candidates is picked.
  Lcg64 g(0);
  EXPECT_EQ(g.pick(5), 0u);
  EXPECT_EQ(g.state(), 1u);
  // next_u64 returns the stepped state: 10 times the multiplier plus 1, with unsigned wraparound.
  EXPECT_EQ(Lcg64(10).next_u64(), 10 * 6364136223846793005ull + 1);

  using S = std::vector<char>;
  struct Case { S in; uint64_t seed; S out; };
  // The two-element rows show that the seed alone decides the order: seeds 0 and 1 swap the pair
  // and seed 2 leaves it as it was.
  const Case cases[] = {
      {{'A', 'B'}, 0, {'B', 'A'}},
      {{'A', 'B'}, 1, {'B', 'A'}},
      {{'A', 'B'}, 2, {'A', 'B'}},
      {{'A', 'A', 'B', 'E'}, 0, {'A', 'A', 'E', 'B'}},
      {{'A', 'A', 'B', 'B', 'B'}, 1234567, {'B', 'B', 'B', 'A', 'A'}},
  };
  for (auto c : cases) {
    lcg_shuffle(c.in.data(), c.in.size(), c.seed);
    EXPECT_EQ(c.in, c.out) << c.seed;
  }
}

TEST(OtherGenerators, SplitMixXorshiftBoxMuller) {
  // SplitMix64 reference outputs for state 0 (Vigna's splitmix64.c).
  SplitMix64 sm(0);
  EXPECT_EQ(sm.next_u64(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(sm.next_u64(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(sm.next_u64(), 0x06C45D188009454Full);

  // A zero state behaves as 0x9E3779B97F4A7C15.
  Xorshift64 a(0), b(kGoldenGamma);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  Xorshift64 one(1);
  EXPECT_EQ(one.next_u64(), 1082269761ull);  // 1 ^ 1<<13 = 8193; ^ >>7 = 8257; ^ <<17
  std::vector<int> perm{0, 1, 2, 3};
  Xorshift64 x(5);
  Xorshift64 y(5);
  x.shuffle(perm.data(), perm.size());
  std::vector<int> expect{0, 1, 2, 3};
  // The expected order is rebuilt by hand from a twin generator y with the same seed. For m = 4, 3
  // and 2, position m - 1 swaps with next_u64() % m, so shuffle must draw one word per step,
  // working from the top down.
  for (size_t m = 4; m >= 2; --m) std::swap(expect[m - 1], expect[y.next_u64() % m]);
  EXPECT_EQ(perm, expect);

  // 7.4338443776996765 is sqrt(-2 ln 1e-12), so u = 0 is treated as 1e-12 instead of giving an
  // infinite radius; u = 1 gives 0.
  EXPECT_EQ(box_muller_radius(0.0), 7.4338443776996765);
  EXPECT_DOUBLE_EQ(box_muller_radius(1e-12), 7.4338443776996765);
  EXPECT_EQ(box_muller_radius(1.0), 0.0);
  EXPECT_EQ(mmix_pair_hash(0, 0), 1442695040888963407ull);
  // h = 0x14057B7EF767814F: bytes 0x4F, 0x81, 0x67 -> (-0.38039216, 0.011764705, -0.19215687) normalised.
  const auto d = mmix_pair_direction(0, 0);
  // Each byte b maps to 2b / 255 - 1, in [-1, 1], before the vector is divided by its length.
  // These float expressions follow the same order so that the comparison can be exact.
  const float dx = 2.0f * 79 / 255 - 1, dy = 2.0f * 129 / 255 - 1, dz = 2.0f * 103 / 255 - 1;
  const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
  EXPECT_EQ(d[0], dx / len);
  EXPECT_EQ(d[1], dy / len);
  EXPECT_EQ(d[2], dz / len);
}
