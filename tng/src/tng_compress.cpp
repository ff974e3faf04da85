// TNG compression codec: payload header and the XTC2 integer coder.
//
// XTC2 codes a frame as triplets of quantised integers. The stream starts
// with the three per-axis minima (32-bit zig-zag numbers), the three "large"
// base indices and the initial "small" base index (8 bits each), followed by
// instructions. Bases come from one table; a group of values is coded as a
// mixed-radix number in that base and stored in a fixed number of bits.
#include "tng/src/tng_compress.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tng/src/tng_blocksort.hpp"

namespace tng_codec {
namespace {

// Decodes compressed TNG position and velocity payloads: a 36-byte header naming atom and frame
// counts, two codings with parameters and a fixed-point precision, then the first frame and the
// remaining frames as two length-prefixed arrays. decode_compressed_ints checks the header against
// the expected sizes and hands each array to a coder by number (stop-bit, triplet and XTC2 here,
// block-sorting and XTC3 elsewhere). It then undoes intra-frame or inter-frame differences as the
// layout of that coding requires. XTC2 reads instructions through BitReader and splits mixed-radix
// groups into digits with split_digits, which divides using precomputed reciprocals of kBase.
constexpr int kBaseCount = 92;

// The bases of the coder.
constexpr std::array<uint32_t, kBaseCount> kBase = {
    2U,          3U,          4U,         5U,         6U,         8U,          10U,         12U,         16U,
    20U,         25U,         32U,        40U,        50U,        64U,         80U,         101U,        128U,
    161U,        203U,        256U,       322U,       406U,       512U,        645U,        812U,        1024U,
    1290U,       1625U,       2048U,      2580U,      3250U,      4096U,       5160U,       6501U,       8192U,
    10321U,      13003U,      16384U,     20642U,     26007U,     32768U,      41285U,      52015U,      65536U,
    82570U,      104031U,     131072U,    165140U,    208063U,    262144U,     330280U,     416127U,     524288U,
    660561U,     832255U,     1048576U,   1321122U,   1664510U,   2097152U,    2642245U,    3329021U,    4194304U,
    5284491U,    6658042U,    8388608U,   10568983U,  13316085U,  16777216U,   21137967U,   26632170U,   33554432U,
    42275935U,   53264340U,   67108864U,  84551870U,  106528681U, 134217728U,  169103740U,  213057362U,  268435456U,
    338207481U,  426114725U,  536870912U, 676414963U, 852229450U, 1073741824U, 1352829926U, 1704458900U, 2147483648U,
    2705659852U, 3408917801U,
};

// Bits used to store 3, 6, ..., 24 small values in base kBase[i] (as the
// format defines them; a few entries are one bit above the minimum).
constexpr uint16_t kSmallBits[kBaseCount][8] = {
    {3, 6, 9, 12, 15, 18, 21, 24},           {5, 10, 15, 20, 24, 29, 34, 39},
    {6, 12, 18, 24, 30, 36, 42, 48},         {7, 14, 21, 28, 35, 42, 49, 56},
    {8, 16, 24, 32, 39, 47, 55, 63},         {9, 18, 27, 36, 45, 54, 63, 72},
    {10, 20, 30, 40, 50, 60, 70, 80},        {11, 22, 33, 44, 54, 65, 76, 87},
    {12, 24, 36, 48, 60, 72, 84, 97},        {13, 26, 39, 52, 65, 78, 91, 104},
    {14, 28, 42, 56, 70, 84, 98, 112},       {15, 30, 45, 60, 75, 90, 105, 120},
    {16, 32, 48, 64, 80, 96, 112, 128},      {17, 34, 51, 68, 85, 102, 119, 136},
    {18, 36, 54, 72, 90, 108, 127, 144},     {19, 38, 57, 76, 95, 114, 133, 152},
    {20, 40, 60, 80, 100, 120, 140, 160},    {21, 42, 63, 84, 105, 127, 147, 168},
    {22, 44, 66, 88, 110, 132, 154, 176},    {23, 46, 69, 92, 115, 138, 161, 184},
    {24, 48, 72, 97, 120, 144, 168, 192},    {25, 50, 75, 100, 125, 150, 175, 200},
    {26, 52, 78, 104, 130, 156, 182, 208},   {27, 54, 81, 108, 135, 162, 190, 216},
    {28, 56, 84, 112, 140, 168, 196, 224},   {29, 58, 87, 116, 145, 174, 203, 232},
    {30, 60, 90, 120, 150, 180, 210, 240},   {31, 62, 93, 124, 155, 186, 217, 248},
    {32, 64, 96, 128, 160, 192, 224, 256},   {33, 66, 99, 132, 165, 198, 231, 264},
    {34, 68, 102, 136, 170, 204, 238, 272},  {35, 70, 105, 140, 175, 210, 245, 280},
    {36, 72, 108, 144, 180, 216, 252, 288},  {37, 74, 111, 148, 185, 222, 259, 296},
    {38, 76, 114, 152, 190, 228, 266, 304},  {39, 78, 117, 157, 195, 234, 273, 312},
    {40, 80, 120, 160, 200, 240, 280, 320},  {41, 82, 123, 164, 205, 246, 287, 328},
    {42, 84, 127, 168, 210, 252, 294, 336},  {43, 86, 129, 172, 215, 258, 301, 344},
    {44, 88, 132, 176, 220, 264, 308, 352},  {45, 90, 135, 180, 225, 270, 315, 360},
    {46, 92, 138, 184, 230, 276, 322, 368},  {47, 94, 141, 188, 235, 282, 329, 376},
    {48, 97, 144, 192, 240, 288, 336, 384},  {49, 98, 147, 196, 245, 294, 343, 392},
    {50, 100, 150, 200, 250, 300, 350, 400}, {52, 102, 153, 204, 255, 306, 357, 408},
    {52, 104, 156, 208, 260, 312, 364, 416}, {53, 106, 159, 212, 265, 318, 371, 424},
    {54, 108, 162, 216, 270, 324, 378, 432}, {55, 110, 165, 220, 275, 330, 385, 440},
    {56, 112, 168, 224, 280, 336, 392, 448}, {57, 114, 172, 228, 285, 342, 399, 456},
    {58, 116, 174, 232, 290, 348, 406, 464}, {59, 118, 177, 236, 295, 354, 413, 472},
    {60, 120, 180, 240, 300, 360, 420, 480}, {61, 122, 183, 244, 305, 366, 427, 488},
    {62, 124, 186, 248, 310, 372, 434, 496}, {63, 127, 190, 252, 315, 378, 442, 505},
    {64, 128, 192, 256, 320, 384, 448, 512}, {65, 130, 195, 260, 325, 390, 455, 520},
    {66, 132, 198, 264, 330, 396, 462, 528}, {67, 134, 201, 268, 335, 402, 469, 536},
    {68, 136, 204, 272, 340, 408, 476, 544}, {69, 138, 207, 276, 345, 414, 483, 552},
    {70, 140, 210, 280, 350, 420, 490, 560}, {71, 142, 213, 284, 355, 426, 497, 568},
    {72, 144, 216, 288, 360, 432, 505, 576}, {73, 146, 219, 292, 365, 438, 511, 584},
    {74, 148, 222, 296, 370, 444, 518, 592}, {75, 150, 225, 300, 375, 451, 525, 600},
    {76, 152, 228, 304, 380, 456, 532, 608}, {77, 154, 231, 308, 385, 462, 539, 616},
    {78, 157, 234, 312, 390, 469, 546, 625}, {79, 158, 237, 316, 395, 474, 553, 632},
    {80, 160, 240, 320, 400, 480, 560, 640}, {81, 162, 243, 324, 406, 486, 568, 648},
    {82, 164, 246, 328, 410, 492, 574, 656}, {83, 166, 249, 332, 415, 498, 581, 664},
    {84, 168, 252, 336, 420, 505, 588, 672}, {85, 170, 255, 340, 425, 510, 595, 680},
    {86, 172, 258, 344, 430, 516, 602, 688}, {87, 174, 261, 348, 435, 522, 609, 696},
    {88, 176, 264, 352, 440, 528, 616, 704}, {89, 178, 267, 356, 445, 534, 623, 712},
    {90, 180, 270, 360, 451, 540, 631, 720}, {91, 182, 273, 364, 455, 546, 637, 728},
    {92, 184, 276, 368, 460, 552, 644, 736}, {94, 187, 279, 373, 466, 558, 651, 745},
    {94, 188, 282, 376, 470, 564, 658, 752}, {95, 190, 285, 380, 475, 570, 665, 760},
};

constexpr uint32_t kMagicPositions = 0x50474E54U;   // "TNGP"
constexpr uint32_t kMagicVelocities = 0x56474E54U;  // "TNGV"
// Coding number handled by decode_xtc2.
constexpr int32_t kAlgoXtc2 = 5;

// A mixed-radix group is at most 18 values in at most 18 32-bit words.
constexpr int kWords = 18;
// Largest group read_group accepts: 576 bits, filling its whole 72-byte buffer.
constexpr int kMaxGroupBits = kWords * 32;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Zig-zag style mapping used by the coder: 0, 1, -1, 2, -2, ... <- 0, 1, 2, 3, 4, ...
int32_t from_unsigned(uint32_t v) {
  int64_t s = (int64_t(v) + 1) / 2;
  if (v % 2 == 0) s = -s;
  return static_cast<int32_t>(s);
}
// Inverse of from_unsigned: 1, -1, 2, -2 give 1, 2, 3, 4; 64-bit arithmetic keeps 2 * v from
// overflowing int32.
uint32_t to_unsigned(int32_t item) {
  int64_t v = item;
  if (v > 0) return static_cast<uint32_t>(1 + (v - 1) * 2);
  if (v < 0) return static_cast<uint32_t>(2 + (-v - 1) * 2);
  return 0;
}

// Most-significant-bit-first reader with bounds checks.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Reads up to 32 bits most significant first; on any failure the position does not move.
  bool read(int nbits, uint32_t& out) {
    if (nbits < 0 || nbits > 32) return false;
    if (static_cast<uint64_t>(nbits) > remaining()) return false;
    if (nbits == 0) {
      out = 0;
      return true;
    }
    // Gather the (at most five) bytes that hold the bits.
    const size_t first = static_cast<size_t>(bit_ >> 3);
    const int skip = static_cast<int>(bit_ & 7);
    const size_t need = static_cast<size_t>((skip + nbits + 7) >> 3);
    uint64_t window = 0;
    for (size_t k = 0; k < need; ++k) window = (window << 8) | data_[first + k];
    const int total = static_cast<int>(need * 8);
    window >>= (total - skip - nbits);
    out = static_cast<uint32_t>(window & ((uint64_t(1) << nbits) - 1));
    bit_ += static_cast<uint64_t>(nbits);
    return true;
  }
  // `nbits` bits as whole bytes, the last byte holding the remaining bits
  // right-aligned; the bytes are a little-endian number.
  bool read_group(int nbits, uint8_t* buffer) {
    if (nbits < 0 || nbits > kMaxGroupBits) return false;
    // Clearing the whole buffer leaves the unread high bytes zero for split_digits, which may read
    // whole words.
    std::memset(buffer, 0, kWords * 4);
    int k = 0;
    uint32_t v = 0;
    while (nbits >= 24) {
      if (!read(24, v)) return false;
      buffer[k++] = static_cast<uint8_t>(v >> 16);
      buffer[k++] = static_cast<uint8_t>(v >> 8);
      buffer[k++] = static_cast<uint8_t>(v);
      nbits -= 24;
    }
    while (nbits >= 8) {
      if (!read(8, v)) return false;
      buffer[k++] = static_cast<uint8_t>(v);
      nbits -= 8;
    }
    if (nbits > 0) {
      if (!read(nbits, v)) return false;
      buffer[k] = static_cast<uint8_t>(v);
    }
    return true;
  }

