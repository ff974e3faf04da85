#pragma once
// What the GPU plan tests share: a device whose kernels run on the host
// emulator, selections from index lists, and the deterministic draw their
// positions come from.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/device.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"

namespace gpu_plan_test {

using zodi_gpu::testing::UnitDraw;

// A CUDA device on the emulator; a nonzero `grid` lowers its y and z grid
// limits to that many blocks.
inline zodi_engine::executor::Device emulator_device(unsigned grid = 0) {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  if (grid != 0) backend->grid_limit_y = backend->grid_limit_z = grid;
  return zodi_engine::executor::Device::cuda(
      std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
}

// A CUDA device on the given emulator, which the test keeps to inspect.
inline zodi_engine::executor::Device emulator_device(std::shared_ptr<zodi_gpu::testing::EmulatorBackend> backend) {
  return zodi_engine::executor::Device::cuda(
      std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(std::move(backend), 0)));
}

// How many copies to the device of exactly `bytes` bytes the emulator saw.
inline std::size_t uploads_of(const zodi_gpu::testing::EmulatorBackend& b, std::size_t bytes) {
  std::size_t n = 0;
  for (std::size_t u : b.uploads) n += u == bytes ? 1 : 0;
  return n;
}

// The selection of these atoms (ascending), written `expr`.
inline zodi_core::Selection sel(std::vector<uint32_t> idx, std::string expr = "test") {
  return zodi_core::Selection{std::move(expr), std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Atoms from .. to - 1, written `expr`.
inline zodi_core::Selection atom_range(std::size_t from, std::size_t to, std::string expr) {
  std::vector<uint32_t> idx;
  for (std::size_t i = from; i < to; ++i) idx.push_back(static_cast<uint32_t>(i));
  return sel(std::move(idx), std::move(expr));
}

// A water with its oxygen at o and two O-H bonds of 0.9572 A at 104.52
// degrees in a plane drawn at random, in the arithmetic of T, each
// coordinate rounded by q: atoms out[0] (O), out[1], out[2] (H), w = 1.
template <class T, class Round>
void turned_water(const T (&o)[3], UnitDraw& draw, Round&& q, std::array<float, 4>* out) {
  T u[3] = {draw.next(), draw.next(), draw.next()}, v[3] = {draw.next(), draw.next(), draw.next()};
  const T lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + T(1e-6);
  for (T& x : u) x /= lu;
  const T uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  for (int k = 0; k < 3; ++k) v[k] -= uv * u[k];
  const T lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + T(1e-6);
  const T ca = std::cos(T(1.8242)), sa = std::sin(T(1.8242));
  for (int k = 0; k < 3; ++k) {
    out[0][k] = q(o[k]);
    out[1][k] = q(o[k] + T(0.9572) * u[k]);
    out[2][k] = q(o[k] + T(0.9572) * (ca * u[k] + sa * v[k] / lv));
  }
  for (int a = 0; a < 3; ++a) out[a][3] = 1.0f;
}

}  // namespace gpu_plan_test
