#pragma once
// Seeded random generators. Every generator here is bit-exact: the same seed
// gives the same stream on every platform and in every build, because runs
// must be reproducible from their seed (the packer, the polymer builder and
// the seeded analysis plans all rely on it).
//
//   ChaCha12    ChaCha stream cipher with 12 rounds used as a generator; a
//               64-bit seed is expanded to the 256-bit key by PCG32 (XSH RR).
//               Words come from a 64-word buffer (four blocks per refill).
//               Draws: uniform floats, float ranges, bounded integers, shuffle.
//   Lcg64       s <- s * 6364136223846793005 + 1 (mod 2^64).
//   SplitMix64  s <- s + 0x9E3779B97F4A7C15, then the SplitMix64 finaliser.
//   Xorshift64  x ^= x << 13; x ^= x >> 7; x ^= x << 17 (a zero state is
//               replaced by 0x9E3779B97F4A7C15 before each draw).
//   box_muller_radius, mmix_pair_hash: small helpers built on the above.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn_support::rng {

inline constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;
inline constexpr uint64_t kPcgIncrement = 11634580027462260723ULL;
inline constexpr uint64_t kMmixIncrement = 1442695040888963407ULL;
inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// Eight PCG32 (XSH RR) outputs from `state`: each step first advances
// state = state * kPcgMultiplier + kPcgIncrement, then outputs
// rotr32(((state >> 18) ^ state) >> 27, state >> 59).
std::array<uint32_t, 8> pcg32_key(uint64_t state);

// x * 2^-53 for the top 53 bits of a 64-bit word: a double in [0, 1).
inline double unit_f64_from_u64(uint64_t v) noexcept { return static_cast<double>(v >> 11) * 0x1.0p-53; }

class ChaCha12 {
 public:
  static constexpr size_t kBufferWords = 64;

  // Key of eight little-endian 32-bit words; nonce and block counter start at 0.
  explicit ChaCha12(const std::array<uint32_t, 8>& key) noexcept;
  // Key = pcg32_key(seed).
  static ChaCha12 from_seed(uint64_t seed) noexcept { return ChaCha12(pcg32_key(seed)); }

  // Next word of the key stream.
  uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buf_[index_++];
  }
  // Two words, the first as the low half.
  uint64_t next_u64() noexcept {
    const uint64_t lo = next_u32();
    const uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }

  // Uniform float in [0, 1) with 23 random bits: the float with bits
  // 0x3F800000 | (word >> 9), minus 1.
  float unit_f32() noexcept;
  // Uniform double in [0, 1) with 52 random bits: bits 0x3FF0... | (u64 >> 12), minus 1.
  double unit_f64() noexcept;
  // Uniform float in [0, 1) with 24 random bits: (word >> 8) * 2^-24.
  float standard_f32() noexcept { return static_cast<float>(next_u32() >> 8) * 0x1.0p-24f; }
  // Uniform double in [0, 1) with 53 random bits: (u64 >> 11) * 2^-53.
  double standard_f64() noexcept { return unit_f64_from_u64(next_u64()); }

  // Uniform in [lo, hi): x = unit_f32() * (hi - lo) + lo, drawn again while
  // x >= hi. Requires lo < hi with a finite width; otherwise returns lo
  // without drawing (a NaN bound gives NaN).
  float uniform_f32(float lo, float hi) noexcept;
  double uniform_f64(double lo, double hi) noexcept;
  // Uniform in [lo, hi] (both ends possible): scale = (hi - lo) / (1 - 2^-23),
  // stepped down one float at a time while scale * (1 - 2^-23) + lo > hi;
  // then one draw x = unit_f32() * scale + lo. lo == hi returns lo after one
  // draw; lo > hi or a non-finite width returns lo without drawing.
  float uniform_f32_inclusive(float lo, float hi) noexcept;

  // Uniform integer in [0, n) for n >= 1 (n = 0 gives 0 without drawing):
  // widening multiply of a fresh word by n, accepted when the low half is
  // <= (n << leading_zeros(n)) - 1, result the high half.
  uint32_t below_u32(uint32_t n) noexcept;
  // The same with 64-bit words (two 32-bit words, low first) and a 128-bit product.
  uint64_t below_u64(uint64_t n) noexcept;
  // Index in [0, n): below_u32 when n fits in 32 bits, else below_u64.
  size_t index(size_t n) noexcept {
    return n <= 0xFFFFFFFFull ? below_u32(static_cast<uint32_t>(n)) : static_cast<size_t>(below_u64(n));
  }

  // Uniform shuffle: for i from n-1 down to 1, swap(data[i], data[index(i + 1)]).
  template <class T>
  void shuffle(T* data, size_t n) {
    if (n < 2) return;
    for (size_t i = n - 1; i >= 1; --i) {
      const size_t j = index(i + 1);
      using std::swap;
      swap(data[i], data[j]);
    }
  }
  template <class C>
  void shuffle(C& c) { shuffle(c.data(), c.size()); }

  // Words consumed so far from the current buffer (0..64), for tests and traces.
  size_t buffer_index() const noexcept { return index_; }

 private:
  void refill() noexcept;
  std::array<uint32_t, 16> state_;
  std::array<uint32_t, kBufferWords> buf_;
  size_t index_ = kBufferWords;
};