 private:
  // bit_ never exceeds size_ * 8 because read checks remaining first.
  uint64_t remaining() const { return uint64_t(size_) * 8 - bit_; }
  const uint8_t* data_;
  size_t size_;
  uint64_t bit_ = 0;
};

// Splits the little-endian number in `bytes` into `n` digits, the digit i
// having base kBase[index[i % 3]], the last digit least significant.
// Reciprocals of the bases for division by multiplication.
struct Reciprocals {
  std::array<uint64_t, kBaseCount> inv{};
  constexpr Reciprocals() {
    // inv[i] is floor((2^64 - 1) / base), so the high half of n * inv underestimates n / base.
    for (int i = 0; i < kBaseCount; ++i) inv[static_cast<size_t>(i)] = ~uint64_t(0) / kBase[static_cast<size_t>(i)];
  }
};
constexpr Reciprocals kReciprocals;

// n / base and n % base for base = kBase[b]: the estimate from the
// reciprocal is at most two below the quotient.
inline uint64_t divide(uint64_t n, int b, uint64_t& rem) {
  const uint64_t d = kBase[static_cast<size_t>(b)];
  // The high 64 bits of the 128-bit product give the estimated quotient; the loop below raises it
  // until the remainder is below the base.
  uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * kReciprocals.inv[static_cast<size_t>(b)]) >> 64);
  uint64_t r = n - q * d;
  while (r >= d) {
    ++q;
    r -= d;
  }
  rem = r;
  return q;
}

