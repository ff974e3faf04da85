#pragma once
// Device: where a plan computes. The CPU, or one CUDA GPU through a shared
// GPU context. The executor stores the device and passes it to every plan
// operation; the plans decide what to do on each.
//
// Device strings (trimmed of Unicode white space, keywords compared ASCII
// case-insensitively, messages quoting the trimmed text in its own case):
//   "cpu"            the CPU; no GPU library is touched
//   "auto"           GPU 0 when a context opens, else the CPU, silently
//   "cuda"           GPU 0, or the error of opening it
//   "cuda:" [+]digits  that GPU, or the error of opening it
//   other "cuda..."  Parse "invalid cuda device spec '{}'"
//   anything else    Unsupported "unknown device spec '{}'" (the empty text too)
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zodi-core/src/error.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::executor {

using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_gpu::cuda::GpuContext;

// What a device string asks for, before any GPU library is touched.
struct DeviceRequest {
  enum class Kind : uint8_t { Cpu, Auto, Cuda };
  Kind kind = Kind::Cpu;
  uint64_t ordinal = 0;  // Cuda only
  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

// The grammar above, without opening anything.
ZResult<DeviceRequest> parse_device_spec(std::string_view spec);

// The driver numbers devices with a C int; a larger ordinal is refused with
// the driver's own text for a device that does not exist, not truncated.
inline constexpr uint64_t kMaxCudaOrdinal = static_cast<uint64_t>(INT_MAX);
std::string invalid_cuda_ordinal_text();

class Device {
 public:
  // The CPU device.
  Device() = default;
  static Device cpu() { return Device(); }
  static Device cuda(GpuContext context) { return Device(std::move(context)); }

  // Parses a device string and opens a GPU context where it asks for one
  // (a fresh context per call: nothing is cached).
  static ZResult<Device> from_spec(std::string_view spec);

  // The same with the context opener supplied by the caller:
  // open(ordinal) -> ZResult<GpuContext>.
  template <class Open>
  static ZResult<Device> from_spec_with(std::string_view spec, Open&& open) {
    auto req = parse_device_spec(spec);
    if (!req.ok()) return vorn_support::Err(std::move(req).error());
    switch (req->kind) {
      case DeviceRequest::Kind::Cpu:
        return Device::cpu();
      case DeviceRequest::Kind::Auto: {
        // Any way of not getting a context falls back to the CPU, silently.
        ZResult<GpuContext> ctx = open(uint64_t{0});
        if (!ctx.ok()) return Device::cpu();
        return Device::cuda(std::move(ctx).value());
      }
      case DeviceRequest::Kind::Cuda: {
        if (req->ordinal > kMaxCudaOrdinal)
          return vorn_support::Err(ZodiError::Unsupported(invalid_cuda_ordinal_text()));
        ZResult<GpuContext> ctx = open(req->ordinal);
        if (!ctx.ok()) return vorn_support::Err(std::move(ctx).error());
        return Device::cuda(std::move(ctx).value());
      }
    }
    return Device::cpu();
  }

  bool is_cpu() const noexcept { return !context_.has_value(); }
  bool is_cuda() const noexcept { return context_.has_value(); }
  // The shared context of a CUDA device; nullptr on the CPU.
  const GpuContext* cuda_context() const noexcept { return context_ ? &*context_ : nullptr; }

 private:
  explicit Device(GpuContext context) : context_(std::move(context)) {}
  std::optional<GpuContext> context_;
};

}  // namespace zodi_engine::executor
