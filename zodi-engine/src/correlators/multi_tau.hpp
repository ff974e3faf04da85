#pragma once
// MultiTauBuffer: correlates a stream of equally sized samples with itself
// over geometrically growing lags. Level 0 keeps the newest m samples and
// pairs each new one with the m - 1 before it; every second sample of a
// level sends one coarser sample (the mean of the last two, or the newer of
// them with no_average) up to the next level, so level k pairs samples
// i * 2^k base samples apart. What a pair contributes is the caller's
// accumulate operation, indexed by lag entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zodi_engine::correlators::multi_tau {

class MultiTauBuffer {
 public:
  // m below 3 becomes 2; max_levels at least 1. Level 0 exists afterwards,
  // with the lag entries 1 .. m - 1.
  MultiTauBuffer(std::size_t n_items, std::size_t dim, std::size_t m, std::size_t max_levels,
                 bool no_average);
  static MultiTauBuffer create(std::size_t n_items, std::size_t dim, std::size_t m,
                               std::size_t max_levels, bool no_average) {
    return MultiTauBuffer(n_items, dim, m, max_levels, no_average);
  }

  // Largest lag table the buffer can reach:
  // (m - 1) + (levels - 1) * (m - floor(m / 2)) entries, with m and levels as
  // the constructor settles them. Callers may size accumulators with it.
  static std::size_t max_entries(std::size_t m, std::size_t max_levels);
  std::size_t max_entries() const { return max_entries(m_, max_levels_); }

  // Creates the next level unless max_levels exist.
  void add_level();

  // Pushes a sample into `level`; accumulate(e, older, newer) is called for
  // every pair the push completes, e an index into lags(). Base samples go
  // to level 0. A sample of the wrong length or a level not yet created
  // changes nothing.
  template <class Accumulate>
  void update_level(std::size_t level, std::span<const float> sample, Accumulate&& accumulate) {
    if (level >= n_levels_ || sample.size() != sample_len()) return;
    const std::size_t len = sample_len();
    std::vector<float>& ring = rings_[level];
    const std::size_t head = (heads_[level] + 1) % m_;
    heads_[level] = head;
    const uint64_t g = pushed_[level];
    pushed_[level] = g + 1;
    float* slot = ring.data() + head * len;
    for (std::size_t j = 0; j < len; ++j) slot[j] = sample[j];
    const std::span<const float> newer(slot, len);

    const uint64_t top = g < m_ - 1 ? g : m_ - 1;
    const std::vector<std::optional<std::size_t>>& entries = slot_entries_[level];
    for (std::size_t i = 0; i <= top; ++i) {
      if (!entries[i]) continue;
      const std::size_t e = *entries[i];
      const std::size_t s = (head + m_ - i) % m_;
      accumulate(e, std::span<const float>(ring.data() + s * len, len), newer);
      ++counts_[e];
    }

    if (level + 1 < max_levels_ && (g + 1) % pass_period_ == 0) {
      std::vector<float>& up = pass_up_[level];
      if (no_average_) {
        for (std::size_t j = 0; j < len; ++j) up[j] = newer[j];
      } else {
        const float* prev = ring.data() + ((head + m_ - 1) % m_) * len;
        for (std::size_t j = 0; j < len; ++j) up[j] = (newer[j] + prev[j]) * 0.5f;
      }
      if (level + 1 == n_levels_) add_level();
      // add_level may move the per-level vectors; their storage stays put,
      // but take the view afresh all the same.
      update_level(level + 1, std::span<const float>(pass_up_[level].data(), len), accumulate);
    }
  }

  // Checks the length of a base sample and pushes it into level 0.
  template <class Accumulate>
  bool push(std::span<const float> sample, Accumulate&& accumulate) {
    if (sample.size() != sample_len()) return false;
    update_level(0, sample, accumulate);
    return true;
  }

  std::size_t sample_len() const noexcept { return n_items_ * dim_; }
  const std::vector<uint64_t>& lags() const noexcept { return lags_; }
  const std::vector<uint64_t>& counts() const noexcept { return counts_; }
  const std::vector<uint64_t>& heads() const noexcept { return heads_; }
  const std::vector<uint64_t>& pushed() const noexcept { return pushed_; }
  // Slot s of level k: values s * sample_len() .. (s + 1) * sample_len() - 1.
  const std::vector<float>& ring(std::size_t level) const { return rings_[level]; }
  std::size_t m() const noexcept { return m_; }
  std::size_t pass_period() const noexcept { return pass_period_; }
  std::size_t n_items() const noexcept { return n_items_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t max_levels() const noexcept { return max_levels_; }
  std::size_t n_levels() const noexcept { return n_levels_; }
  bool no_average() const noexcept { return no_average_; }

 private:
  std::vector<uint64_t> heads_;
  std::vector<uint64_t> pushed_;
  std::vector<std::vector<float>> rings_;
  std::vector<std::vector<float>> pass_up_;
  std::vector<std::vector<std::optional<std::size_t>>> slot_entries_;
  std::vector<uint64_t> lags_;
  std::vector<uint64_t> counts_;
  std::size_t m_;
  std::size_t pass_period_ = 2;
  std::size_t n_items_;
  std::size_t dim_;
  std::size_t max_levels_;
  std::size_t n_levels_ = 0;
  bool no_average_;
};

}  // namespace zodi_engine::correlators::multi_tau