class Lcg64 {
 public:
  explicit Lcg64(uint64_t state) noexcept : state_(state) {}
  // Advances the state and returns it.
  uint64_t next_u64() noexcept {
    state_ = state_ * kPcgMultiplier + 1;
    return state_;
  }
  // (next state >> 11) * 2^-53, in [0, 1).
  double next_f64() noexcept { return unit_f64_from_u64(next_u64()); }
  // min(floor(next_f64() * n), n - 1) for n >= 1.
  size_t pick(size_t n) noexcept;
  uint64_t state() const noexcept { return state_; }

 private:
  uint64_t state_;
};

// Fisher-Yates from the end with an Lcg64 started at `seed` (0 taken as 1):
// for i = n-1 down to 1, j = next_u64() % (i + 1), swap(i, j).
template <class T>
void lcg_shuffle(T* data, size_t n, uint64_t seed) {
  Lcg64 g(seed == 0 ? 1 : seed);
  for (size_t i = n; i-- > 1;) {
    const size_t j = static_cast<size_t>(g.next_u64() % (static_cast<uint64_t>(i) + 1));
    using std::swap;
    if (j != i) swap(data[i], data[j]);
  }
}

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) noexcept : state_(state) {}
  uint64_t next_u64() noexcept {
    state_ += kGoldenGamma;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double next_f64() noexcept { return unit_f64_from_u64(next_u64()); }
  uint64_t state() const noexcept { return state_; }

 private:
  uint64_t state_;
};

class Xorshift64 {
 public:
  explicit Xorshift64(uint64_t state) noexcept : state_(state) {}
  uint64_t next_u64() noexcept {
    uint64_t x = state_ == 0 ? kGoldenGamma : state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    return x;
  }
  // For m = n down to 2: r = next_u64() % m, swap(data[m-1], data[r]).
  template <class T>
  void shuffle(T* data, size_t n) {
    for (size_t m = n; m >= 2; --m) {
      const size_t r = static_cast<size_t>(next_u64() % m);
      using std::swap;
      swap(data[m - 1], data[r]);
    }
  }
  uint64_t state() const noexcept { return state_; }

 private:
  uint64_t state_;
};

// Box-Muller radius sqrt(-2 ln u) for u > 0; for u <= 0 (or NaN) the radius of
// u = 1e-12, 7.4338443776996765.
double box_muller_radius(double u) noexcept;

// Knuth's MMIX LCG step on a pair: a * 6364136223846793005 + b + 1442695040888963407 (wrapping).
inline constexpr uint64_t mmix_pair_hash(uint64_t a, uint64_t b) noexcept {
  return a * kPcgMultiplier + b + kMmixIncrement;
}

// Unit direction from a pair of indices, for separating coincident points
// deterministically: h = mmix_pair_hash(a, b); bytes 0, 1, 2 of h give x, y, z
// as 2 * v / 255 - 1 (32-bit floats); normalised when its length is above
// 1e-6, else (1, 0, 0).
std::array<float, 3> mmix_pair_direction(uint64_t a, uint64_t b) noexcept;

}  // namespace vorn_support::rng
