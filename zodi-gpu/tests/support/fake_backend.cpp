/*
 * Stands in for the CUDA driver and NVRTC behind the Backend interface, so tests can check which
 * calls were made and force failures. Each method first passes its driver-style name to record,
 * which appends it to calls and decides from fail_call or fail_prefix whether this call fails. A
 * failing call returns fail_code, fail_nvrtc_code or a fixed code and mostly leaves its outputs
 * untouched. Allocations get rising addresses tracked in live. Function handles are numbered by
 * first lookup, so launch_kernel can map a handle back to its kernel name and store each launch,
 * with its int arguments, in launches.
 */
#include "zodi-gpu/tests/support/fake_backend.hpp"

#include <cstring>

#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"

namespace zodi_gpu::testing {

namespace {
// Fixed non-null handle values; the shown code never dereferences them, it only hands them out and
// compares them.
CuContextHandle fake_context() { return reinterpret_cast<CuContextHandle>(std::uintptr_t{0xC0}); }
CuModuleHandle fake_module() { return reinterpret_cast<CuModuleHandle>(std::uintptr_t{0xA0}); }
// Images returned by the fake compiler; module_load_data tells them apart by their first four
// bytes.
const char kFakePtx[] = "// fake ptx";
const char kFakeCubin[] = "\x7f" "ELF fake";
}  // namespace

// The call is appended before the checks, so fail_call counts from 1: with fail_call = 3, the
// third recorded call fails and later ones succeed. A failed call stays in calls either way.
// Either trigger alone is enough to fail the call.
bool RecordingBackend::record(std::string name) {
  calls.push_back(std::move(name));
  if (fail_call != 0 && calls.size() == fail_call) return true;
  // rfind(prefix, 0) == 0 is a starts-with test, so fail_prefix "cuMem" fails cuMemAlloc_v2(…),
  // cuMemFree_v2 and the rest alike.
  if (!fail_prefix.empty() && calls.back().rfind(fail_prefix, 0) == 0) return true;
  return false;
}

// Counts calls whose recorded name starts with prefix, so "cuModuleGetFunction" matches every
// kernel lookup, whatever its argument suffix.
std::size_t RecordingBackend::count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::size_t RecordingBackend::index_of(const std::string& prefix) const {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

zodi_core::ZStatus RecordingBackend::load_driver() {
  if (record("load libcuda.so.1"))
    return zodi_core::Err(zodi_core::ZodiError::Unsupported("cannot load the CUDA driver library libcuda.so.1"));
  return {};
}
zodi_core::ZStatus RecordingBackend::load_compiler(int) {
  if (record("load libnvrtc"))
    return zodi_core::Err(zodi_core::ZodiError::Unsupported("cannot load the NVRTC library"));
  return {};
}
// Takes the first entry of more_compilers and adopts its version and architecture list, so later
// nvrtc_version and nvrtc_supported_archs calls report it. The recorded load is never made to fail
// here; the method returns false only when the list is empty.
bool RecordingBackend::next_compiler() {
  if (more_compilers.empty()) return false;
  const Compiler c = more_compilers.front();
  more_compilers.erase(more_compilers.begin());
  record("load libnvrtc " + std::to_string(c.major) + "." + std::to_string(c.minor));
  nvrtc_major = c.major, nvrtc_minor = c.minor, supported_archs = c.supported_archs;
  return true;
}
CuResult RecordingBackend::init(unsigned) { return record("cuInit") ? fail_code : 0; }
CuResult RecordingBackend::driver_get_version(int* version) {
  if (record("cuDriverGetVersion")) return fail_code;
  *version = driver_version;
  return 0;
}
CuResult RecordingBackend::device_get(int* device, int ordinal) {
  if (record("cuDeviceGet")) return fail_code;
  // Only ordinal 0 exists; any other ordinal gets 101 even when record did not ask for a failure.
  if (ordinal != 0) return 101;  // CUDA_ERROR_INVALID_DEVICE
  *device = ordinal;
  return 0;
}
CuResult RecordingBackend::primary_ctx_retain(CuContextHandle* ctx, int) {
  if (record("cuDevicePrimaryCtxRetain")) return fail_code;
  *ctx = fake_context();
  return 0;
}
CuResult RecordingBackend::primary_ctx_release(int) { return record("cuDevicePrimaryCtxRelease_v2") ? fail_code : 0; }
CuResult RecordingBackend::device_get_attribute(int* value, int attribute, int) {
  // The attribute number is part of the recorded name, so a test can fail the lookup of just one
  // attribute through fail_prefix.
  if (record("cuDeviceGetAttribute(" + std::to_string(attribute) + ")")) return fail_code;
  switch (attribute) {
    case kAttrMemoryPoolsSupported: *value = memory_pools ? 1 : 0; break;
    // arch packs major and minor as two decimal digits: the default 86 gives major 8 and minor 6.
    case kAttrComputeCapabilityMajor: *value = arch / 10; break;
    case kAttrComputeCapabilityMinor: *value = arch % 10; break;
    case kAttrMaxGridDimX: *value = 0x7fffffff; break;
    case kAttrMaxGridDimY:
    case kAttrMaxGridDimZ: *value = 65535; break;
    case kAttrMaxSharedPerBlock: *value = 48 * 1024; break;
    // Attributes the fake does not model report 0 and still succeed.
    default: *value = 0;
  }
  return 0;
}
CuResult RecordingBackend::ctx_get_current(CuContextHandle* ctx) {
  if (record("cuCtxGetCurrent")) return fail_code;
  *ctx = current_;
  return 0;
}
CuResult RecordingBackend::ctx_set_current(CuContextHandle ctx) {
  if (record("cuCtxSetCurrent")) return fail_code;
  // The context set here is what ctx_get_current returns later; it starts out null.
  current_ = ctx;
  return 0;
}
CuResult RecordingBackend::module_load_data(CuModuleHandle* module, const void* image) {
  // Reads four bytes of image, so the caller must pass a buffer at least that long.
  const bool cubin = std::memcmp(image, kFakeCubin, 4) == 0;
  if (record(cubin ? "cuModuleLoadData(cubin)" : "cuModuleLoadData(ptx)")) return fail_code;
  // A refusal code is checked only after the call is recorded and did not fail, and it applies
  // only to the matching image kind.
  if (cubin && refuse_cubin != 0) return refuse_cubin;
  if (!cubin && refuse_ptx != 0) return refuse_ptx;
  *module = fake_module();
  return 0;
}
CuResult RecordingBackend::module_get_function(CuFunctionHandle* fn, CuModuleHandle, const char* name) {
  // A failed lookup returns 500, not fail_code.
  if (record(std::string("cuModuleGetFunction(") + name + ")")) return 500;  // CUDA_ERROR_NOT_FOUND
  // Each new name gets the next id (1, 2, …); repeated names keep their first id, because emplace
  // does not overwrite. The handle adds 0x10000 to the id, and launch_kernel uses the same rule to
  // map a handle back to its name.
  auto [it, added] = function_ids_.emplace(name, static_cast<int>(function_ids_.size()) + 1);
  *fn = reinterpret_cast<CuFunctionHandle>(static_cast<std::uintptr_t>(0x10000 + it->second));
  return 0;
}
CuResult RecordingBackend::module_unload(CuModuleHandle) { return record("cuModuleUnload") ? fail_code : 0; }
CuResult RecordingBackend::mem_alloc(DevPtr* ptr, std::size_t bytes) {
  if (record("cuMemAlloc_v2(" + std::to_string(bytes) + ")")) return fail_code;
  *ptr = next_ptr_;
  // Addresses start at next_ptr_ and step by 0x1000 whatever the size: 0x1000, 0x2000, … are never
  // reused, even after a free.
  next_ptr_ += 0x1000;
  live.insert(*ptr);
  return 0;
}
CuResult RecordingBackend::mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle) {
  if (record("cuMemAllocAsync(" + std::to_string(bytes) + ")")) return fail_code;
  *ptr = next_ptr_;
  next_ptr_ += 0x1000;
  live.insert(*ptr);
  return 0;
}
CuResult RecordingBackend::mem_free(DevPtr ptr) {
  if (record("cuMemFree_v2")) return fail_code;
  // A failed free leaves the pointer in live, unlike mem_free_async.
  live.erase(ptr);
  return 0;
}
CuResult RecordingBackend::mem_free_async(DevPtr ptr, CuStreamHandle) {
  // The memory is gone even when the call reports a failure.
  live.erase(ptr);
  return record("cuMemFreeAsync") ? fail_code : 0;
}
CuResult RecordingBackend::memset_d8_async(DevPtr, unsigned char, std::size_t bytes, CuStreamHandle) {
  return record("cuMemsetD8Async(" + std::to_string(bytes) + ")") ? fail_code : 0;
}
CuResult RecordingBackend::mem_get_info(std::size_t* free_out, std::size_t* total_out) {
  if (record("cuMemGetInfo_v2")) return fail_code;
  *free_out = free_bytes;
  *total_out = 2 * free_bytes;
  return 0;
}
CuResult RecordingBackend::memcpy_htod(DevPtr, const void*, std::size_t bytes) {
  return record("cuMemcpyHtoD_v2(" + std::to_string(bytes) + ")") ? fail_code : 0;
}
CuResult RecordingBackend::memcpy_dtoh(void* dst, DevPtr, std::size_t bytes) {
  if (record("cuMemcpyDtoH_v2(" + std::to_string(bytes) + ")")) return fail_code;
  // Read-backs always come back zero-filled, since no device data is stored.
  std::memset(dst, 0, bytes);
  return 0;
}
CuResult RecordingBackend::launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared,
                                        CuStreamHandle, void** params) {
  std::string name = "?";
  // A handle no lookup returned keeps the name "?".
  for (const auto& [n, id] : function_ids_)
    if (reinterpret_cast<CuFunctionHandle>(static_cast<std::uintptr_t>(0x10000 + id)) == fn) name = n;
  Launch launch{name, grid, block, shared, {}};
  for (std::size_t s = 0; s < kKernelCount; ++s)
    if (name == kernel_name(s)) {
      const char* sig = kernel_signature(s);
      // params is indexed by signature position, so only the slots whose signature character is
      // 'i' are read, as ints. A null params records no ints.
      for (std::size_t k = 0; sig[k] != '\0' && params != nullptr; ++k)
        if (sig[k] == 'i') launch.ints.push_back(*static_cast<const int*>(params[k]));
    }
  // The launch is stored before record runs, so launches also holds launches that then report
  // failure.
  launches.push_back(std::move(launch));
  return record("cuLaunchKernel(" + name + ")") ? fail_code : 0;
}
CuResult RecordingBackend::stream_synchronize(CuStreamHandle) { return record("cuStreamSynchronize") ? fail_code : 0; }
// Messages for the codes this fake returns itself; any other code gets one generic text.
std::string RecordingBackend::error_string(CuResult code) {
  switch (code) {
    case 2: return "out of memory";
    case 222: return "the provided PTX was compiled with an unsupported toolchain.";
    case 101: return "invalid device ordinal";
    case 500: return "named symbol not found";
    default: return "fake driver error";
  }
}
NvrtcResult RecordingBackend::nvrtc_version(int* major, int* minor) {
  if (record("nvrtcVersion")) return 4;
  *major = nvrtc_major;
  *minor = nvrtc_minor;
  return 0;
}
std::vector<int> RecordingBackend::nvrtc_supported_archs() {
  // The failure flag is ignored; the list is always returned.
  record("nvrtcGetSupportedArchs");
  return supported_archs;
}
NvrtcResult RecordingBackend::nvrtc_create_program(NvrtcProgramHandle* prog, const char*, const char* name,
                                                   int num_headers, const char* const*, const char* const*) {
  if (record(std::string("nvrtcCreateProgram(") + (name ? name : "null") + "," + std::to_string(num_headers) +
             ")"))
    return 2;  // NVRTC_ERROR_PROGRAM_CREATION_FAILURE
  *prog = reinterpret_cast<NvrtcProgramHandle>(std::uintptr_t{0xB0});
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_compile_program(NvrtcProgramHandle, int num_options, const char* const* options) {
  // The options are stored before record runs, so a test can inspect them even when the compile is
  // made to fail.
  compile_options.assign(options, options + num_options);
  std::string listed;
  // Options are joined with single spaces into the recorded name, e.g. nvrtcCompileProgram(-a -b).
  for (const auto& o : compile_options) listed += (listed.empty() ? "" : " ") + o;
  compile_failed_ = record("nvrtcCompileProgram(" + listed + ")");
  return compile_failed_ ? fail_nvrtc_code : 0;
}
NvrtcResult RecordingBackend::nvrtc_get_ptx_size(NvrtcProgramHandle, std::size_t* size) {
  if (record("nvrtcGetPTXSize")) return 4;
  *size = sizeof kFakePtx;
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_get_ptx(NvrtcProgramHandle, char* ptx) {
  if (record("nvrtcGetPTX")) return 4;
  std::memcpy(ptx, kFakePtx, sizeof kFakePtx);
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_get_cubin_size(NvrtcProgramHandle, std::size_t* size) {
  // With has_cubin false the call is still recorded, then fails with 3.
  if (record("nvrtcGetCUBINSize") || !has_cubin) return 3;  // NVRTC_ERROR_INVALID_INPUT
  *size = sizeof kFakeCubin;
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_get_cubin(NvrtcProgramHandle, char* cubin) {
  if (record("nvrtcGetCUBIN")) return 4;
  std::memcpy(cubin, kFakeCubin, sizeof kFakeCubin);
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_get_program_log_size(NvrtcProgramHandle, std::size_t* size) {
  if (record("nvrtcGetProgramLogSize")) return 4;
  *size = compile_log.size() + 1;
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_get_program_log(NvrtcProgramHandle, char* log) {
  if (record("nvrtcGetProgramLog")) return 4;
  std::memcpy(log, compile_log.c_str(), compile_log.size() + 1);
  return 0;
}
NvrtcResult RecordingBackend::nvrtc_destroy_program(NvrtcProgramHandle* prog) {
  // Destruction always succeeds and clears the caller's handle, even when record asks for a
  // failure.
  record("nvrtcDestroyProgram");
  *prog = nullptr;
  return 0;
}

}  // namespace zodi_gpu::testing
