#pragma once
// Optional timing of the transport plans (mean-square displacement and
// conductivity), asked for by VORN_MD_TRANSPORT_PROFILE set and not "0":
// the chunks and frames a run saw and the time it spent reading centres,
// unwrapping them and accumulating, printed to stderr as one line when the
// plan finalizes. Off, it reads no clock.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zodi_engine::plans::analysis::transport_profile {

class TransportProfile {
 public:
  using Clock = std::chrono::steady_clock;

  // On or off as the environment asks; every count back to zero.
  void reset() {
    const char* v = std::getenv("VORN_MD_TRANSPORT_PROFILE");
    *this = TransportProfile{};
    on_ = v != nullptr && std::strcmp(v, "0") != 0;
  }

  // The time now when on, else a zero time point.
  Clock::time_point now() const { return on_ ? Clock::now() : Clock::time_point{}; }

  void chunk() { add(chunks_, 1); }
  void frame() { add(frames_, 1); }
  void read_since(Clock::time_point t) { add(read_ns_, since(t)); }
  void unwrap_since(Clock::time_point t) { add(unwrap_ns_, since(t)); }
  void accumulate_since(Clock::time_point t) { add(accum_ns_, since(t)); }

  // "[transport-profile] plan=<plan> chunks=… frames=… read_ms=… unwrap_ms=…
  // accum_ms=… finalize_ms=…" with the finalize time since `t`.
  void report(const char* plan, Clock::time_point t) const {
    if (!on_) return;
    std::fprintf(stderr,
                 "[transport-profile] plan=%s chunks=%llu frames=%llu read_ms=%.3f unwrap_ms=%.3f accum_ms=%.3f "
                 "finalize_ms=%.3f\n",
                 plan, static_cast<unsigned long long>(chunks_), static_cast<unsigned long long>(frames_),
                 static_cast<double>(read_ns_) / 1e6, static_cast<double>(unwrap_ns_) / 1e6,
                 static_cast<double>(accum_ns_) / 1e6, static_cast<double>(since(t)) / 1e6);
  }

 private:
  uint64_t since(Clock::time_point t) const {
    if (!on_) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
  }
  // Saturating.
  void add(uint64_t& slot, uint64_t v) {
    if (on_) slot = slot > UINT64_MAX - v ? UINT64_MAX : slot + v;
  }

  bool on_ = false;
  uint64_t chunks_ = 0, frames_ = 0, read_ns_ = 0, unwrap_ns_ = 0, accum_ns_ = 0;
};

}  // namespace zodi_engine::plans::analysis::transport_profile