void split_digits(const uint8_t* bytes, int nbits, int n, const int* index, uint32_t* out) {
  uint32_t words[kWords];
  // Words 0 and 1 are zeroed so the 64-bit finish reads defined values when nbits gives fewer than
  // two words.
  words[0] = words[1] = 0;
  // A group never spans more than kWords words, which matches read_group's buffer.
  const int n_words = std::min(kWords, (nbits + 31) / 32);
  // top tracks the highest nonzero word so the division skips leading zero words.
  int top = 0;  // words above `top` are zero
  for (int w = 0; w < n_words; ++w) {
    words[w] = le32(bytes + 4 * w);
    if (words[w] != 0) top = w;
  }
  int i = n - 1;
  // While the number needs more than 64 bits, long division over words gives one digit per pass,
  // starting from the last digit.
  for (; i >= 0; --i) {
    while (top > 0 && words[top] == 0) --top;
    if (top <= 1) break;  // the rest fits in 64 bits
    // Digit i uses base index[i % 3]: the three large bases cycle by axis, and small groups pass
    // the same index three times.
    const int b = index[i % 3];
    uint64_t rem = 0;
    for (int w = top; w >= 0; --w) {
      // rem < base, so (rem << 32) | word divided by base fits in 32 bits.
      words[w] = static_cast<uint32_t>(divide((rem << 32) | words[w], b, rem));
    }
    out[i] = static_cast<uint32_t>(rem);
  }
  // Once the rest fits in two words, plain 64-bit division finishes the remaining digits.
  uint64_t v = top >= 1 ? (uint64_t(words[1]) << 32) | words[0] : words[0];
  for (; i >= 0; --i) {
    uint64_t rem = 0;
    v = divide(v, index[i % 3], rem);
    out[i] = static_cast<uint32_t>(rem);
  }
}

