#pragma once
// The few CUDA built-ins that the kernel program uses, for compiling it as
// host C++ in the emulator: thread and block indices (set by the emulator
// before each thread runs), atomics through std::atomic_ref, and a block
// barrier for the reductions that use shared memory. Tests only.
#include <math.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zodi_gpu_emu {

struct EmuDim3 {
  unsigned int x = 0, y = 0, z = 0;
};

extern thread_local EmuDim3 threadIdx;
extern thread_local EmuDim3 blockIdx;
extern EmuDim3 blockDim;
extern EmuDim3 gridDim;
extern thread_local std::barrier<>* emu_block_barrier;

inline void __syncthreads() {
  if (emu_block_barrier != nullptr) emu_block_barrier->arrive_and_wait();
}

inline float atomicAdd(float* a, float v) { return std::atomic_ref<float>(*a).fetch_add(v); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) { return std::atomic_ref<unsigned int>(*a).fetch_add(v); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return std::atomic_ref<unsigned long long>(*a).fetch_add(v);
}
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int value) {
  std::atomic_ref<unsigned int>(*a).compare_exchange_strong(compare, value);
  return compare;
}
inline unsigned int __float_as_uint(float f) {
  unsigned int u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float __uint_as_float(unsigned int u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline float sinpif(float x) { return static_cast<float>(std::sin(M_PI * static_cast<double>(x))); }
inline float cospif(float x) { return static_cast<float>(std::cos(M_PI * static_cast<double>(x))); }

}  // namespace zodi_gpu_emu

#define __global__
#define __device__
#define __forceinline__ inline
#define __shared__
