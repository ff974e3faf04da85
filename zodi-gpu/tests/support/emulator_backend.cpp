/*
 * Implements the emulated driver and compiler backend on the host. Device memory is
 * 16-byte-aligned host blocks with guard regions on both sides, tracked in allocations_ by start
 * address so that bounds checks, frees and the destructor can find each block. A launch first
 * checks grid, block and shared sizes, then runs the kernel once, or twice from one snapshot when
 * check_orders is set. check_fences then inspects the guard bytes, and any fault is stored in
 * faults and last_fault_ for error_string. Compiler calls hand back fixed handles and tiny fixed
 * images; kernels are found by name in emulated_kernels(), not in the loaded module.
 */
#include "zodi-gpu/tests/support/emulator_backend.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer the guard regions are poisoned, and check_fences skips its own scan of
// them.
#define ZODI_EMU_ASAN 1
#else
#define ZODI_EMU_ASAN 0
#endif

namespace zodi_gpu::testing {

namespace {
constexpr CuResult kInvalidValue = 1;      // CUDA_ERROR_INVALID_VALUE
constexpr CuResult kOutOfMemory = 2;       // CUDA_ERROR_OUT_OF_MEMORY
constexpr CuResult kInvalidDevice = 101;   // CUDA_ERROR_INVALID_DEVICE
constexpr CuResult kNotFound = 500;        // CUDA_ERROR_NOT_FOUND
constexpr CuResult kIllegalAddress = 700;  // CUDA_ERROR_ILLEGAL_ADDRESS
constexpr CuResult kLaunchFailed = 719;    // CUDA_ERROR_LAUNCH_FAILED
const char kEmuPtx[] = "// emulated";
const char kEmuCubin[] = "\x7f" "ELF emulated";

// Scrambles a 64-bit value with add, xor-shift and multiply steps; run_in_two_orders uses it to
// turn the launch counter into shuffle seeds.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A DevPtr here is simply the host address of the block's usable bytes.
void* host(DevPtr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

// Every allocation is fenced by guard bytes on both sides: a kernel that
// writes past its arrays fails its launch (AddressSanitizer, where it
// runs, also catches reads there).
constexpr std::size_t kAllocGuard = 64;
// Byte written into every guard region; check_fences reports any guard byte that no longer holds
// it.
constexpr unsigned char kAllocFence = 0x5A;

// Recovers the address aligned_alloc returned, kAllocGuard bytes before the device pointer; free
// must receive this address, not the device pointer.
unsigned char* block_of(DevPtr p) { return static_cast<unsigned char*>(host(p)) - kAllocGuard; }
}  // namespace

// Frees every allocation still live, so tests that leak device memory do not leak host memory;
// under ASan the whole block, guards included, is unpoisoned first.
EmulatorBackend::~EmulatorBackend() {
  for (auto& [ptr, bytes] : allocations_) {
#if ZODI_EMU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block_of(ptr), bytes + 2 * kAllocGuard);
#endif
    std::free(block_of(ptr));
  }
}

// Only ordinal 0 exists; any other ordinal fails as the driver does.
CuResult EmulatorBackend::device_get(int* device, int ordinal) {
  if (ordinal != 0) return kInvalidDevice;
  *device = 0;
  return 0;
}
CuResult EmulatorBackend::primary_ctx_retain(CuContextHandle* ctx, int) {
  *ctx = reinterpret_cast<CuContextHandle>(std::uintptr_t{0xE0});
  return 0;
}
CuResult EmulatorBackend::device_get_attribute(int* value, int attribute, int) {
  switch (attribute) {
    case kAttrMemoryPoolsSupported: *value = memory_pools ? 1 : 0; break;
    // The compute capability is split from arch by decimal digits: 86 gives major 8 and minor 6.
    case kAttrComputeCapabilityMajor: *value = arch / 10; break;
    case kAttrComputeCapabilityMinor: *value = arch % 10; break;
    case kAttrMaxGridDimX: *value = static_cast<int>(grid_limit_x); break;
    case kAttrMaxGridDimY: *value = static_cast<int>(grid_limit_y); break;
    case kAttrMaxGridDimZ: *value = static_cast<int>(grid_limit_z); break;
    case kAttrMaxSharedPerBlock: *value = static_cast<int>(shared_limit); break;
    default: return kInvalidValue;
  }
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
  // Checked before the table so a test can hide a kernel that does exist.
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
  // Compared against the remaining capacity, so a request larger than what is free fails with out
  // of memory without allocating.
  if (bytes > memory_capacity - used_) return kOutOfMemory;
  // The size is rounded up to 16 for aligned_alloc, plus both guards: 10 bytes gives 16 + 128 =
  // 144.
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(16, (bytes + 15) / 16 * 16 + 2 * kAllocGuard));
  if (block == nullptr) return kOutOfMemory;
  unsigned char* p = block + kAllocGuard;
  std::memset(block, kAllocFence, kAllocGuard);
  // The trailing guard starts right at p + bytes, not at the rounded size, so even a one-byte
  // overrun lands on a fence.
  std::memset(p + bytes, kAllocFence, kAllocGuard);
  // Fresh device memory holds whatever was there: never zeros by luck.
  std::memset(p, 0xCD, bytes);
#if ZODI_EMU_ASAN
  ASAN_POISON_MEMORY_REGION(block, kAllocGuard);
  ASAN_POISON_MEMORY_REGION(p + bytes, kAllocGuard);
#endif
  *ptr = static_cast<DevPtr>(reinterpret_cast<std::uintptr_t>(p));
  // Keyed by the device pointer, so in_bounds and mem_free can find the allocation; peak_bytes
  // keeps the high-water mark of used_.
  allocations_[*ptr] = bytes;
  used_ += bytes;
  if (used_ > peak_bytes) peak_bytes = used_;
  return 0;
}
CuResult EmulatorBackend::mem_free(DevPtr ptr) {
  auto it = allocations_.find(ptr);
  // Only an exact start address of a live allocation can be freed; an unknown or already freed
  // pointer gives invalid value.
  if (it == allocations_.end()) return kInvalidValue;
#if ZODI_EMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block_of(ptr), it->second + 2 * kAllocGuard);
#endif
  std::free(block_of(ptr));
  used_ -= it->second;
  allocations_.erase(it);
  return 0;
}
CuResult EmulatorBackend::mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) {
  *free_bytes = memory_capacity - used_;
  *total_bytes = memory_capacity;
  return 0;
}
bool EmulatorBackend::in_bounds(DevPtr ptr, std::size_t bytes) const {
  // upper_bound finds the first allocation starting after ptr; the one before it is the only one
  // that can contain ptr. Example: 256 bytes at 0x1000 accept ptr 0x1010 with 16 bytes, but reject
  // 0x100 bytes there, since 0x1110 > 0x1100.
  auto it = allocations_.upper_bound(ptr);
  if (it == allocations_.begin()) return false;
  --it;
  return ptr >= it->first && ptr + bytes <= it->first + it->second;
}
CuResult EmulatorBackend::memset_d8_async(DevPtr ptr, unsigned char value, std::size_t bytes, CuStreamHandle) {
  if (!in_bounds(ptr, bytes)) return kInvalidValue;
  std::memset(host(ptr), value, bytes);
  return 0;
}
CuResult EmulatorBackend::memcpy_htod(DevPtr dst, const void* src, std::size_t bytes) {
  if (!in_bounds(dst, bytes)) return kInvalidValue;
  // Sizes are logged only for copies that passed the bounds check.
  uploads.push_back(bytes);
  std::memcpy(host(dst), src, bytes);
  return 0;
}
CuResult EmulatorBackend::memcpy_dtoh(void* dst, DevPtr src, std::size_t bytes) {
  if (!in_bounds(src, bytes)) return kInvalidValue;
  downloads.push_back(bytes);
  std::memcpy(dst, host(src), bytes);
  return 0;
}