// Bits holding one triplet coded with the three large bases.
int large_group_bits(const int* index) {
  unsigned __int128 p = 1;
  for (int i = 0; i < 3; ++i) p *= kBase[index[i]];
  p -= 1;
  int bits = 0;
  while (p != 0) {
    ++bits;
    p >>= 1;
  }
  return bits;
}

// kBad marks a failed read; the other values follow read_instruction's prefix code.
enum Instr { kLargeSmall, kBaseRun, kOnlyLarge, kOnlySmall, kLargeBaseChange, kFlip, kLargeRun, kBad };

// Prefix code: 1 is large plus small; 00 is a base and run change; 01 followed by 00, 01 or 10 is
// only large, only small or kLargeBaseChange; 0111 is a large run and 0110 a flip.
Instr read_instruction(BitReader& br) {
  uint32_t b = 0;
  if (!br.read(1, b)) return kBad;
  if (b) return kLargeSmall;
  if (!br.read(1, b)) return kBad;
  if (!b) return kBaseRun;
  if (!br.read(2, b)) return kBad;
  switch (b) {
    case 0:
      return kOnlyLarge;
    case 1:
      return kOnlySmall;
    case 2:
      return kLargeBaseChange;
    default:
      break;
  }
  if (!br.read(1, b)) return kBad;
  return b ? kLargeRun : kFlip;
}

}  // namespace

