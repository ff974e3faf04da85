// Salt bridges keep every pair of charged groups: the bytes their tables
// take, counted from the label lengths, and the count past 64 bits.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-engine/src/plans/analysis/saltbridge/saltbr.hpp"

namespace {

namespace sb = zodi_engine::plans::analysis::saltbr;

// Per pair: two group indices, a label string, a class byte, a minimum, a
// contact count and one frame's distance.
constexpr uint64_t kPerPair = 8 + sizeof(std::string) + 1 + 4 + 8 + 4;

TEST(SaltBridgeTables, BytesFromLabelLengths) {
  std::vector<uint64_t> by_length(10, 0);
  by_length[6] = 3;  // "LYS1-1": 3 pairs of 13-character labels, held in the string
  EXPECT_EQ(sb::pair_table_bytes(by_length), 3 * kPerPair);
  by_length[9] = 2;  // 6 more pairs of 16 characters and 1 of 19, on the heap with their terminators
  EXPECT_EQ(sb::pair_table_bytes(by_length), 10 * kPerPair + 6 * 17 + 20);
  EXPECT_EQ(sb::pair_table_bytes({}), 0u);
  EXPECT_EQ(sb::pair_table_bytes(std::vector<uint64_t>{0, 1}), 0u);  // one group: no pair
}

TEST(SaltBridgeTables, CountPastSixtyFourBitsSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 2^32 groups: 2^63 - 2^31 pairs, whose bytes do not fit in 64 bits.
  EXPECT_EQ(sb::pair_table_bytes(std::vector<uint64_t>{0, 0, 0, 0, 0, uint64_t{1} << 32}), kMax);
  // Nor do those of 2^40 + 2^40 groups of two lengths.
  EXPECT_EQ(sb::pair_table_bytes(std::vector<uint64_t>{0, 0, 0, uint64_t{1} << 40, uint64_t{1} << 40}), kMax);
  // 2^28 groups still fit: 2^55 - 2^27 pairs.
  const uint64_t n = uint64_t{1} << 28;
  EXPECT_EQ(sb::pair_table_bytes(std::vector<uint64_t>{0, 0, 0, 0, 0, n}), n * (n - 1) / 2 * kPerPair);
}

}  // namespace
