// The real CUDA driver and NVRTC, loaded with dlopen on first use. The entry
// points are declared here with the driver's C calling convention; no CUDA
// header takes part in the build.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/backend.hpp"

namespace zodi_gpu::cuda {

using zodi_core::ZodiError;
using zodi_core::ZStatus;

// Finds the code by a linear scan of the table below. Any code not listed yields
// "CUDA_ERROR_UNKNOWN_CODE" rather than a null pointer, so a caller can always format the result.
const char* cuda_error_name(CuResult code) {
  struct Entry {
    int code;
    const char* name;
  };
  // The scan does not depend on the entries being in ascending order. If a code appeared twice,
  // only its first name would ever be returned.
  static constexpr Entry kNames[] = {
      {0, "CUDA_SUCCESS"},
      {1, "CUDA_ERROR_INVALID_VALUE"},
      {2, "CUDA_ERROR_OUT_OF_MEMORY"},
      {3, "CUDA_ERROR_NOT_INITIALIZED"},
      {4, "CUDA_ERROR_DEINITIALIZED"},
      {5, "CUDA_ERROR_PROFILER_DISABLED"},
      {6, "CUDA_ERROR_PROFILER_NOT_INITIALIZED"},
      {7, "CUDA_ERROR_PROFILER_ALREADY_STARTED"},
      {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
      {34, "CUDA_ERROR_STUB_LIBRARY"},
      {36, "CUDA_ERROR_CALL_REQUIRES_NEWER_DRIVER"},
      {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
      {100, "CUDA_ERROR_NO_DEVICE"},
      {101, "CUDA_ERROR_INVALID_DEVICE"},
      {102, "CUDA_ERROR_DEVICE_NOT_LICENSED"},
      {200, "CUDA_ERROR_INVALID_IMAGE"},
      {201, "CUDA_ERROR_INVALID_CONTEXT"},
      {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
      {205, "CUDA_ERROR_MAP_FAILED"},
      {206, "CUDA_ERROR_UNMAP_FAILED"},
      {207, "CUDA_ERROR_ARRAY_IS_MAPPED"},
      {208, "CUDA_ERROR_ALREADY_MAPPED"},
      {209, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
      {210, "CUDA_ERROR_ALREADY_ACQUIRED"},
      {211, "CUDA_ERROR_NOT_MAPPED"},
      {212, "CUDA_ERROR_NOT_MAPPED_AS_ARRAY"},
      {213, "CUDA_ERROR_NOT_MAPPED_AS_POINTER"},
      {214, "CUDA_ERROR_ECC_UNCORRECTABLE"},
      {215, "CUDA_ERROR_UNSUPPORTED_LIMIT"},
      {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
      {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
      {218, "CUDA_ERROR_INVALID_PTX"},
      {219, "CUDA_ERROR_INVALID_GRAPHICS_CONTEXT"},
      {220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
      {221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND"},
      {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
      {223, "CUDA_ERROR_JIT_COMPILATION_DISABLED"},
      {224, "CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY"},
      {225, "CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC"},
      {226, "CUDA_ERROR_CONTAINED"},
      {300, "CUDA_ERROR_INVALID_SOURCE"},
      {301, "CUDA_ERROR_FILE_NOT_FOUND"},
      {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"},
      {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED"},
      {304, "CUDA_ERROR_OPERATING_SYSTEM"},
      {400, "CUDA_ERROR_INVALID_HANDLE"},
      {401, "CUDA_ERROR_ILLEGAL_STATE"},
      {402, "CUDA_ERROR_LOSSY_QUERY"},
      {500, "CUDA_ERROR_NOT_FOUND"},
      {600, "CUDA_ERROR_NOT_READY"},
      {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
      {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
      {702, "CUDA_ERROR_LAUNCH_TIMEOUT"},
      {703, "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING"},
      {704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED"},
      {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED"},
      {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
      {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
      {710, "CUDA_ERROR_ASSERT"},
      {711, "CUDA_ERROR_TOO_MANY_PEERS"},
      {712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED"},
      {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
      {714, "CUDA_ERROR_HARDWARE_STACK_ERROR"},
      {715, "CUDA_ERROR_ILLEGAL_INSTRUCTION"},
      {716, "CUDA_ERROR_MISALIGNED_ADDRESS"},
      {717, "CUDA_ERROR_INVALID_ADDRESS_SPACE"},
      {718, "CUDA_ERROR_INVALID_PC"},
      {719, "CUDA_ERROR_LAUNCH_FAILED"},
      {720, "CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE"},
      {721, "CUDA_ERROR_TENSOR_MEMORY_LEAK"},
      {800, "CUDA_ERROR_NOT_PERMITTED"},
      {801, "CUDA_ERROR_NOT_SUPPORTED"},
      {802, "CUDA_ERROR_SYSTEM_NOT_READY"},
      {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"},
      {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"},
      {805, "CUDA_ERROR_MPS_CONNECTION_FAILED"},
      {806, "CUDA_ERROR_MPS_RPC_FAILURE"},
      {807, "CUDA_ERROR_MPS_SERVER_NOT_READY"},
      {808, "CUDA_ERROR_MPS_MAX_CLIENTS_REACHED"},
      {809, "CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED"},
      {810, "CUDA_ERROR_MPS_CLIENT_TERMINATED"},
      {811, "CUDA_ERROR_CDP_NOT_SUPPORTED"},
      {812, "CUDA_ERROR_CDP_VERSION_MISMATCH"},
      {900, "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED"},
      {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED"},
      {902, "CUDA_ERROR_STREAM_CAPTURE_MERGE"},
      {903, "CUDA_ERROR_STREAM_CAPTURE_UNMATCHED"},
      {904, "CUDA_ERROR_STREAM_CAPTURE_UNJOINED"},
      {905, "CUDA_ERROR_STREAM_CAPTURE_ISOLATION"},
      {906, "CUDA_ERROR_STREAM_CAPTURE_IMPLICIT"},
      {907, "CUDA_ERROR_CAPTURED_EVENT"},
      {908, "CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD"},
      {909, "CUDA_ERROR_TIMEOUT"},
      {910, "CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE"},
      {911, "CUDA_ERROR_EXTERNAL_DEVICE"},
      {912, "CUDA_ERROR_INVALID_CLUSTER_SIZE"},
      {913, "CUDA_ERROR_FUNCTION_NOT_LOADED"},
      {914, "CUDA_ERROR_INVALID_RESOURCE_TYPE"},
      {915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
      {916, "CUDA_ERROR_KEY_ROTATION"},
      {999, "CUDA_ERROR_UNKNOWN"},
  };
  for (const Entry& e : kNames)
    if (e.code == code) return e.name;
  return "CUDA_ERROR_UNKNOWN_CODE";
}

// NVRTC result codes run densely from zero, so the name is found by indexing: code 6 selects the
// seventh entry, "NVRTC_ERROR_COMPILATION".
const char* nvrtc_error_name(NvrtcResult code) {
  static constexpr const char* kNames[] = {
      "NVRTC_SUCCESS",
      "NVRTC_ERROR_OUT_OF_MEMORY",
      "NVRTC_ERROR_PROGRAM_CREATION_FAILURE",
      "NVRTC_ERROR_INVALID_INPUT",
      "NVRTC_ERROR_INVALID_PROGRAM",
      "NVRTC_ERROR_INVALID_OPTION",
      "NVRTC_ERROR_COMPILATION",
      "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE",
      "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION",
      "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION",
      "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID",
      "NVRTC_ERROR_INTERNAL_ERROR",
      "NVRTC_ERROR_TIME_FILE_WRITE_FAILED",
      "NVRTC_ERROR_NO_PCH_CREATE_ATTEMPTED",
      "NVRTC_ERROR_PCH_CREATE_HEAP_EXHAUSTED",
      "NVRTC_ERROR_PCH_CREATE",
      "NVRTC_ERROR_CANCELLED",
      "NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED",
  };
  // The sign test comes before the cast, so a negative code never turns into a huge size_t index.
  // Any code at or past the table's 18 entries falls through to the unknown name.
  if (code >= 0 && static_cast<std::size_t>(code) < sizeof kNames / sizeof kNames[0]) return kNames[code];
  return "NVRTC_ERROR_UNKNOWN_CODE";
}

namespace {

// Driver entry points (CUresult is an int-sized enum; handles are pointers,
// CUdevice is int, CUdeviceptr is a 64-bit unsigned integer).
struct DriverApi {
  // Every slot is null until load_driver_once resolves it, and all slots are zeroed again if any
  // required symbol is missing. A call through this table is therefore valid only after
  // load_driver has succeeded.
  CuResult (*cuInit)(unsigned);
  CuResult (*cuDriverGetVersion)(int*);
  CuResult (*cuDeviceGet)(int*, int);
  CuResult (*cuDevicePrimaryCtxRetain)(void**, int);
  CuResult (*cuDevicePrimaryCtxRelease_v2)(int);
  CuResult (*cuDeviceGetAttribute)(int*, int, int);
  CuResult (*cuCtxGetCurrent)(void**);
  CuResult (*cuCtxSetCurrent)(void*);
  CuResult (*cuModuleLoadData)(void**, const void*);
  CuResult (*cuModuleGetFunction)(void**, void*, const char*);
  CuResult (*cuModuleUnload)(void*);
  CuResult (*cuMemAllocAsync)(DevPtr*, std::size_t, void*);
  CuResult (*cuMemAlloc_v2)(DevPtr*, std::size_t);
  CuResult (*cuMemFreeAsync)(DevPtr, void*);
  CuResult (*cuMemFree_v2)(DevPtr);
  CuResult (*cuMemsetD8Async)(DevPtr, unsigned char, std::size_t, void*);
  CuResult (*cuMemGetInfo_v2)(std::size_t*, std::size_t*);
  CuResult (*cuMemcpyHtoD_v2)(DevPtr, const void*, std::size_t);
  CuResult (*cuMemcpyDtoH_v2)(void*, DevPtr, std::size_t);
  // Grid dimensions, block dimensions, dynamic shared bytes and stream, then the array of pointers
  // to each kernel argument and the extra-options array.
  CuResult (*cuLaunchKernel)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*,
                             void**, void**);
  CuResult (*cuStreamSynchronize)(void*);
  CuResult (*cuGetErrorString)(CuResult, const char**);
};

// Filled as a whole from a local copy in open_next_nvrtc, so it never holds a mix of pointers from
// two libraries.
struct NvrtcApi {
  NvrtcResult (*nvrtcCreateProgram)(void**, const char*, const char*, int, const char* const*, const char* const*);
  NvrtcResult (*nvrtcCompileProgram)(void*, int, const char* const*);
  NvrtcResult (*nvrtcGetPTXSize)(void*, std::size_t*);
  NvrtcResult (*nvrtcGetPTX)(void*, char*);
  NvrtcResult (*nvrtcGetProgramLogSize)(void*, std::size_t*);
  NvrtcResult (*nvrtcGetProgramLog)(void*, char*);
  NvrtcResult (*nvrtcDestroyProgram)(void**);
  NvrtcResult (*nvrtcVersion)(int*, int*);
  // Entry points of newer libraries (11.1 and 11.2 on): null when absent.
  NvrtcResult (*nvrtcGetCUBINSize)(void*, std::size_t*);
  NvrtcResult (*nvrtcGetCUBIN)(void*, char*);
  NvrtcResult (*nvrtcGetNumSupportedArchs)(int*);
  NvrtcResult (*nvrtcGetSupportedArchs)(int*);
};

// Resolves every symbol or none: on a missing entry point the library is
// closed again and the name is reported.
template <class Fn>
bool resolve(void* lib, const char* name, Fn*& slot, std::string& missing) {
  // Looks the symbol up in this one library handle only, not in the process's global namespace.
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    // Only the first absent name is kept, so the report names the earliest missing entry point in
    // resolve order even when several are absent.
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn*>(sym);
  return true;
}

// One load attempt per library and process: the libraries stay loaded
// until the process ends, and a failed attempt is remembered so that a
// later "auto" device falls back to the CPU without searching again.
struct Loaded {
  // std::call_once runs each loader exactly once per process, even when several threads open
  // contexts at the same time. A failed attempt is never retried.
  std::once_flag driver_once, nvrtc_once;
  std::optional<std::string> driver_failure, nvrtc_failure;
  // Value-initialisation starts every function pointer at null.
  DriverApi cu{};
  NvrtcApi rtc{};
  // The NVRTC libraries to try in order, and the next one to try when the
  // one in use cannot compile for the device.
  std::mutex nvrtc_mutex;
  // Filled by load_nvrtc_once. nvrtc_next is advanced before each attempt, so a path that fails is
  // never tried a second time.
  std::vector<std::string> nvrtc_candidates;
  std::size_t nvrtc_next = 0;
};

Loaded& loaded() {
  // A function-local static is built on first use, and C++ guarantees its initialisation runs only
  // once even across threads.
  static Loaded state;
  return state;
}

void load_driver_once(Loaded& s) {
  const char* lib_name = "libcuda.so.1";
  // RTLD_NOW makes dlopen fail immediately on unresolved dependencies instead of at a later call.
  // RTLD_LOCAL keeps the driver's symbols out of other libraries' lookups.
  void* lib = dlopen(lib_name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null, in which case the message says "not found".
    const char* why = dlerror();
    s.driver_failure = std::string("cannot load the CUDA driver library ") + lib_name + " (" +
                       (why ? why : "not found") + ")";
    return;
  }
  std::string missing;
  DriverApi& a = s.cu;
  bool ok = true;
  // On a bool, &= always evaluates its right side, so every slot is attempted even after one
  // fails. ok ends false if any single lookup failed.
  ok &= resolve(lib, "cuInit", a.cuInit, missing);
  ok &= resolve(lib, "cuDriverGetVersion", a.cuDriverGetVersion, missing);
  ok &= resolve(lib, "cuDeviceGet", a.cuDeviceGet, missing);
  ok &= resolve(lib, "cuDevicePrimaryCtxRetain", a.cuDevicePrimaryCtxRetain, missing);
  ok &= resolve(lib, "cuDevicePrimaryCtxRelease_v2", a.cuDevicePrimaryCtxRelease_v2, missing);
  ok &= resolve(lib, "cuDeviceGetAttribute", a.cuDeviceGetAttribute, missing);
  ok &= resolve(lib, "cuCtxGetCurrent", a.cuCtxGetCurrent, missing);
  ok &= resolve(lib, "cuCtxSetCurrent", a.cuCtxSetCurrent, missing);
  ok &= resolve(lib, "cuModuleLoadData", a.cuModuleLoadData, missing);
  ok &= resolve(lib, "cuModuleGetFunction", a.cuModuleGetFunction, missing);
  ok &= resolve(lib, "cuModuleUnload", a.cuModuleUnload, missing);
  ok &= resolve(lib, "cuMemAllocAsync", a.cuMemAllocAsync, missing);
  ok &= resolve(lib, "cuMemAlloc_v2", a.cuMemAlloc_v2, missing);
  ok &= resolve(lib, "cuMemFreeAsync", a.cuMemFreeAsync, missing);
  ok &= resolve(lib, "cuMemFree_v2", a.cuMemFree_v2, missing);
  ok &= resolve(lib, "cuMemsetD8Async", a.cuMemsetD8Async, missing);
  ok &= resolve(lib, "cuMemGetInfo_v2", a.cuMemGetInfo_v2, missing);
  ok &= resolve(lib, "cuMemcpyHtoD_v2", a.cuMemcpyHtoD_v2, missing);
  ok &= resolve(lib, "cuMemcpyDtoH_v2", a.cuMemcpyDtoH_v2, missing);
  ok &= resolve(lib, "cuLaunchKernel", a.cuLaunchKernel, missing);
  ok &= resolve(lib, "cuStreamSynchronize", a.cuStreamSynchronize, missing);
  ok &= resolve(lib, "cuGetErrorString", a.cuGetErrorString, missing);
  if (!ok) {
    dlclose(lib);
    // The library has just been closed, so the table is zeroed to leave no pointer into unloaded
    // code.
    a = DriverApi{};
    s.driver_failure = std::string("the CUDA driver library ") + lib_name + " lacks the entry point " + missing;
  }
}

// The NVRTC libraries tried, by CUDA major version. A compiler newer than
// the driver emits code the driver may refuse (CUDA_ERROR_UNSUPPORTED_PTX_VERSION),
// so the newest one not newer than the driver comes first, then older
// ones, then newer ones, then the unversioned name.
struct NvrtcCandidate {
  int major;
  const char* name;
};
// Entries with major 0 take no part in the ordering; the unversioned name is always appended last.
constexpr NvrtcCandidate kNvrtcNames[] = {
    {13, "libnvrtc.so.13"}, {12, "libnvrtc.so.12"}, {11, "libnvrtc.so.11.2"},
    {11, "libnvrtc.so.11.1"}, {11, "libnvrtc.so.11.0"}, {0, "libnvrtc.so"},
};

}  // namespace

std::vector<const char*> nvrtc_library_order(int driver_version) {
  // Integer division gives the major version: for example 12040 becomes 12. Any version below
  // 1000, including 0, gives 0, which treats every library as fitting.
  const int driver_major = driver_version / 1000;
  std::vector<NvrtcCandidate> versioned;
  for (const auto& c : kNvrtcNames)
    if (c.major != 0) versioned.push_back(c);
  // stable_sort keeps table order among equal majors, so the CUDA 11 names stay in the order 11.2,
  // 11.1, 11.0.
  std::stable_sort(versioned.begin(), versioned.end(), [&](const NvrtcCandidate& x, const NvrtcCandidate& y) {
    const bool fits_x = driver_major == 0 || x.major <= driver_major;
    const bool fits_y = driver_major == 0 || y.major <= driver_major;
    if (fits_x != fits_y) return fits_x;
    // Fitting libraries come first in descending major, then the rest in ascending major. With
    // driver major 12 the order is 12, 11.2, 11.1, 11.0, 13, libnvrtc.so. With driver major 0 it
    // is 13, 12, 11.2, 11.1, 11.0, libnvrtc.so.
    return fits_x ? x.major > y.major : x.major < y.major;
  });
  std::vector<const char*> out;
  for (const auto& c : versioned) out.push_back(c.name);
  out.push_back("libnvrtc.so");
  return out;
}

std::vector<std::string> nvrtc_library_paths(int driver_version, const std::vector<std::string>& wheel_dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const char* name : nvrtc_library_order(driver_version)) {
    // The bare name goes first so that dlopen searches the loader's usual paths before any wheel
    // copy.
    out.emplace_back(name);
    for (const auto& dir : wheel_dirs) {
      const std::filesystem::path p = std::filesystem::path(dir) / name;
      // The error_code overload does not throw, so an unreadable entry counts as absent. A copy
      // present in several wheel folders is listed once per folder, in folder order.
      if (std::filesystem::is_regular_file(p, ec)) out.push_back(p.string());
    }
  }
  return out;
}

std::vector<std::string> nvrtc_wheel_dirs(const std::string& module_path) {
  // pip's NVIDIA wheels below site-packages: CUDA 13 and CUDA 12 layouts.
  static constexpr const char* kWheelLibDirs[] = {"nvidia/cu13/lib", "nvidia/cuda_nvrtc/lib"};
  std::vector<std::string> out;
  std::error_code ec;
  // Starts from the folder that holds the module file. absolute() with an error code reports
  // failure instead of throwing.
  std::filesystem::path dir = std::filesystem::absolute(module_path, ec).parent_path();
  // Climbs at most six levels, checking the two wheel layouts at each level, so the folders
  // nearest the module are listed first.
  for (int up = 0; up < 6 && !dir.empty(); ++up) {
    for (const char* sub : kWheelLibDirs)
      if (std::filesystem::is_directory(dir / sub, ec)) out.push_back((dir / sub).string());
    // At the filesystem root, parent_path returns the same path; breaking here stops the root from
    // being checked again.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return out;
}

namespace {

// The folder of the module that holds this code (the Python extension), from
// which site-packages is found.
std::string own_module_path() {
  Dl_info info{};
  // dladdr on a function defined in this file names the shared object that holds this code, not
  // the main executable. When the object cannot be named, an empty string is returned.
  if (dladdr(reinterpret_cast<void*>(&nvrtc_wheel_dirs), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// Opens the next candidate NVRTC library that loads and has every required
// entry point, from s.nvrtc_next on; keeps the library in use when none does.
// `why_all` collects what failed.
bool open_next_nvrtc(Loaded& s, std::string& tried, std::string& why_all) {
  while (s.nvrtc_next < s.nvrtc_candidates.size()) {
    // The index is advanced before the attempt, so a later call resumes after this candidate
    // whether or not it loads.
    const std::string& name = s.nvrtc_candidates[s.nvrtc_next++];
    if (!tried.empty()) tried += ", ";
    tried += name;
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      if (!why_all.empty()) why_all += "; ";
      // When dlerror gives no text, the library name stands in as the reason.
      why_all += why ? why : name;
      continue;
    }
    std::string missing;
    // Symbols are resolved into a local table, so a library that turns out to be incomplete never
    // overwrites s.rtc.
    NvrtcApi a{};
    bool ok = true;
    ok &= resolve(lib, "nvrtcCreateProgram", a.nvrtcCreateProgram, missing);
    ok &= resolve(lib, "nvrtcCompileProgram", a.nvrtcCompileProgram, missing);
    ok &= resolve(lib, "nvrtcGetPTXSize", a.nvrtcGetPTXSize, missing);
    ok &= resolve(lib, "nvrtcGetPTX", a.nvrtcGetPTX, missing);
    ok &= resolve(lib, "nvrtcGetProgramLogSize", a.nvrtcGetProgramLogSize, missing);
    ok &= resolve(lib, "nvrtcGetProgramLog", a.nvrtcGetProgramLog, missing);
    ok &= resolve(lib, "nvrtcDestroyProgram", a.nvrtcDestroyProgram, missing);
    ok &= resolve(lib, "nvrtcVersion", a.nvrtcVersion, missing);
    // Optional entry points report into a separate, discarded string, so their absence neither
    // rejects the library nor appears in the report. Their slots stay null, and the backend
    // methods check for that.
    std::string optional;
    resolve(lib, "nvrtcGetCUBINSize", a.nvrtcGetCUBINSize, optional);
    resolve(lib, "nvrtcGetCUBIN", a.nvrtcGetCUBIN, optional);
    resolve(lib, "nvrtcGetNumSupportedArchs", a.nvrtcGetNumSupportedArchs, optional);
    resolve(lib, "nvrtcGetSupportedArchs", a.nvrtcGetSupportedArchs, optional);
    if (!ok) {
      dlclose(lib);
      if (!why_all.empty()) why_all += "; ";
      why_all += name + " lacks the entry point " + missing;
      continue;
    }
    // The library in use before stays loaded: nothing of it is called again.
    s.rtc = a;
    return true;
  }
  // No candidate remains, and s.rtc is left untouched, so the library already in use stays in use.
  return false;
}

void load_nvrtc_once(Loaded& s, int driver_version) {
  // Holding the same mutex as next_compiler stops a fallback from reading the candidate list while
  // it is being built.
  std::lock_guard<std::mutex> lock(s.nvrtc_mutex);
  s.nvrtc_candidates = nvrtc_library_paths(driver_version, nvrtc_wheel_dirs(own_module_path()));
  s.nvrtc_next = 0;
  std::string tried, why_all;
  // On failure, the message lists every path tried and each reason, joined with "; ".
  if (!open_next_nvrtc(s, tried, why_all))
    s.nvrtc_failure = "cannot load the NVRTC library (tried " + tried + ": " + why_all + ")";
}

// Returned by the CUBIN methods when the loaded library lacks those entry points, instead of
// calling through a null pointer.
constexpr NvrtcResult kNvrtcInvalidInput = 3;  // NVRTC_ERROR_INVALID_INPUT

class DriverBackend final : public Backend {
 public:
  ZStatus load_driver() override {
    Loaded& s = loaded();
    // Later calls do not retry the load; they report the failure text remembered by the first
    // call.
    std::call_once(s.driver_once, [&] { load_driver_once(s); });
    if (s.driver_failure) return zodi_core::Err(ZodiError::Unsupported(*s.driver_failure));
    return {};
  }
  ZStatus load_compiler(int driver_version) override {
    Loaded& s = loaded();
    // Only the driver_version passed on the first call shapes the candidate order. Later calls
    // return that first outcome, whatever version they pass.
    std::call_once(s.nvrtc_once, [&] { load_nvrtc_once(s, driver_version); });
    if (s.nvrtc_failure) return zodi_core::Err(ZodiError::Unsupported(*s.nvrtc_failure));
    return {};
  }
  // Switches to the next candidate path, for when the current library cannot compile for the
  // device. Returns false if the first load failed or if no later candidate loads; the collected
  // reasons are discarded.
  bool next_compiler() override {
    Loaded& s = loaded();
    std::lock_guard<std::mutex> lock(s.nvrtc_mutex);
    if (s.nvrtc_failure) return false;
    std::string tried, why_all;
    return open_next_nvrtc(s, tried, why_all);
  }

  // Each of these forwards directly through the process-wide table, with no null check, so it
  // requires load_driver to have succeeded first.
  CuResult init(unsigned flags) override { return cu().cuInit(flags); }
  CuResult driver_get_version(int* version) override { return cu().cuDriverGetVersion(version); }
  CuResult device_get(int* device, int ordinal) override { return cu().cuDeviceGet(device, ordinal); }
  CuResult primary_ctx_retain(CuContextHandle* ctx, int device) override {
    return cu().cuDevicePrimaryCtxRetain(ctx, device);
  }
  CuResult primary_ctx_release(int device) override { return cu().cuDevicePrimaryCtxRelease_v2(device); }
  CuResult device_get_attribute(int* value, int attribute, int device) override {
    return cu().cuDeviceGetAttribute(value, attribute, device);
  }
  CuResult ctx_get_current(CuContextHandle* ctx) override { return cu().cuCtxGetCurrent(ctx); }
  CuResult ctx_set_current(CuContextHandle ctx) override { return cu().cuCtxSetCurrent(ctx); }
  CuResult module_load_data(CuModuleHandle* module, const void* image) override {
    return cu().cuModuleLoadData(module, image);
  }
  CuResult module_get_function(CuFunctionHandle* fn, CuModuleHandle module, const char* name) override {
    return cu().cuModuleGetFunction(fn, module, name);
  }
  CuResult module_unload(CuModuleHandle module) override { return cu().cuModuleUnload(module); }
  CuResult mem_alloc(DevPtr* ptr, std::size_t bytes) override { return cu().cuMemAlloc_v2(ptr, bytes); }
  CuResult mem_alloc_async(DevPtr* ptr, std::size_t bytes, CuStreamHandle stream) override {
    return cu().cuMemAllocAsync(ptr, bytes, stream);
  }
  CuResult mem_free(DevPtr ptr) override { return cu().cuMemFree_v2(ptr); }
  CuResult mem_free_async(DevPtr ptr, CuStreamHandle stream) override { return cu().cuMemFreeAsync(ptr, stream); }
  CuResult memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle stream) override {
    return cu().cuMemsetD8Async(ptr, value, bytes, stream);
  }
  CuResult mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) override {
    return cu().cuMemGetInfo_v2(free_bytes, total_bytes);
  }
  CuResult memcpy_htod(DevPtr dst, const void* src, std::size_t bytes) override {
    return cu().cuMemcpyHtoD_v2(dst, src, bytes);
  }
  CuResult memcpy_dtoh(void* dst, DevPtr src, std::size_t bytes) override {
    return cu().cuMemcpyDtoH_v2(dst, src, bytes);
  }
  CuResult launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes, CuStreamHandle stream,
                         void** params) override {
    // The final null is the extra-options array; all kernel arguments go through params.
    return cu().cuLaunchKernel(fn, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_bytes, stream, params,
                               nullptr);
  }
  CuResult stream_synchronize(CuStreamHandle stream) override { return cu().cuStreamSynchronize(stream); }
  std::string error_string(CuResult code) override {
    const char* text = nullptr;
    // The slot is checked for null, so error_string returns an empty string instead of crashing
    // when the driver never loaded, when the lookup fails or when no text comes back.
    if (cu().cuGetErrorString == nullptr || cu().cuGetErrorString(code, &text) != kCudaSuccess || text == nullptr)
      return {};
    return text;
  }

  NvrtcResult nvrtc_version(int* major, int* minor) override { return rtc().nvrtcVersion(major, minor); }
  // Returns an empty list when either entry point is missing, the count call fails or the count is
  // not positive. Otherwise the list is sorted ascending, so the newest architecture is last.
  std::vector<int> nvrtc_supported_archs() override {
    const NvrtcApi& a = rtc();
    int n = 0;
    if (a.nvrtcGetNumSupportedArchs == nullptr || a.nvrtcGetSupportedArchs == nullptr ||
        a.nvrtcGetNumSupportedArchs(&n) != 0 || n <= 0)
      return {};
    // The count from the first call sizes the buffer that the second call fills.
    std::vector<int> archs(static_cast<std::size_t>(n), 0);
    if (a.nvrtcGetSupportedArchs(archs.data()) != 0) return {};
    std::sort(archs.begin(), archs.end());
    return archs;
  }
  NvrtcResult nvrtc_create_program(NvrtcProgramHandle* prog, const char* src, const char* name, int num_headers,
                                   const char* const* headers, const char* const* include_names) override {
    return rtc().nvrtcCreateProgram(prog, src, name, num_headers, headers, include_names);
  }
  NvrtcResult nvrtc_compile_program(NvrtcProgramHandle prog, int num_options, const char* const* options) override {
    return rtc().nvrtcCompileProgram(prog, num_options, options);
  }
  NvrtcResult nvrtc_get_ptx_size(NvrtcProgramHandle prog, std::size_t* size) override {
    return rtc().nvrtcGetPTXSize(prog, size);
  }
  NvrtcResult nvrtc_get_ptx(NvrtcProgramHandle prog, char* ptx) override { return rtc().nvrtcGetPTX(prog, ptx); }
  NvrtcResult nvrtc_get_cubin_size(NvrtcProgramHandle prog, std::size_t* size) override {
    // Older libraries lack the CUBIN calls; in that case an NVRTC error code is returned rather
    // than calling through a null pointer.
    if (rtc().nvrtcGetCUBINSize == nullptr) return kNvrtcInvalidInput;
    return rtc().nvrtcGetCUBINSize(prog, size);
  }
  NvrtcResult nvrtc_get_cubin(NvrtcProgramHandle prog, char* cubin) override {
    if (rtc().nvrtcGetCUBIN == nullptr) return kNvrtcInvalidInput;
    return rtc().nvrtcGetCUBIN(prog, cubin);
  }
  NvrtcResult nvrtc_get_program_log_size(NvrtcProgramHandle prog, std::size_t* size) override {
    return rtc().nvrtcGetProgramLogSize(prog, size);
  }
  NvrtcResult nvrtc_get_program_log(NvrtcProgramHandle prog, char* log) override {
    return rtc().nvrtcGetProgramLog(prog, log);
  }
  NvrtcResult nvrtc_destroy_program(NvrtcProgramHandle* prog) override { return rtc().nvrtcDestroyProgram(prog); }

 private:
  // Static accessors, so every DriverBackend object reads the same process-wide tables.
  static const DriverApi& cu() { return loaded().cu; }
  static const NvrtcApi& rtc() { return loaded().rtc; }
};

}  // namespace

std::shared_ptr<Backend> driver_backend() {
  // A single instance is created on first call and shared by every caller.
  static const std::shared_ptr<Backend> instance = std::make_shared<DriverBackend>();
  return instance;
}

}  // namespace zodi_gpu::cuda
