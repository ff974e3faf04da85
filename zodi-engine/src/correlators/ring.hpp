#pragma once
// RingBuffer: correlates a stream of equally sized samples with itself at
// every lag 1..max_lag in one forward pass, keeping only the newest
// max_lag + 1 samples. What a pair contributes is the caller's accumulate
// operation; the ring stores, pairs and counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <span>
#include <vector>

namespace zodi_engine::correlators::ring {

// Storage whose zero fill costs nothing until it is used: memory comes from
// calloc (fresh pages of a large block are mapped zero by the system and
// touched only when written), and elements made without a value are left
// as that zero. A ring sized for a long max_lag over a short run so only
// ever touches the slots the run fills.
template <class T>
struct ZeroPageAllocator {
  using value_type = T;
  ZeroPageAllocator() = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ZeroPageAllocator<U>&) const noexcept { return true; }
};

class RingBuffer {
 public:
  // A max_lag of 0 is taken as 1. Storage is zero-filled.
  RingBuffer(std::size_t n_items, std::size_t dim, std::size_t max_lag);
  static RingBuffer create(std::size_t n_items, std::size_t dim, std::size_t max_lag) {
    return RingBuffer(n_items, dim, max_lag);
  }

  // Values per sample (n_items * dim).
  std::size_t sample_len() const noexcept { return n_items_ * dim_; }

  // Pushes one sample and calls accumulate(L, older, newer) for every lag
  // L = 1 .. min(samples before, max_lag), in increasing order; every
  // offered pair is counted. A sample of the wrong length changes nothing.
  template <class Accumulate>
  void update(std::span<const float> sample, Accumulate&& accumulate) {
    if (!push(sample)) return;
    const std::span<const float> newer = newest();
    const uint64_t b = n_pushed_ - 1;
    const std::size_t top = b < max_lag_ ? static_cast<std::size_t>(b) : max_lag_;
    for (std::size_t lag = 1; lag <= top; ++lag) {
      accumulate(lag, older(lag), newer);
      ++counts_[lag];
    }
  }

  // The steps of update for callers that pair samples themselves: push
  // stores the sample (false and no change for a wrong length); then the
  // caller visits lags 1 .. available_lags(), reads older(L) and calls
  // count_pair(L) once per pair.
  bool push(std::span<const float> sample);
  std::size_t available_lags() const noexcept {
    if (n_pushed_ == 0) return 0;
    const uint64_t b = n_pushed_ - 1;
    return b < max_lag_ ? static_cast<std::size_t>(b) : max_lag_;
  }
  // The sample pushed `lag` updates before the newest (0 = the newest).
  std::span<const float> older(std::size_t lag) const noexcept {
    const std::size_t slots = max_lag_ + 1;
    const std::size_t s = (head_ + slots - lag) % slots;
    return {data_.data() + s * sample_len(), sample_len()};
  }
  std::span<const float> newest() const noexcept { return older(0); }
  void count_pair(std::size_t lag) noexcept { ++counts_[lag]; }
  void count_pairs(std::size_t lag, uint64_t n) noexcept { counts_[lag] += n; }

  // counts()[L]: pairs offered at lag L; counts()[0] stays 0.
  const std::vector<uint64_t>& counts() const noexcept { return counts_; }
  std::size_t max_lag() const noexcept { return max_lag_; }
  std::size_t n_items() const noexcept { return n_items_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t head() const noexcept { return head_; }
  uint64_t n_pushed() const noexcept { return n_pushed_; }
  const std::vector<float, ZeroPageAllocator<float>>& data() const noexcept { return data_; }

 private:
  std::vector<float, ZeroPageAllocator<float>> data_;
  std::vector<uint64_t> counts_;
  std::size_t max_lag_;
  std::size_t n_items_;
  std::size_t dim_;
  std::size_t head_ = 0;
  uint64_t n_pushed_ = 0;
};

// Lag thinning of the `dt_decimation` option (cut1, stride1, cut2, stride2):
// a pair at lag L is skipped when L > cut2 and L is not a multiple of
// stride2, or when L > cut1 and L is not a multiple of stride1. Both strides
// must be at least 1 (the plans refuse 0 when they check their options).
struct DtDecimation {
  std::size_t cut1 = 0;
  std::size_t stride1 = 1;
  std::size_t cut2 = 0;
  std::size_t stride2 = 1;

  bool uses_lag(uint64_t lag) const noexcept {
    if (lag > cut2 && lag % stride2 != 0) return false;
    if (lag > cut1 && lag % stride1 != 0) return false;
    return true;
  }
};

}  // namespace zodi_engine::correlators::ring
