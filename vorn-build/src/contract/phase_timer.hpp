#pragma once
// Whole milliseconds of a monotonic clock since a start instant: seconds x
// 1000 plus nanoseconds / 1,000,000, truncated, saturating at the largest
// unsigned 64-bit value.
#include <chrono>
#include <cstdint>
#include <limits>

namespace vorn_build::contract {

class PhaseTimer {
 public:
  PhaseTimer() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t elapsed_ms() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    if (ns.count() <= 0) return 0;
    const auto ms = static_cast<std::uint64_t>(ns.count()) / 1000000u;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max() : ms;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vorn_build::contract