// Reads three 32-bit zig-zag minima, three 8-bit large base indices and an 8-bit small base index,
// each below 92, then decodes instructions until n_values / 3 triplets are written.
TngCodecStatus decode_xtc2(const uint8_t* data, size_t size, size_t n_values, int32_t* out) {
  if (n_values % 3 != 0) return TngCodecStatus::Corrupt;
  BitReader br(data, size);
  uint32_t v = 0;
  int32_t minint[3];
  for (int k = 0; k < 3; ++k) {
    if (!br.read(32, v)) return TngCodecStatus::Corrupt;
    minint[k] = from_unsigned(v);
  }
  int large_index[3];
  for (int k = 0; k < 3; ++k) {
    if (!br.read(8, v) || v >= static_cast<uint32_t>(kBaseCount)) return TngCodecStatus::Corrupt;
    large_index[k] = static_cast<int>(v);
  }
  if (!br.read(8, v) || v >= static_cast<uint32_t>(kBaseCount)) return TngCodecStatus::Corrupt;
  int small_index = static_cast<int>(v);
  // The large bases never change, so one group width serves the whole stream.
  const int large_bits = large_group_bits(large_index);

  // Coordinates are accumulated with wrapping arithmetic: a crafted stream
  // gives wrong numbers, never undefined behaviour.
  uint32_t prev[3] = {static_cast<uint32_t>(minint[0]), static_cast<uint32_t>(minint[1]),
                      static_cast<uint32_t>(minint[2])};
  // Values are kept relative to the minima; emit adds them back and advances out.
  auto emit = [&](const uint32_t* rel) {
    for (int k = 0; k < 3; ++k) *out++ = static_cast<int32_t>(rel[k] + static_cast<uint32_t>(minint[k]));
  };

  size_t triplets_left = n_values / 3;
  // runlength starts at 0, so a small run before any base-run instruction fails the range check.
  int runlength = 0;
  bool swap = false;
  uint8_t group[kWords * 4];
  uint32_t digits[21] = {};  // kept between groups, as the stream may refer to the last ones

  while (triplets_left > 0) {
    const Instr instr = read_instruction(br);
    switch (instr) {
      case kLargeSmall:
      case kOnlyLarge:
      case kOnlySmall: {
        // For small-only groups the large triplet stays unused; the small run continues from prev.
        uint32_t large[3] = {0, 0, 0};
        if (instr != kOnlySmall) {
          if (!br.read_group(large_bits, group)) return TngCodecStatus::Corrupt;
          split_digits(group, large_bits, 3, large_index, digits);
          for (int k = 0; k < 3; ++k) large[k] = digits[k];
        }
        if (instr != kOnlyLarge) {
          // Small groups hold 1 to 6 triplets.
          if (runlength < 1 || runlength > 6 || small_index < 0 || small_index >= kBaseCount)
            return TngCodecStatus::Corrupt;
          const int idx[3] = {small_index, small_index, small_index};
          // The bit width comes from the kSmallBits row of the current small base, in the column
          // for runlength; for example, runlength 2 takes the second column, the width for 6
          // values.
          if (!br.read_group(kSmallBits[small_index][runlength - 1], group)) return TngCodecStatus::Corrupt;
          split_digits(group, kSmallBits[small_index][runlength - 1], 3 * runlength, idx, digits);
        }
        // The rewritten values go back into the unsigned digit form, so the run loop below decodes
        // them as usual.
        if (instr == kLargeSmall && swap) {
          // The first two atoms were coded as (a+b, -b, b+c) to favour water.
          for (int k = 0; k < 3; ++k) {
            const int32_t a = static_cast<int32_t>(large[k]);
            const int32_t b = from_unsigned(digits[k]);
            const int32_t c = from_unsigned(digits[3 + k]);
            large[k] = static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
            digits[k] = to_unsigned(static_cast<int32_t>(0U - static_cast<uint32_t>(b)));
            digits[3 + k] = to_unsigned(static_cast<int32_t>(static_cast<uint32_t>(b) + static_cast<uint32_t>(c)));
          }
        }
        if (instr != kOnlySmall) {
          if (triplets_left < 1) return TngCodecStatus::Corrupt;
          emit(large);
          // The small run that follows is a sequence of deltas from this large triplet.
          for (int k = 0; k < 3; ++k) prev[k] = large[k];
          --triplets_left;
        }
        if (instr != kOnlyLarge) {
          if (triplets_left < static_cast<size_t>(runlength)) return TngCodecStatus::Corrupt;
          for (int r = 0; r < runlength; ++r) {
            // Each small digit is a zig-zag delta added to the running triplet.
            for (int k = 0; k < 3; ++k) prev[k] += static_cast<uint32_t>(from_unsigned(digits[3 * r + k]));
            emit(prev);
          }
          triplets_left -= static_cast<size_t>(runlength);
        }
        break;
      }
      // 4 bits plus 3 give 3 to 18 large triplets, each a full group that replaces prev.
      case kLargeRun: {
        if (!br.read(4, v)) return TngCodecStatus::Corrupt;
        const size_t n = v + 3;
        if (n > triplets_left) return TngCodecStatus::Corrupt;
        for (size_t i = 0; i < n; ++i) {
          if (!br.read_group(large_bits, group)) return TngCodecStatus::Corrupt;
          split_digits(group, large_bits, 3, large_index, digits);
          for (int k = 0; k < 3; ++k) prev[k] = digits[k];
          emit(prev);
        }
        triplets_left -= n;
        break;
      }
      // Codes 0 to 14 give runlength v / 3 + 1 (1 to 5) and a small base step of v % 3 - 1 (-1, 0
      // or +1); 15 gives runlength 6 with no step. Example: 5 gives runlength 2 and step +1.
      case kBaseRun: {
        if (!br.read(4, v)) return TngCodecStatus::Corrupt;
        int change = 0;
        if (v == 15) {
          runlength = 6;
        } else {
          runlength = static_cast<int>(v / 3) + 1;
          change = static_cast<int>(v % 3) - 1;
        }
        small_index += change;
        if (small_index < 0 || small_index >= kBaseCount) return TngCodecStatus::Corrupt;
        break;
      }
      case kFlip:
        swap = !swap;
        break;
      // Moves small_index: the low bit picks a step of 1 or 2 and the high bit negates it, so 3
      // gives -2.
      case kLargeBaseChange: {
        if (!br.read(2, v)) return TngCodecStatus::Corrupt;
        int change = static_cast<int>(v & 1U) + 1;
        if (v & 2U) change = -change;
        small_index += change;
        if (small_index < 0 || small_index >= kBaseCount) return TngCodecStatus::Corrupt;
        break;
      }
      case kBad:
        return TngCodecStatus::Corrupt;
    }
  }
  return TngCodecStatus::Ok;
}

