/*
 * Provides the out-of-line parts of the seeded generators: the PCG32 key expansion, the ChaCha12
 * block function with its float and bounded-integer draws, Lcg64::pick and two small helpers. A
 * ChaCha12 keeps a 16-word input state; refill runs the block function four times, fills the
 * 64-word buffer and advances the block counter once per block. It then resets the read index, so
 * next_u32 serves words in order. Every draw takes its words through next_u32 or next_u64, so each
 * rejected draw moves the stream position too.
 */
#include "support/src/random.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace vorn_support::rng {

std::array<uint32_t, 8> pcg32_key(uint64_t state) {
  std::array<uint32_t, 8> key{};
  for (auto& word : key) {
    state = state * kPcgMultiplier + kPcgIncrement;
    // Shifting the 64-bit value right by 27 leaves 37 bits; the cast keeps the low 32.
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return key;
}

ChaCha12::ChaCha12(const std::array<uint32_t, 8>& key) noexcept : buf_{} {
  // "expand 32-byte k"
  state_[0] = 0x61707865u;
  state_[1] = 0x3320646eu;
  state_[2] = 0x79622d32u;
  state_[3] = 0x6b206574u;
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // 64-bit block counter (words 12, 13) and 64-bit nonce (words 14, 15).
  state_[12] = state_[13] = state_[14] = state_[15] = 0;
}

namespace {

inline void quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

void ChaCha12::refill() noexcept {
  for (size_t block = 0; block < kBufferWords / 16; ++block) {
    uint32_t x[16];
    std::memcpy(x, state_.data(), sizeof x);
    // Six passes of four column and four diagonal quarter rounds make the twelve rounds.
    for (int round = 0; round < 6; ++round) {
      quarter(x, 0, 4, 8, 12);
      quarter(x, 1, 5, 9, 13);
      quarter(x, 2, 6, 10, 14);
      quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15);
      quarter(x, 1, 6, 11, 12);
      quarter(x, 2, 7, 8, 13);
      quarter(x, 3, 4, 9, 14);
    }
    // Adding the input state back to the mixed words is what makes the block irreversible.
    for (int i = 0; i < 16; ++i) buf_[block * 16 + static_cast<size_t>(i)] = x[i] + state_[static_cast<size_t>(i)];
    // Advance the 64-bit block counter.
    if (++state_[12] == 0) ++state_[13];
  }
  index_ = 0;
}

float ChaCha12::unit_f32() noexcept {
  // The top 23 bits become the mantissa of a float in [1, 2); subtracting 1 gives [0, 1) in steps
  // of 2^-23.
  const uint32_t bits = 0x3F800000u | (next_u32() >> 9);
  return std::bit_cast<float>(bits) - 1.0f;
}

double ChaCha12::unit_f64() noexcept {
  const uint64_t bits = 0x3FF0000000000000ull | (next_u64() >> 12);
  return std::bit_cast<double>(bits) - 1.0;
}

float ChaCha12::uniform_f32(float lo, float hi) noexcept {
  const float scale = hi - lo;
  // The negated comparison also catches NaN bounds, and a width that overflows to infinity fails
  // isfinite.
  if (!(lo < hi) || !std::isfinite(scale)) return lo;
  for (;;) {
    const float r = unit_f32() * scale + lo;
    // The multiply-add can round up to exactly hi, so such a result is redrawn.
    if (r < hi) return r;
  }
}

double ChaCha12::uniform_f64(double lo, double hi) noexcept {
  const double scale = hi - lo;
  if (!(lo < hi) || !std::isfinite(scale)) return lo;
  for (;;) {
    const double r = unit_f64() * scale + lo;
    if (r < hi) return r;
  }
}

float ChaCha12::uniform_f32_inclusive(float lo, float hi) noexcept {
  constexpr float max_rand = 1.0f - 0x1.0p-23f;
  float scale = (hi - lo) / max_rand;
  if (!(lo <= hi) || !std::isfinite(scale)) return lo;
  while (scale * max_rand + lo > hi) scale = std::bit_cast<float>(std::bit_cast<uint32_t>(scale) - 1);
  return unit_f32() * scale + lo;
}

uint32_t ChaCha12::below_u32(uint32_t n) noexcept {
  if (n == 0) return 0;
  // For n = 3: 3 << 30 = 0xC0000000, so zone is 0xBFFFFFFF, and products whose low half exceeds it
  // are redrawn.
  const uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const uint64_t m = static_cast<uint64_t>(next_u32()) * n;
    if (static_cast<uint32_t>(m) <= zone) return static_cast<uint32_t>(m >> 32);
  }
}

uint64_t ChaCha12::below_u64(uint64_t n) noexcept {
  if (n == 0) return 0;
  const uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
  }
}

size_t Lcg64::pick(size_t n) noexcept {
  // The draw comes before the n == 0 test, so pick(0) still advances the state.
  const double u = next_f64();
  if (n == 0) return 0;
  const auto k = static_cast<size_t>(u * static_cast<double>(n));
  // u * n can round up to n, so k is clamped to n - 1.
  return k < n - 1 ? k : n - 1;
}

double box_muller_radius(double u) noexcept {
  if (u > 0) return std::sqrt(-2.0 * std::log(u));
  return 7.4338443776996765;
}

std::array<float, 3> mmix_pair_direction(uint64_t a, uint64_t b) noexcept {
  const uint64_t h = mmix_pair_hash(a, b);
  std::array<float, 3> d{};
  for (int k = 0; k < 3; ++k) {
    // Each byte maps 0 to -1 and 255 to 1.
    const auto v = static_cast<float>((h >> (8 * k)) & 0xFF);
    d[static_cast<size_t>(k)] = 2.0f * v / 255.0f - 1.0f;
  }
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(len > 1e-6f)) return {1.0f, 0.0f, 0.0f};
  return {d[0] / len, d[1] / len, d[2] / len};
}

}  // namespace vorn_support::rng
