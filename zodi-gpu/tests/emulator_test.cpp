// The emulator's own checks, each shown on a launch that breaks its rule:
// results that depend on the order of blocks and threads, writes outside an
// allocation or a block's shared memory, a barrier in a kernel launched
// without shared memory, the device-memory capacity; and the count of float
// atomic additions per address.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatorBackend;

namespace {

using Emu = zodi_gpu::testing::EmulatedGpu;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // it, not the emulator's fences, reports these writes
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

TEST(Emulator, ResultsThatDependOnTheOrderOfThreadsFailTheLaunch) {
  Emu e;
  // rmsd_finalize writing one element ahead of what it reads: thread f reads
  // sums[f] and writes sums[f + 1], a race whose outcome depends on the order.
  std::vector<float> sums(600);
  for (std::size_t k = 0; k < sums.size(); ++k) sums[k] = static_cast<float>(k + 1);
  auto d = *e.ctx.upload_f32(sums);
  const int n = static_cast<int>(sums.size()) - 1;
  auto st = frame::launch(e.inner(), Slot::rmsd_finalize, Dim3{3, 1, 1}, Dim3{256, 1, 1}, 0, d.device_ptr(), n, 1,
                          frame::at(d, 1));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("CUDA_ERROR_LAUNCH_FAILED"), std::string::npos) << st.error().to_string();
  EXPECT_NE(st.error().to_string().find("differs between two launch orders"), std::string::npos);

  // The same kernel writing elsewhere is order-free.
  auto out = *e.ctx.upload_f32(sums);
  EXPECT_TRUE(frame::launch(e.inner(), Slot::rmsd_finalize, Dim3{3, 1, 1}, Dim3{256, 1, 1}, 0, d.device_ptr(), n, 1,
                            out.device_ptr()));
}

TEST(Emulator, FloatAtomicsAreCountedPerAddressAndBoundedAcrossOrders) {
  Emu e;
  // One frame of 1,000 atoms: rg_accum adds every atom into the frame's four
  // sums, so 1,000 additions land on each of those addresses. Their order
  // differs between the two runs; the sums agree within what order explains.
  std::vector<Float4> coords(1000);
  std::vector<std::uint32_t> idx(1000);
  for (std::uint32_t k = 0; k < 1000; ++k) coords[k] = Float4{0.1f * k, 1.0f / (k + 1), -3.3f + k, 1.0f}, idx[k] = k;
  auto sel = *e.ctx.selection(idx, std::nullopt);
  ASSERT_TRUE(e.ctx.rg(coords, 1000, 1, sel, false));
  const auto& accum = e.backend->launches[e.backend->launches.size() - 3];
  EXPECT_EQ(accum.name, "rg_accum");
  EXPECT_EQ(accum.float_atomics, 4000u);
  EXPECT_EQ(accum.max_float_atomics_per_address, 1000u);
  EXPECT_TRUE(e.backend->faults.empty());
}

TEST(Emulator, WritesOutsideAnAllocationOrSharedMemoryFailTheLaunch) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reports these writes itself";
  Emu e;
  // gather_selection writing three floats per selected atom into room for
  // two atoms of three: the third atom's triple lands in the guard bytes.
  const std::vector<Float4> coords(3, Float4{1.0f, 2.0f, 3.0f, 1.0f});
  const std::uint32_t idx[3] = {0, 1, 2};
  auto sel = *e.ctx.selection(idx, std::nullopt);
  auto d_coords = *e.ctx.upload_coords(coords);
  auto small = *device_alloc_zeroed<float>(e.inner(), 6);
  auto st = frame::launch(e.inner(), Slot::gather_selection, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 0,
                          d_coords.coords.device_ptr(), sel.indices.device_ptr(), 3, 3, 1, small.device_ptr());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("CUDA_ERROR_ILLEGAL_ADDRESS"), std::string::npos) << st.error().to_string();
  EXPECT_NE(st.error().to_string().find("past its end"), std::string::npos) << st.error().to_string();

  // mindist_pairs keeps one float per thread in shared memory: launched with
  // room for 128 of its 256 threads, the block writes past what it declared.
  const std::uint32_t a[1] = {0}, b[1] = {1};
  auto sa = *e.ctx.selection(a, std::nullopt), sb = *e.ctx.selection(b, std::nullopt);
  auto boxes = *device_alloc_zeroed<Float4>(e.inner(), 1);
  auto out = *device_alloc_zeroed<float>(e.inner(), 1);
  st = frame::launch(e.inner(), Slot::mindist_pairs, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 128 * 4,
                     d_coords.coords.device_ptr(), sa.indices.device_ptr(), sb.indices.device_ptr(), 0, 1, 1, 3, 1,
                     boxes.device_ptr(), out.device_ptr());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("outside the 512 bytes it was launched with"), std::string::npos)
      << st.error().to_string();
  // With its declared 1,024 bytes it is fine.
  EXPECT_TRUE(frame::launch(e.inner(), Slot::mindist_pairs, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 256 * 4,
                            d_coords.coords.device_ptr(), sa.indices.device_ptr(), sb.indices.device_ptr(), 0, 1, 1, 3, 1,
                            boxes.device_ptr(), out.device_ptr()));
}

TEST(EmulatorDeathTest, ABarrierNeedsALaunchWithSharedMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Emu e;
        auto min_a = *device_alloc_zeroed<float>(e.inner(), 1);
        auto out = *device_alloc_zeroed<float>(e.inner(), 1);
        (void)frame::launch(e.inner(), Slot::hausdorff_reduce, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 0,
                            min_a.device_ptr(), min_a.device_ptr(), 1, 1, 1, out.device_ptr());
      },
      "__syncthreads in a kernel launched without shared memory");
}

TEST(Emulator, DeviceMemoryHasACapacity) {
  Emu e;
  e.backend->memory_capacity = 1000;
  const std::vector<float> fits(200, 1.0f), too_big(300, 1.0f);
  auto kept = e.ctx.upload_f32(fits);
  ASSERT_TRUE(kept);
  EXPECT_EQ(e.ctx.upload_f32(too_big).error().to_string(),
            "unsupported: cuda driver error: CUDA_ERROR_OUT_OF_MEMORY (\"out of memory\")");
  EXPECT_EQ(detail::free_device_memory(e.inner()).value(), 200u);
}
