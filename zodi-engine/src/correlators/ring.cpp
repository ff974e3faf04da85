/*
 * Implements RingBuffer construction, with one zero-filled slot for each lag 0..max_lag, and push,
 * which stores each accepted sample in the next slot.
 */
#include "zodi-engine/src/correlators/ring.hpp"

#include <algorithm>

namespace zodi_engine::correlators::ring {

RingBuffer::RingBuffer(std::size_t n_items, std::size_t dim, std::size_t max_lag)
    : max_lag_(std::max<std::size_t>(max_lag, 1)), n_items_(n_items), dim_(dim) {
  // Zero-filled; pages are touched only as samples arrive.
  data_.resize(n_items_ * dim_ * (max_lag_ + 1));
  counts_.assign(max_lag_ + 1, 0);
}

bool RingBuffer::push(std::span<const float> sample) {
  if (sample.size() != sample_len()) return false;
  // Head advances before the write, so it always names the newest slot; with max_lag 2 there are
  // three slots and the fourth push reuses the first.
  head_ = (head_ + 1) % (max_lag_ + 1);
  std::copy(sample.begin(), sample.end(), data_.begin() + static_cast<std::ptrdiff_t>(head_ * sample_len()));
  ++n_pushed_;
  return true;
}

}  // namespace zodi_engine::correlators::ring