// Reads a 32-bit intmax, then per triplet a 2-bit selector: 0 to 2 give a width of parameter plus
// the selector, and 3 gives maxbits; each value is zig-zag decoded.
TngCodecStatus decode_triplet(const uint8_t* data, size_t size, size_t n_values, int32_t parameter, int32_t* out) {
  if (n_values % 3 != 0 || parameter < 0 || parameter > 32) return TngCodecStatus::Corrupt;
  BitReader br(data, size);
  uint32_t intmax = 0;
  if (!br.read(32, intmax)) return TngCodecStatus::Corrupt;
  // Values of up to `maxbits` bits cover intmax.
  int maxbits = parameter;
  while (maxbits < 32 && intmax >= (uint64_t(1) << maxbits)) ++maxbits;
  uint32_t v = 0;
  for (size_t i = 0; i < n_values / 3; ++i) {
    if (!br.read(2, v)) return TngCodecStatus::Corrupt;
    const int bits = v == 3 ? maxbits : parameter + static_cast<int>(v);
    // parameter + 2 can exceed 32 when parameter is above 30, and such a triplet is rejected.
    if (bits > 32) return TngCodecStatus::Corrupt;
    for (int k = 0; k < 3; ++k) {
      uint32_t pattern = 0;
      if (!br.read(bits, pattern)) return TngCodecStatus::Corrupt;
      *out++ = from_unsigned(pattern);
    }
  }
  return TngCodecStatus::Ok;
}

// Each value is read in chunks with stop bits and then zig-zag decoded; the total width of one
// value is limited to 32 bits.
TngCodecStatus decode_stopbit(const uint8_t* data, size_t size, size_t n_values, int32_t parameter, int32_t* out) {
  if (parameter < 1 || parameter > 32) return TngCodecStatus::Corrupt;
  BitReader br(data, size);
  for (size_t i = 0; i < n_values; ++i) {
    // Chunks of `bits` bits, lowest chunk first; a set stop bit after a chunk
    // announces another one, half as wide (at least one bit).
    uint64_t value = 0;
    int shift = 0;
    int bits = parameter;
    for (;;) {
      uint32_t chunk = 0;
      uint32_t more = 0;
      // Example: parameter 4 reads 4 bits, a set stop bit, 2 bits, a clear stop bit, giving chunk0
      // | chunk1 << 4.
      if (shift + bits > 32 || !br.read(bits, chunk) || !br.read(1, more)) return TngCodecStatus::Corrupt;
      value |= uint64_t(chunk) << shift;
      shift += bits;
      if (!more) break;
      bits = std::max(1, bits >> 1);
    }
    *out++ = from_unsigned(static_cast<uint32_t>(value));
  }
  return TngCodecStatus::Ok;
}

