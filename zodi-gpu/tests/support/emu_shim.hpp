#pragma once
// The few CUDA built-ins that the kernel program uses, for compiling it as
// host C++ in the emulator: thread and block indices (set by the emulator
// before each thread runs), atomics, and the block barrier. All device
// threads of a launch run on one host thread (a block's threads as fibers
// when the kernel uses shared memory), so the atomics need no hardware
// atomicity; they are counted instead (float additions per address), so
// that tests can bound how much a result depends on the order of additions.
// Tests only.
#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zodi_gpu_emu {

struct EmuDim3 {
  unsigned int x = 0, y = 0, z = 0;
};

extern EmuDim3 threadIdx;
extern EmuDim3 blockIdx;
extern EmuDim3 blockDim;
extern EmuDim3 gridDim;

// Block barrier: the calling fiber waits until every thread of its block
// has reached the barrier (emulated_kernels.cpp).
void __syncthreads();

// Records one float atomic addition of `v` at `address`.
void note_float_atomic(const void* address, float v);

inline float atomicAdd(float* a, float v) {
  note_float_atomic(a, v);
  const float old = *a;
  *a = old + v;
  return old;
}
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) {
  const unsigned int old = *a;
  *a = old + v;
  return old;
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  const unsigned long long old = *a;
  *a = old + v;
  return old;
}
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int value) {
  const unsigned int old = *a;
  if (old == compare) *a = value;
  return old;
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
#define __noinline__
#define __shared__
