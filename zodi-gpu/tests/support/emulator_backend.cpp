#include "zodi-gpu/tests/support/emulator_backend.hpp"

#include <cstdlib>
#include <cstring>

namespace zodi_gpu::testing {

namespace {
constexpr CuResult kInvalidValue = 1;     // CUDA_ERROR_INVALID_VALUE
constexpr CuResult kInvalidDevice = 101;  // CUDA_ERROR_INVALID_DEVICE
constexpr CuResult kNotFound = 500;       // CUDA_ERROR_NOT_FOUND
const char kEmuPtx[] = "// emulated";
}  // namespace

EmulatorBackend::~EmulatorBackend() {
  for (auto& [ptr, bytes] : allocations_) std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)));
}

CuResult EmulatorBackend::device_get(int* device, int ordinal) {
  if (ordinal != 0) return kInvalidDevice;
  *device = 0;
  return 0;
}
CuResult EmulatorBackend::primary_ctx_retain(CuContextHandle* ctx, int) {
  *ctx = reinterpret_cast<CuContextHandle>(std::uintptr_t{0xE0});
  return 0;
}
CuResult EmulatorBackend::device_get_attribute(int* value, int, int) {
  *value = memory_pools ? 1 : 0;
  return 0;
}
CuResult EmulatorBackend::ctx_get_current(CuContextHandle* ctx) {
  *ctx = current_;
  return 0;
}
CuResult EmulatorBackend::ctx_set_current(CuContextHandle ctx) {
  current_ = ctx;
  return 0;
}
CuResult EmulatorBackend::module_load_data(CuModuleHandle* module, const void*) {
  *module = reinterpret_cast<CuModuleHandle>(std::uintptr_t{0xE1});
  return 0;
}
CuResult EmulatorBackend::module_get_function(CuFunctionHandle* fn, CuModuleHandle, const char* name) {
  if (missing_kernel == name) return kNotFound;
  for (const EmuKernel& k : emulated_kernels())
    if (std::strcmp(k.name, name) == 0) {
      *fn = const_cast<EmuKernel*>(&k);
      return 0;
    }
  return kNotFound;
}
CuResult EmulatorBackend::mem_alloc(DevPtr* ptr, std::size_t bytes) {
  if (bytes == 0) {
    ++zero_byte_requests;
    return kInvalidValue;  // as the driver: no zero-byte allocations
  }
  void* p = std::aligned_alloc(16, (bytes + 15) / 16 * 16);
  if (p == nullptr) return 2;
  *ptr = static_cast<DevPtr>(reinterpret_cast<std::uintptr_t>(p));
  allocations_[*ptr] = bytes;
  return 0;
}
CuResult EmulatorBackend::mem_free(DevPtr ptr) {
  auto it = allocations_.find(ptr);
  if (it == allocations_.end()) return kInvalidValue;
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)));
  allocations_.erase(it);
  return 0;
}
bool EmulatorBackend::in_bounds(DevPtr ptr, std::size_t bytes) const {
  auto it = allocations_.upper_bound(ptr);
  if (it == allocations_.begin()) return false;
  --it;
  return ptr >= it->first && ptr + bytes <= it->first + it->second;
}
CuResult EmulatorBackend::memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle) {
  if (!in_bounds(ptr, bytes)) return kInvalidValue;
  std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)), value, bytes);
  return 0;
}
CuResult EmulatorBackend::memcpy_htod_async(DevPtr dst, const void* src, std::size_t bytes, CuStreamHandle) {
  if (!in_bounds(dst, bytes)) return kInvalidValue;
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst)), src, bytes);
  return 0;
}
CuResult EmulatorBackend::memcpy_dtoh_async(void* dst, DevPtr src, std::size_t bytes, CuStreamHandle) {
  if (!in_bounds(src, bytes)) return kInvalidValue;
  std::memcpy(dst, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src)), bytes);
  return 0;
}
CuResult EmulatorBackend::launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes,
                                        CuStreamHandle, void** params) {
  const auto* k = static_cast<const EmuKernel*>(fn);
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return kInvalidValue;
  if (grid.x > 0x7fffffffu || grid.y > 65535u || grid.z > 65535u) return kInvalidValue;
  if (block.x > 1024u || block.y > 1024u || block.z > 64u ||
      static_cast<unsigned long long>(block.x) * block.y * block.z > 1024u)
    return kInvalidValue;
  if (shared_bytes > 48u * 1024u) return kInvalidValue;
  launches.push_back(LaunchRecord{k->name, grid, block, shared_bytes});
  emulate_launch(*k, grid, block, shared_bytes, params);
  return 0;
}
std::string EmulatorBackend::error_string(CuResult code) {
  switch (code) {
    case kInvalidValue: return "invalid argument";
    case kInvalidDevice: return "invalid device ordinal";
    case kNotFound: return "named symbol not found";
    default: return "unknown error";
  }
}
NvrtcResult EmulatorBackend::nvrtc_create_program(NvrtcProgramHandle* prog, const char*, const char*, int,
                                                  const char* const*, const char* const*) {
  *prog = reinterpret_cast<NvrtcProgramHandle>(std::uintptr_t{0xE2});
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_get_ptx_size(NvrtcProgramHandle, std::size_t* size) {
  *size = sizeof kEmuPtx;
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_get_ptx(NvrtcProgramHandle, char* ptx) {
  std::memcpy(ptx, kEmuPtx, sizeof kEmuPtx);
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_get_program_log_size(NvrtcProgramHandle, std::size_t* size) {
  *size = 1;
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_get_program_log(NvrtcProgramHandle, char* log) {
  log[0] = '\0';
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_destroy_program(NvrtcProgramHandle* prog) {
  *prog = nullptr;
  return 0;
}

}  // namespace zodi_gpu::testing