std::string EmulatorBackend::run_in_two_orders(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared,
                                               void** params, LaunchRecord& record) {
  // One snapshot of device memory, two runs from it.
  std::vector<std::pair<DevPtr, std::vector<unsigned char>>> before;
  before.reserve(allocations_.size());
  for (const auto& [ptr, bytes] : allocations_) {
    const auto* p = static_cast<const unsigned char*>(host(ptr));
    before.emplace_back(ptr, std::vector<unsigned char>(p, p + bytes));
  }
  // Both seeds are made odd, so neither can be 0, which emulate_launch treats as the natural
  // order.
  const std::uint64_t seed = mix(++launch_count_);
  EmuRunStats first = emulate_launch(k, grid, block, shared, params, seed | 1);
  if (!first.fault.empty()) return first.fault;
  std::vector<std::vector<unsigned char>> after_first;
  after_first.reserve(before.size());
  // Saves the first run's result, then restores the snapshot so the second run starts from the
  // same memory.
  for (const auto& [ptr, bytes] : before) {
    const auto* p = static_cast<const unsigned char*>(host(ptr));
    after_first.emplace_back(p, p + bytes.size());
    std::memcpy(host(ptr), bytes.data(), bytes.size());
  }
  EmuRunStats second = emulate_launch(k, grid, block, shared, params, mix(seed) | 1);
  if (!second.fault.empty()) return second.fault;
  // The total count is taken from the first run; the per-address peak is the larger of the two
  // runs.
  record.float_atomics = first.float_atomics;
  record.max_float_atomics_per_address = std::max(first.max_float_atomics_per_address,
                                                  second.max_float_atomics_per_address);
  // Compare word by word: a difference must be a float that received atomic
  // additions, within what a different order of those additions can change:
  // each of the n roundings is at most 2^-24 of a partial sum, itself at most
  // the starting value plus the magnitudes added, so two orders differ by at
  // most 2 n 2^-24 (|start| + sum of magnitudes).
  for (std::size_t a = 0; a < before.size(); ++a) {
    const DevPtr base = before[a].first;
    const auto* got = static_cast<const unsigned char*>(host(base));
    const auto& want = after_first[a];
    for (std::size_t off = 0; off < want.size(); ++off) {
      if (got[off] == want[off]) continue;
      // Aligns to the containing 4-byte word within the allocation: a difference at byte 6
      // examines word 4.
      const std::size_t word = off / 4 * 4;
      const std::uintptr_t address = static_cast<std::uintptr_t>(base) + word;
      auto it = first.float_atomic_addresses.find(address);
      // The tolerance applies only to words that received float atomic additions in the first run
      // and lie whole inside the allocation.
      if (it != first.float_atomic_addresses.end() && word + 4 <= want.size()) {
        float x, y;
        std::memcpy(&x, want.data() + word, 4);
        std::memcpy(&y, got + word, 4);
        float start;
        std::memcpy(&start, before[a].second.data() + word, 4);
        const double n = static_cast<double>(it->second.count);
        // Example: 100 additions with start 0 and magnitudes summing to 50 allow a difference of 2
        // · 100 · 2^-24 · 50, about 6e-4.
        const double bound =
            2.0 * n * std::ldexp(1.0, -24) * (std::fabs(static_cast<double>(start)) + it->second.magnitude);
        if (std::fabs(static_cast<double>(x) - y) <= bound) {
          // Skips the rest of this word; the loop's increment moves to the next word.
          off = word + 3;
          continue;
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "kernel '%s': float sum at byte %zu of an allocation differs between two launch orders "
                      "(%.9g and %.9g, %llu atomic additions)",
                      k.name, word, static_cast<double>(x), static_cast<double>(y),
                      static_cast<unsigned long long>(it->second.count));
        return text;
      }
      // Any other difference, in integers or in floats not built by atomic additions, fails at the
      // first differing byte.
      char text[256];
      std::snprintf(text, sizeof text,
                    "kernel '%s': byte %zu of an allocation differs between two launch orders (%u and %u)", k.name,
                    off, static_cast<unsigned>(want[off]), static_cast<unsigned>(got[off]));
      return text;
    }
  }
  return {};
}

