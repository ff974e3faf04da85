#pragma once
// A GPU context opened on the host emulator, with its backend at hand for
// what a test sets or inspects. Tests only.
#include <functional>
#include <memory>
#include <utility>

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

}  // namespace zodi_gpu::testing
