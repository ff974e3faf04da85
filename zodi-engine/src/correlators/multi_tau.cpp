#include "zodi-engine/src/correlators/multi_tau.hpp"

#include <algorithm>

namespace zodi_engine::correlators::multi_tau {

namespace {
// Level k first receives a sample with base sample 2^k, and its lags are
// i * 2^k; past 63 levels neither is representable, and no stream is long
// enough to reach them.
constexpr std::size_t kReachableLevels = 64;
}  // namespace

MultiTauBuffer::MultiTauBuffer(std::size_t n_items, std::size_t dim, std::size_t m,
                               std::size_t max_levels, bool no_average)
    : m_(m < 3 ? 2 : m),
      n_items_(n_items),
      dim_(dim),
      max_levels_(std::max<std::size_t>(max_levels, 1)),
      no_average_(no_average) {
  const std::size_t reserve = std::min(max_levels_, kReachableLevels);
  heads_.reserve(reserve);
  pushed_.reserve(reserve);
  rings_.reserve(reserve);
  pass_up_.reserve(reserve);
  slot_entries_.reserve(reserve);
  add_level();
}

std::size_t MultiTauBuffer::max_entries(std::size_t m, std::size_t max_levels) {
  m = m < 3 ? 2 : m;
  max_levels = std::min(std::max<std::size_t>(max_levels, 1), kReachableLevels);
  return (m - 1) + (max_levels - 1) * (m - m / 2);
}

void MultiTauBuffer::add_level() {
  const std::size_t k = n_levels_;
  if (k >= max_levels_ || k >= kReachableLevels) return;
  const std::size_t len = sample_len();
  heads_.push_back(0);
  pushed_.push_back(0);
  rings_.emplace_back(m_ * len, 0.0f);
  pass_up_.emplace_back(len, 0.0f);
  slot_entries_.emplace_back(m_);
  const std::size_t first = k == 0 ? 1 : m_ / 2;
  for (std::size_t i = first; i < m_; ++i) {
    slot_entries_[k][i] = lags_.size();
    lags_.push_back(static_cast<uint64_t>(i) << k);
    counts_.push_back(0);
  }
  n_levels_ = k + 1;
}

}  // namespace zodi_engine::correlators::multi_tau
