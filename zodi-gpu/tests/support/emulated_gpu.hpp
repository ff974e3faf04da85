#pragma once
// A GPU context opened on the host emulator, with its backend at hand for
// what a test sets or inspects. Tests only.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/device.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace zodi_gpu::testing {

struct EmulatedGpu {
  std::shared_ptr<EmulatorBackend> backend;
  cuda::GpuContext ctx;

  // `setup` adjusts the emulated device (limits, memory, checks) before it opens.
  explicit EmulatedGpu(const std::function<void(EmulatorBackend&)>& setup = {})
      : backend(std::make_shared<EmulatorBackend>()), ctx(open(backend, setup)) {}

  const cuda::GpuContextInner& inner() const { return *ctx.inner(); }

 private:
  static cuda::GpuContext open(const std::shared_ptr<EmulatorBackend>& b,
                               const std::function<void(EmulatorBackend&)>& setup) {
    if (setup) setup(*b);
    return std::move(*cuda::GpuContext::create_with_backend(b, 0));
  }
};

// The tests' deterministic draw: a linear congruential generator read in
// its top 24 bits, uniform in [-0.5, 0.5).
struct UnitDraw {
  std::uint32_t s;
  float next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
};

// n deterministic positions uniform in a cube of edge `span` about the
// origin (w = 1).
inline std::vector<cuda::Float4> random_positions(std::size_t n, std::uint32_t seed, float span = 20.0f) {
  std::vector<cuda::Float4> out(n);
  UnitDraw draw{seed};
  auto next = [&] { return draw.next() * span; };
  for (auto& p : out) p = cuda::Float4{next(), next(), next(), 1.0f};
  return out;
}

}  // namespace zodi_gpu::testing
