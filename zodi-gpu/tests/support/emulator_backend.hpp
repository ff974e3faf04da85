#pragma once
// EmulatorBackend: runs the kernel program, compiled as host C++, on the
// CPU. Device memory is host memory (bounds-checked on every copy and
// zero-fill) with a capacity that allocations cannot exceed; launches
// enforce CUDA's limits (grid x, y and z, 1,024 threads per block, shared
// memory per block), set lower here to test what exceeds them.
//
// What a GPU would show and a plain loop would not:
//  - every launch runs twice from one snapshot of device memory, its blocks
//    and the threads of each block in two seeded orders; integer results
//    must agree exactly, and float results that came from atomic additions
//    within the bound that order can explain (a launch whose result depends
//    on the order otherwise fails with CUDA_ERROR_LAUNCH_FAILED);
//  - float atomic additions are counted per address;
//  - every allocation is fenced by guard bytes: a kernel that writes past
//    its arrays fails its launch with CUDA_ERROR_ILLEGAL_ADDRESS;
//  - a block gets exactly its declared dynamic shared memory, filled with a
//    poison pattern and fenced by guard regions (checked after the block,
//    and poisoned for AddressSanitizer); touching them fails the launch
//    with CUDA_ERROR_ILLEGAL_ADDRESS;
//  - threads of a block that uses shared memory run as fibers and meet at
//    every barrier; a barrier that not all threads reach fails the launch.
// Tests only.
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

// The 97 emulated kernels in slot order.
const std::vector<EmuKernel>& emulated_kernels();

// What one run of a launch did.
struct EmuRunStats {
  std::uint64_t float_atomics = 0;                    // float atomic additions
  std::uint64_t max_float_atomics_per_address = 0;    // at the busiest address
  struct AtomicSum {
    std::uint64_t count = 0;
    double magnitude = 0.0;  // sum of |added value|
  };
  std::map<std::uintptr_t, AtomicSum> float_atomic_addresses;
  std::string fault;  // empty when the run broke no rule
};

// Runs one launch of `k` on the host. `seed` 0 keeps the natural order of
// blocks and threads; another seed shuffles both.
EmuRunStats emulate_launch(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                           std::uint64_t seed = 0);

struct LaunchRecord {
  std::string name;
  Dim3 grid, block;
  unsigned shared = 0;
  std::uint64_t float_atomics = 0;
  std::uint64_t max_float_atomics_per_address = 0;
};

class EmulatorBackend : public Backend {
 public:
  EmulatorBackend() = default;
  ~EmulatorBackend() override;

  bool memory_pools = true;
  // Device limits the emulator reports and enforces.
  unsigned grid_limit_x = 0x7fffffffu, grid_limit_y = 65535u, grid_limit_z = 65535u;
  unsigned shared_limit = 48u * 1024u;
  int arch = 86;
  int driver_version = 13000;
  std::size_t memory_capacity = std::size_t{8} << 30;
  // Every launch twice in two seeded orders, compared (see above).
  bool check_orders = true;
  // A kernel name that module lookups pretend not to find (empty: none).
  std::string missing_kernel;
  std::vector<LaunchRecord> launches;
  std::vector<std::string> compile_options;
  std::size_t zero_byte_requests = 0;
  std::size_t peak_bytes = 0;
  // Bytes of every copy to and from the device, in order.
  std::vector<std::size_t> uploads, downloads;
  // What broke a rule, launch by launch (also the failed launch's error text).
  std::vector<std::string> faults;

  std::size_t live_allocations() const { return allocations_.size(); }
  std::size_t live_bytes() const { return used_; }

  zodi_core::ZStatus load_driver() override { return {}; }
  zodi_core::ZStatus load_compiler(int) override { return {}; }
  CuResult init(unsigned) override { return 0; }
  CuResult driver_get_version(int* version) override {
    *version = driver_version;
    return 0;
  }
  CuResult device_get(int* device, int ordinal) override;
  CuResult primary_ctx_retain(CuContextHandle* ctx, int) override;
  CuResult primary_ctx_release(int) override { return 0; }
  CuResult device_get_attribute(int* value, int attribute, int) override;
  CuResult ctx_get_current(CuContextHandle* ctx) override;
  CuResult ctx_set_current(CuContextHandle ctx) override;
  CuResult module_load_data(CuModuleHandle* module, const void* image) override;
  CuResult module_get_function(CuFunctionHandle* fn, CuModuleHandle module, const char* name) override;
  CuResult module_unload(CuModuleHandle) override { return 0; }
  CuResult mem_alloc(DevPtr* ptr, std::size_t bytes) override;
  CuResult mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle) override { return mem_alloc(ptr, bytes); }
  CuResult mem_free(DevPtr ptr) override;
  CuResult mem_free_async(DevPtr ptr, CuStreamHandle) override { return mem_free(ptr); }
  CuResult mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) override;
  CuResult memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle) override;
  CuResult memcpy_htod(DevPtr dst, const void* src, std::size_t bytes) override;
  CuResult memcpy_dtoh(void* dst, DevPtr src, std::size_t bytes) override;
  CuResult launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes, CuStreamHandle,
                         void** params) override;
  CuResult stream_synchronize(CuStreamHandle) override { return 0; }
  std::string error_string(CuResult code) override;
  NvrtcResult nvrtc_version(int* major, int* minor) override {
    *major = 13;
    *minor = 0;
    return 0;
  }
  std::vector<int> nvrtc_supported_archs() override { return {75, 80, 86, 89, 90, 100, 120}; }
  NvrtcResult nvrtc_create_program(NvrtcProgramHandle* prog, const char*, const char*, int, const char* const*,
                                   const char* const*) override;
  NvrtcResult nvrtc_compile_program(NvrtcProgramHandle, int num_options, const char* const* options) override;
  NvrtcResult nvrtc_get_ptx_size(NvrtcProgramHandle, std::size_t* size) override;
  NvrtcResult nvrtc_get_ptx(NvrtcProgramHandle, char* ptx) override;
  NvrtcResult nvrtc_get_cubin_size(NvrtcProgramHandle, std::size_t* size) override;
  NvrtcResult nvrtc_get_cubin(NvrtcProgramHandle, char* cubin) override;
  NvrtcResult nvrtc_get_program_log_size(NvrtcProgramHandle, std::size_t* size) override;
  NvrtcResult nvrtc_get_program_log(NvrtcProgramHandle, char* log) override;
  NvrtcResult nvrtc_destroy_program(NvrtcProgramHandle* prog) override;

 private:
  // True when [ptr, ptr + bytes) lies inside one live allocation.
  bool in_bounds(DevPtr ptr, std::size_t bytes) const;
  // The fault text when a kernel wrote into an allocation's guard bytes.
  std::string check_fences(const char* kernel);
  // Runs the launch twice in two orders and compares; the fault text, or empty.
  std::string run_in_two_orders(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared, void** params,
                                LaunchRecord& record);
  std::map<DevPtr, std::size_t> allocations_;
  std::size_t used_ = 0;
  std::uint64_t launch_count_ = 0;
  std::string last_fault_;
  CuContextHandle current_ = nullptr;
};

}  // namespace zodi_gpu::testing
