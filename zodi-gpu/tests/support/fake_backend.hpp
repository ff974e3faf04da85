#pragma once
// RecordingBackend: a fake CUDA driver and compiler that logs every call by
// its driver name and can make the N-th call (or every call of one name)
// fail. Device memory is simulated by counters; nothing runs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/backend.hpp"

namespace zodi_gpu::testing {

using namespace zodi_gpu::cuda;

class RecordingBackend : public Backend {
 public:
  // Every call made so far, in order ("cuInit", "cuModuleGetFunction(rg_accum)", ...).
  std::vector<std::string> calls;
  // The 1-based index of the call to fail (0: none).
  std::size_t fail_call = 0;
  // Calls whose name starts with this prefix fail (empty: none).
  std::string fail_prefix;
  // Codes returned by failing driver and compiler calls.
  CuResult fail_code = 2;  // CUDA_ERROR_OUT_OF_MEMORY
  NvrtcResult fail_nvrtc_code = 6;  // NVRTC_ERROR_COMPILATION
  std::string compile_log = "error: expected a ;";
  bool memory_pools = true;
  // The free device memory the fake reports (of twice as much in all).
  std::size_t free_bytes = std::size_t{1} << 30;
  // The device, driver and compiler the fake reports.
  int arch = 86;
  int driver_version = 13000;
  int nvrtc_major = 13, nvrtc_minor = 0;
  std::vector<int> supported_archs = {75, 80, 86, 89, 90, 100, 120};
  // Further NVRTC libraries next_compiler() switches to, in order.
  struct Compiler {
    int major, minor;
    std::vector<int> supported_archs;
  };
  std::vector<Compiler> more_compilers;
  bool has_cubin = true;
  // Codes with which the driver refuses a loaded binary or PTX (0: accepted).
  CuResult refuse_cubin = 0;
  CuResult refuse_ptx = 0;
  // The options of the last compile.
  std::vector<std::string> compile_options;

  // Live simulated allocations.
  std::set<DevPtr> live;

  // Every launch: kernel, shape and its int parameters in order.
  struct Launch {
    std::string name;
    Dim3 grid, block;
    unsigned shared = 0;
    std::vector<int> ints;
  };
  std::vector<Launch> launches;

  std::size_t count(const std::string& prefix) const;
  // Index of the first call starting with prefix, or npos.
  std::size_t index_of(const std::string& prefix) const;

  zodi_core::ZStatus load_driver() override;
  zodi_core::ZStatus load_compiler(int driver_version) override;
  bool next_compiler() override;
  CuResult init(unsigned flags) override;
  CuResult driver_get_version(int* version) override;
  CuResult device_get(int* device, int ordinal) override;
  CuResult primary_ctx_retain(CuContextHandle* ctx, int device) override;
  CuResult primary_ctx_release(int device) override;
  CuResult device_get_attribute(int* value, int attribute, int device) override;
  CuResult ctx_get_current(CuContextHandle* ctx) override;
  CuResult ctx_set_current(CuContextHandle ctx) override;
  CuResult module_load_data(CuModuleHandle* module, const void* image) override;
  CuResult module_get_function(CuFunctionHandle* fn, CuModuleHandle module, const char* name) override;
  CuResult module_unload(CuModuleHandle module) override;
  CuResult mem_alloc(DevPtr* ptr, std::size_t bytes) override;
  CuResult mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle stream) override;
  CuResult mem_free(DevPtr ptr) override;
  CuResult mem_free_async(DevPtr ptr, CuStreamHandle stream) override;
  CuResult memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle stream) override;
  CuResult mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) override;
  CuResult memcpy_htod(DevPtr dst, const void* src, std::size_t bytes) override;
  CuResult memcpy_dtoh(void* dst, DevPtr src, std::size_t bytes) override;
  CuResult launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes, CuStreamHandle stream,
                         void** params) override;
  CuResult stream_synchronize(CuStreamHandle stream) override;
  std::string error_string(CuResult code) override;
  NvrtcResult nvrtc_version(int* major, int* minor) override;
  std::vector<int> nvrtc_supported_archs() override;
  NvrtcResult nvrtc_create_program(NvrtcProgramHandle* prog, const char* src, const char* name, int num_headers,
                                   const char* const* headers, const char* const* include_names) override;
  NvrtcResult nvrtc_compile_program(NvrtcProgramHandle prog, int num_options, const char* const* options) override;
  NvrtcResult nvrtc_get_ptx_size(NvrtcProgramHandle prog, std::size_t* size) override;
  NvrtcResult nvrtc_get_ptx(NvrtcProgramHandle prog, char* ptx) override;
  NvrtcResult nvrtc_get_cubin_size(NvrtcProgramHandle prog, std::size_t* size) override;
  NvrtcResult nvrtc_get_cubin(NvrtcProgramHandle prog, char* cubin) override;
  NvrtcResult nvrtc_get_program_log_size(NvrtcProgramHandle prog, std::size_t* size) override;
  NvrtcResult nvrtc_get_program_log(NvrtcProgramHandle prog, char* log) override;
  NvrtcResult nvrtc_destroy_program(NvrtcProgramHandle* prog) override;

 private:
  // Logs the call; true when it is to fail.
  bool record(std::string name);
  CuContextHandle current_ = nullptr;
  bool compile_failed_ = false;
  DevPtr next_ptr_ = 0x1000;
  std::map<std::string, int> function_ids_;
};

}  // namespace zodi_gpu::testing
