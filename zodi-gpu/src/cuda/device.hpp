#pragma once
// Internal device state behind GpuContext: the retained primary context,
// the stream, the loaded module and the kernel handles. Ownership chain:
// device arrays hold the stream; the stream and the module hold the device
// context; GpuContextInner holds the stream, the module and the kernels.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-gpu/src/cuda/backend.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_gpu::cuda {

// "cuda driver error: NAME (\"description\")", unsupported kind.
ZodiError driver_error(Backend& backend, CuResult code);
// The bare "{}" part of a driver error: NAME ("description").
std::string describe_driver_error(Backend& backend, CuResult code);

// What the opened device allows, read once when the context opens.
struct DeviceLimits {
  unsigned grid_x = 0x7fffffffu, grid_y = 65535u, grid_z = 65535u;
  unsigned shared_per_block = 48u * 1024u;
  int arch = 0;            // compute capability as 10 × major + minor (86 for 8.6)
  int driver_version = 0;  // 1000 × major + 10 × minor of the CUDA version the driver supports
  // Inner-loop steps one launch may take (about a second on a small GPU), so
  // that no launch runs long enough for a display driver's watchdog to end
  // it. Tests lower it to reach the split launches at small sizes.
  std::uint64_t work_per_launch = std::uint64_t{1} << 33;
};

struct DeviceCtx {
  std::shared_ptr<Backend> backend;
  int device = 0;
  CuContextHandle ctx = nullptr;
  bool memory_pools = false;
  DeviceLimits limits;
  // The last failure of a release (device memory, module), reported once by
  // the next step that makes the context current.
  std::optional<CuResult> pending_release_error;

  DeviceCtx(std::shared_ptr<Backend> b, int dev, CuContextHandle c) : backend(std::move(b)), device(dev), ctx(c) {}
  DeviceCtx(const DeviceCtx&) = delete;
  DeviceCtx& operator=(const DeviceCtx&) = delete;
  ~DeviceCtx();

  // Makes this context current on the calling thread; first reports a
  // remembered release failure.
  ZStatus make_current();
  // The same without the remembered failure (used while releasing).
  CuResult make_current_raw();
  void remember_release_failure(CuResult code) { pending_release_error = code; }
};

struct Stream {
  std::shared_ptr<DeviceCtx> device;
  CuStreamHandle handle = nullptr;  // the context's default stream
};

struct Module {
  std::shared_ptr<DeviceCtx> device;
  CuModuleHandle handle = nullptr;
  Module(std::shared_ptr<DeviceCtx> d, CuModuleHandle h) : device(std::move(d)), handle(h) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();
};

struct KernelFn {
  CuFunctionHandle fn = nullptr;
  std::shared_ptr<Module> module;
};
using KernelHandle = std::shared_ptr<const KernelFn>;

class Kernels {
 public:
  static ZResult<Kernels> load(const std::shared_ptr<Module>& module);
  const KernelHandle& operator[](std::size_t slot) const { return slots_[slot]; }
  // Drops the handles in slot order.
  void release() {
    for (auto& h : slots_) h.reset();
  }

 private:
  std::array<KernelHandle, kKernelCount> slots_;
};

struct GpuContextInner {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Module> module;
  Kernels kernels;

  GpuContextInner(std::shared_ptr<Stream> s, std::shared_ptr<Module> m, Kernels k)
      : stream(std::move(s)), module(std::move(m)), kernels(std::move(k)) {}
  GpuContextInner(const GpuContextInner&) = delete;
  GpuContextInner& operator=(const GpuContextInner&) = delete;
  ~GpuContextInner() {
    stream.reset();
    module.reset();
    kernels.release();
  }

  DeviceCtx& device() const { return *stream->device; }
  Backend& backend() const { return *stream->device->backend; }
  const DeviceLimits& limits() const { return stream->device->limits; }
};

// The NVRTC options of the kernel program for an architecture ("sm_86"
// for a binary, "compute_80" for PTX): that architecture, and no
// contraction of multiplications and additions into FMA, as on the host.
std::vector<std::string> program_compile_options(const std::string& architecture);

// The embedded kernel program (NUL-terminated CUDA C text).
const std::string& kernel_program_text();

}  // namespace zodi_gpu::cuda