namespace {

// How a coded array relates to the values.
enum class Layout { Direct, Intra, Inter, Unsupported };

// Picks the coder for a coding number; codings 8 and 9 share the block-sorting coder, only XTC3
// uses before, and unknown numbers give Unsupported.
TngCodecStatus decode_array(int32_t coding, int32_t parameter, const uint8_t* data, size_t size, size_t n_values,
                            size_t n_atoms, int32_t* out, size_t before) {
  switch (coding) {
    case 1:
    case 6:
      return decode_stopbit(data, size, n_values, parameter, out);
    case 2:
    case 3:
    case 7:
      return decode_triplet(data, size, n_values, parameter, out);
    case kAlgoXtc2:
      return decode_xtc2(data, size, n_values, out);
    case 8:
    case 9:
      return decode_blocksort_array(data, size, n_values, n_atoms, out);
    case 10:
      return decode_xtc3(data, size, n_values, n_atoms, out, before);
    default:
      return TngCodecStatus::Unsupported;
  }
}

// For positions, codings 1, 2 and 8 hold differences from the previous frame, so they cannot code
// the first frame.
Layout position_layout(int32_t coding, bool first) {
  switch (coding) {
    case 5:
    case 7:
    case 10:
      return Layout::Direct;
    case 3:
    case 9:
      return Layout::Intra;
    case 1:
    case 2:
    case 8:
      return first ? Layout::Unsupported : Layout::Inter;
    default:
      return Layout::Unsupported;
  }
}

// For velocities the inter-frame codings are 2, 6 and 8; intra-frame coding is not accepted.
Layout velocity_layout(int32_t coding, bool first) {
  switch (coding) {
    case 1:
    case 3:
    case 9:
      return Layout::Direct;
    case 2:
    case 6:
    case 8:
      return first ? Layout::Unsupported : Layout::Inter;
    default:
      return Layout::Unsupported;
  }
}

// Within each frame, atom i's value is the sum of the coded values of atoms 0..i.
void undo_intra(int32_t* v, size_t n_atoms, size_t n_frames) {
  for (size_t f = 0; f < n_frames; ++f) {
    int32_t* fr = v + f * n_atoms * 3;
    // Atoms are summed in ascending order, so atom i - 1 already holds its total; unsigned
    // addition wraps instead of overflowing.
    for (size_t i = 1; i < n_atoms; ++i)
      for (size_t k = 0; k < 3; ++k)
        fr[i * 3 + k] =
            static_cast<int32_t>(static_cast<uint32_t>(fr[i * 3 + k]) + static_cast<uint32_t>(fr[(i - 1) * 3 + k]));
  }
}

}  // namespace

// Nine 4-byte little-endian fields: magic, atoms, frames, initial coding and parameter, coding and
// parameter, then the precision's fraction and integer words.
TngCodecStatus read_compressed_header(const uint8_t* data, size_t size, TngCompressedHeader& out) {
  if (size < 36) return TngCodecStatus::Corrupt;
  const uint32_t magic = le32(data);
  if (magic == kMagicPositions) {
    out.velocities = false;
  } else if (magic == kMagicVelocities) {
    out.velocities = true;
  } else {
    return TngCodecStatus::Corrupt;
  }
  out.n_atoms = static_cast<int32_t>(le32(data + 4));
  out.n_frames = static_cast<int32_t>(le32(data + 8));
  out.initial_coding = static_cast<int32_t>(le32(data + 12));
  out.initial_parameter = static_cast<int32_t>(le32(data + 16));
  out.coding = static_cast<int32_t>(le32(data + 20));
  out.parameter = static_cast<int32_t>(le32(data + 24));
  const uint32_t lo = le32(data + 28);
  uint32_t hi = le32(data + 32);
  // 32.32 fixed point, sign in the top bit of the integer part.
  const bool negative = (hi & 0x80000000U) != 0;
  hi &= 0x7FFFFFFFU;
  // The fraction word is scaled by 1 / (2^32 - 1). Example: integer 1 and fraction 0x80000000 give
  // about 1.5.
  double p = double(hi) + double(lo) * (1.0 / 4294967295.0);
  out.precision = negative ? -p : p;
  return TngCodecStatus::Ok;
}

