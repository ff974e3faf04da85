#pragma once
// EmulatorBackend: runs the kernel program, compiled as host C++, on the
// CPU. Device memory is host memory (bounds-checked on every copy and
// zero-fill); launches enforce CUDA's limits (grid y and z at most 65,535,
// at most 1,024 threads per block, at most 48 KB of shared memory). Kernels
// with dynamic shared memory run their block's threads on host threads with
// a barrier; all others run their threads one after another. Tests only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/backend.hpp"

namespace zodi_gpu::testing {

using namespace zodi_gpu::cuda;

struct EmuKernel {
  const char* name;
  void (*invoke)(void** params);
  std::string signature;  // 'p', 'i', 'f', 'v' per parameter
};

// The 94 emulated kernels in slot order.
const std::vector<EmuKernel>& emulated_kernels();
// Runs one launch of `k` on the host.
void emulate_launch(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params);

struct LaunchRecord {
  std::string name;
  Dim3 grid, block;
  unsigned shared = 0;
};

class EmulatorBackend : public Backend {
 public:
  EmulatorBackend() = default;
  ~EmulatorBackend() override;

  bool memory_pools = true;
  // A kernel name that module lookups pretend not to find (empty: none).
  std::string missing_kernel;
  std::vector<LaunchRecord> launches;
  std::size_t zero_byte_requests = 0;

  std::size_t live_allocations() const { return allocations_.size(); }

  zodi_core::ZStatus load_driver() override { return {}; }
  zodi_core::ZStatus load_compiler() override { return {}; }
  CuResult init(unsigned) override { return 0; }
  CuResult device_get(int* device, int ordinal) override;
  CuResult primary_ctx_retain(CuContextHandle* ctx, int) override;
  CuResult primary_ctx_release(int) override { return 0; }
  CuResult device_get_attribute(int* value, int, int) override;
  CuResult ctx_get_current(CuContextHandle* ctx) override;
  CuResult ctx_set_current(CuContextHandle ctx) override;
  CuResult module_load_data(CuModuleHandle* module, const void* image) override;
  CuResult module_get_function(CuFunctionHandle* fn, CuModuleHandle module, const char* name) override;
  CuResult module_unload(CuModuleHandle) override { return 0; }
  CuResult mem_alloc(DevPtr* ptr, std::size_t bytes) override;
  CuResult mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle) override { return mem_alloc(ptr, bytes); }
  CuResult mem_free(DevPtr ptr) override;
  CuResult mem_free_async(DevPtr ptr, CuStreamHandle) override { return mem_free(ptr); }
  CuResult memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle) override;
  CuResult memcpy_htod_async(DevPtr dst, const void* src, std::size_t bytes, CuStreamHandle) override;
  CuResult memcpy_dtoh_async(void* dst, DevPtr src, std::size_t bytes, CuStreamHandle) override;
  CuResult launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes, CuStreamHandle,
                         void** params) override;
  CuResult stream_synchronize(CuStreamHandle) override { return 0; }
  std::string error_string(CuResult code) override;
  NvrtcResult nvrtc_create_program(NvrtcProgramHandle* prog, const char*, const char*, int, const char* const*,
                                   const char* const*) override;
  NvrtcResult nvrtc_compile_program(NvrtcProgramHandle, int, const char* const*) override { return 0; }
  NvrtcResult nvrtc_get_ptx_size(NvrtcProgramHandle, std::size_t* size) override;
  NvrtcResult nvrtc_get_ptx(NvrtcProgramHandle, char* ptx) override;
  NvrtcResult nvrtc_get_program_log_size(NvrtcProgramHandle, std::size_t* size) override;
  NvrtcResult nvrtc_get_program_log(NvrtcProgramHandle, char* log) override;
  NvrtcResult nvrtc_destroy_program(NvrtcProgramHandle* prog) override;

 private:
  // True when [ptr, ptr + bytes) lies inside one live allocation.
  bool in_bounds(DevPtr ptr, std::size_t bytes) const;
  std::map<DevPtr, std::size_t> allocations_;
  CuContextHandle current_ = nullptr;
};

}  // namespace zodi_gpu::testing
