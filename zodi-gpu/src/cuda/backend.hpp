#pragma once
// Backend: the thin seam between GpuContext and the CUDA driver / NVRTC.
// Each method is one driver or compiler entry point with the driver's own
// result convention (0 = success). The shipped implementation calls the
// libraries loaded at run time (driver_backend.cpp); tests plug in a
// recording fake or a host emulator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zodi-core/src/error.hpp"

namespace zodi_gpu::cuda {

using CuResult = int;
using NvrtcResult = int;
using DevPtr = std::uint64_t;
using CuContextHandle = void*;
using CuModuleHandle = void*;
using CuFunctionHandle = void*;
using CuStreamHandle = void*;
using NvrtcProgramHandle = void*;

inline constexpr CuResult kCudaSuccess = 0;
// Device attributes (CUdevice_attribute numbers).
inline constexpr int kAttrMaxGridDimX = 5;
inline constexpr int kAttrMaxGridDimY = 6;
inline constexpr int kAttrMaxGridDimZ = 7;
inline constexpr int kAttrMaxSharedPerBlock = 8;
inline constexpr int kAttrComputeCapabilityMajor = 75;
inline constexpr int kAttrComputeCapabilityMinor = 76;
inline constexpr int kAttrMemoryPoolsSupported = 115;

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Loading the libraries. Failures carry a description of what could not
  // be loaded; the caller wraps it in the step's error text. The compiler
  // is chosen to suit the driver: `driver_version` as cuDriverGetVersion
  // gives it (1000 × major + 10 × minor), 0 when unknown.
  virtual zodi_core::ZStatus load_driver() = 0;
  virtual zodi_core::ZStatus load_compiler(int driver_version) = 0;
  // Switches to the next candidate NVRTC library that loads, once the one in
  // use cannot compile for the device; false (the current one kept) when
  // none is left.
  virtual bool next_compiler() { return false; }

  // Driver entry points.
  virtual CuResult init(unsigned flags) = 0;
  virtual CuResult driver_get_version(int* version) = 0;
  virtual CuResult device_get(int* device, int ordinal) = 0;
  virtual CuResult primary_ctx_retain(CuContextHandle* ctx, int device) = 0;
  virtual CuResult primary_ctx_release(int device) = 0;
  virtual CuResult device_get_attribute(int* value, int attribute, int device) = 0;
  virtual CuResult ctx_get_current(CuContextHandle* ctx) = 0;
  virtual CuResult ctx_set_current(CuContextHandle ctx) = 0;
  virtual CuResult module_load_data(CuModuleHandle* module, const void* image) = 0;
  virtual CuResult module_get_function(CuFunctionHandle* fn, CuModuleHandle module, const char* name) = 0;
  virtual CuResult module_unload(CuModuleHandle module) = 0;
  virtual CuResult mem_alloc(DevPtr* ptr, std::size_t bytes) = 0;
  virtual CuResult mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle stream) = 0;
  virtual CuResult mem_free(DevPtr ptr) = 0;
  virtual CuResult mem_free_async(DevPtr ptr, CuStreamHandle stream) = 0;
  virtual CuResult memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle stream) = 0;
  virtual CuResult mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) = 0;
  // Synchronous copies: they return once the data have arrived, after
  // all work issued before them on the default stream.
  virtual CuResult memcpy_htod(DevPtr dst, const void* src, std::size_t bytes) = 0;
  virtual CuResult memcpy_dtoh(void* dst, DevPtr src, std::size_t bytes) = 0;
  virtual CuResult launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes,
                                 CuStreamHandle stream, void** params) = 0;
  virtual CuResult stream_synchronize(CuStreamHandle stream) = 0;
  // cuGetErrorString; empty when the driver has no text for the code.
  virtual std::string error_string(CuResult code) = 0;

  // NVRTC entry points.
  virtual NvrtcResult nvrtc_version(int* major, int* minor) = 0;
  // The real architectures the loaded NVRTC compiles for (75 for sm_75,
  // ...), ascending; empty when the library cannot say.
  virtual std::vector<int> nvrtc_supported_archs() = 0;
  virtual NvrtcResult nvrtc_create_program(NvrtcProgramHandle* prog, const char* src, const char* name,
                                           int num_headers, const char* const* headers,
                                           const char* const* include_names) = 0;
  virtual NvrtcResult nvrtc_compile_program(NvrtcProgramHandle prog, int num_options,
                                            const char* const* options) = 0;
  virtual NvrtcResult nvrtc_get_ptx_size(NvrtcProgramHandle prog, std::size_t* size) = 0;
  virtual NvrtcResult nvrtc_get_ptx(NvrtcProgramHandle prog, char* ptx) = 0;
  // The device binary of a compile for a real architecture; an error code
  // when the library has no such entry point or made none.
  virtual NvrtcResult nvrtc_get_cubin_size(NvrtcProgramHandle prog, std::size_t* size) = 0;
  virtual NvrtcResult nvrtc_get_cubin(NvrtcProgramHandle prog, char* cubin) = 0;
  virtual NvrtcResult nvrtc_get_program_log_size(NvrtcProgramHandle prog, std::size_t* size) = 0;
  virtual NvrtcResult nvrtc_get_program_log(NvrtcProgramHandle prog, char* log) = 0;
  virtual NvrtcResult nvrtc_destroy_program(NvrtcProgramHandle* prog) = 0;
};

// The real driver and compiler, loaded with dlopen on first use. One
// process-wide instance.
std::shared_ptr<Backend> driver_backend();

// The NVRTC library names tried, in order, for a driver of the given
// version: the newest not newer than the driver first (a newer compiler's
// PTX is refused by an older driver), then older ones, then newer ones.
std::vector<const char*> nvrtc_library_order(int driver_version);

// Folders of pip's NVIDIA wheels (site-packages/nvidia/cu13/lib and
// site-packages/nvidia/cuda_nvrtc/lib) found in the folder of the module at
// `module_path` or up to five folders above it.
std::vector<std::string> nvrtc_wheel_dirs(const std::string& module_path);

// The NVRTC libraries tried, in order: each name of nvrtc_library_order as
// the loader finds it, then as a file in each wheel folder that holds it.
std::vector<std::string> nvrtc_library_paths(int driver_version, const std::vector<std::string>& wheel_dirs);

// Symbolic names as the CUDA and NVRTC headers spell them.
const char* cuda_error_name(CuResult code);
const char* nvrtc_error_name(NvrtcResult code);

}  // namespace zodi_gpu::cuda