TngCodecStatus decode_compressed_ints(const uint8_t* data, size_t size, int64_t expected_atoms, int64_t expected_frames,
                                      TngCompressedHeader& header, std::vector<int32_t>& out) {
  TngCodecStatus st = read_compressed_header(data, size, header);
  if (st != TngCodecStatus::Ok) return st;
  // The counts must be positive and match what the caller expects.
  if (header.n_atoms <= 0 || header.n_frames <= 0 || header.n_atoms != expected_atoms ||
      header.n_frames != expected_frames)
    return TngCodecStatus::Corrupt;
  const size_t n_atoms = static_cast<size_t>(header.n_atoms);
  const size_t n_frames = static_cast<size_t>(header.n_frames);
  const size_t per_frame = n_atoms * 3;
  // The bit-level coders spend at least two bits per three values; the
  // block-sorting coders can do far better, but not beyond a sane ratio.
  const auto block_sorting = [](int32_t c) { return c == 8 || c == 9 || c == 10; };
  // Rejects value counts the payload could not code. Example: a 100-byte payload without
  // block-sorting codings allows at most 1264 values.
  const uint64_t limit = (block_sorting(header.initial_coding) || (n_frames > 1 && block_sorting(header.coding)))
                             ? uint64_t(size) * 4096 + (uint64_t(1) << 20)
                             : uint64_t(size) * 12 + 64;
  if (static_cast<uint64_t>(per_frame) * n_frames > limit) return TngCodecStatus::Corrupt;
  auto layout = [&](int32_t coding, bool first) {
    return header.velocities ? velocity_layout(coding, first) : position_layout(coding, first);
  };
  const Layout first_layout = layout(header.initial_coding, true);
  // A single frame has no second array, so its layout is treated as direct.
  const Layout rest_layout = n_frames > 1 ? layout(header.coding, false) : Layout::Direct;
  if (first_layout == Layout::Unsupported || rest_layout == Layout::Unsupported) return TngCodecStatus::Unsupported;
  out.resize(per_frame * n_frames);

  size_t pos = 36;
  // size >= 36 is already known, so size - pos cannot wrap.
  if (size - pos < 4) return TngCodecStatus::Corrupt;
  const uint32_t first_len = le32(data + pos);
  pos += 4;
  if (first_len > size - pos) return TngCodecStatus::Corrupt;
  // The first frame gets before 0, so an XTC3 inter reference in it fails.
  st = decode_array(header.initial_coding, header.initial_parameter, data + pos, first_len, per_frame, n_atoms,
                    out.data(), 0);
  if (st != TngCodecStatus::Ok) return st;
  if (first_layout == Layout::Intra) undo_intra(out.data(), n_atoms, 1);
  pos += first_len;
  if (n_frames > 1) {
    if (size - pos < 4) return TngCodecStatus::Corrupt;
    const uint32_t rest_len = le32(data + pos);
    pos += 4;
    if (rest_len > size - pos) return TngCodecStatus::Corrupt;
    int32_t* rest = out.data() + per_frame;
    // Passing per_frame as before lets XTC3 inter references reach back into the first frame.
    st = decode_array(header.coding, header.parameter, data + pos, rest_len, per_frame * (n_frames - 1), n_atoms, rest,
                      per_frame);
    if (st != TngCodecStatus::Ok) return st;
    // Intra sums apply within each later frame; inter sums run in ascending order, so each frame's
    // predecessor already holds absolute values.
    if (rest_layout == Layout::Intra) {
      undo_intra(rest, n_atoms, n_frames - 1);
    } else if (rest_layout == Layout::Inter) {
      // Each frame holds the change from the frame before.
      for (size_t k = per_frame; k < out.size(); ++k)
        out[k] = static_cast<int32_t>(static_cast<uint32_t>(out[k]) + static_cast<uint32_t>(out[k - per_frame]));
    }
  }
  return TngCodecStatus::Ok;
}

}  // namespace tng_codec