std::string EmulatorBackend::check_fences(const char* kernel) {
#if !ZODI_EMU_ASAN
  for (const auto& [ptr, bytes] : allocations_) {
    unsigned char* before = block_of(ptr);
    unsigned char* after = static_cast<unsigned char*>(host(ptr)) + bytes;
    for (std::size_t i = 0; i < kAllocGuard; ++i)
      if (before[i] != kAllocFence || after[i] != kAllocFence) {
        // Reports the first damaged guard index found; if both sides are damaged at that index,
        // "before its start" is reported.
        const bool at_start = before[i] != kAllocFence;
        // Mended, so that the next launch reports only its own writes.
        std::memset(before, kAllocFence, kAllocGuard);
        std::memset(after, kAllocFence, kAllocGuard);
        return std::string("kernel '") + kernel + "' wrote outside an allocation of " + std::to_string(bytes) +
               " bytes (" + (at_start ? "before its start" : "past its end") + ")";
      }
  }
#endif
  (void)kernel;
  return {};
}

CuResult EmulatorBackend::launch_kernel(CuFunctionHandle fn, Dim3 grid, Dim3 block, unsigned shared_bytes,
                                        CuStreamHandle, void** params) {
  const auto* k = static_cast<const EmuKernel*>(fn);
  // A zero in any grid or block dimension is rejected before any kernel code runs.
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return kInvalidValue;
  if (grid.x > grid_limit_x || grid.y > grid_limit_y || grid.z > grid_limit_z) return kInvalidValue;
  // Each block dimension has its own limit, and the thread count must not exceed 1,024; the
  // product is taken in 64 bits. Example: 32 × 32 × 2 = 2,048 threads is rejected.
  if (block.x > 1024u || block.y > 1024u || block.z > 64u ||
      static_cast<unsigned long long>(block.x) * block.y * block.z > 1024u)
    return kInvalidValue;
  if (shared_bytes > shared_limit) return kInvalidValue;
  LaunchRecord record{k->name, grid, block, shared_bytes, 0, 0};
  std::string fault;
  if (check_orders) {
    fault = run_in_two_orders(*k, grid, block, shared_bytes, params, record);
  } else {
    // Seed 0 runs blocks and threads in their natural order, once.
    EmuRunStats stats = emulate_launch(*k, grid, block, shared_bytes, params, 0);
    record.float_atomics = stats.float_atomics;
    record.max_float_atomics_per_address = stats.max_float_atomics_per_address;
    fault = stats.fault;
  }
  // The launch is recorded even when it faulted.
  launches.push_back(record);
  // Guards are checked only when the run itself broke no rule, so only one fault is reported per
  // launch.
  if (fault.empty()) fault = check_fences(k->name);
  if (fault.empty()) return 0;
  faults.push_back(fault);
  last_fault_ = fault;
  // Order differences and barrier faults give launch failed; any other fault, such as a guard
  // write, gives illegal address.
  return fault.find(" differs ") == std::string::npos && fault.find("barrier") == std::string::npos ? kIllegalAddress
                                                                                                   : kLaunchFailed;
}
std::string EmulatorBackend::error_string(CuResult code) {
  switch (code) {
    case kInvalidValue: return "invalid argument";
    case kOutOfMemory: return "out of memory";
    case kInvalidDevice: return "invalid device ordinal";
    case kNotFound: return "named symbol not found";
    case kIllegalAddress:
    // Both launch errors show last_fault_, the most recent fault, whichever call returned the
    // code.
    case kLaunchFailed: return "emulator: " + last_fault_;
    default: return "unknown error";
  }
}
NvrtcResult EmulatorBackend::nvrtc_create_program(NvrtcProgramHandle* prog, const char*, const char*, int,
                                                  const char* const*, const char* const*) {
  *prog = reinterpret_cast<NvrtcProgramHandle>(std::uintptr_t{0xE2});
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_compile_program(NvrtcProgramHandle, int num_options,
                                                   const char* const* options) {
  // Kept so tests can check which options the compiler received.
  compile_options.assign(options, options + num_options);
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
NvrtcResult EmulatorBackend::nvrtc_get_cubin_size(NvrtcProgramHandle, std::size_t* size) {
  *size = sizeof kEmuCubin;
  return 0;
}
NvrtcResult EmulatorBackend::nvrtc_get_cubin(NvrtcProgramHandle, char* cubin) {
  std::memcpy(cubin, kEmuCubin, sizeof kEmuCubin);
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
