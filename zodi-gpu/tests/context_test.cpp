// Opening a context: the call order on the driver and compiler, the release
// of everything taken when any step fails, the error texts, and lifetimes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_core::ZodiErrorKind;
using zodi_gpu::testing::RecordingBackend;

namespace {

// The calls of a successful open, up to the first kernel lookup.
const std::vector<std::string> kOpenPrefix = {
    "load libcuda.so.1", "cuInit",           "cuDeviceGet",           "cuDevicePrimaryCtxRetain",
    "cuDeviceGetAttribute", "cuCtxGetCurrent", "cuCtxSetCurrent",    "load libnvrtc",
    "nvrtcCreateProgram(null,0)", "nvrtcCompileProgram(0)", "nvrtcGetPTXSize", "nvrtcGetPTX",
    "nvrtcDestroyProgram", "cuCtxGetCurrent", "cuModuleLoadData",
};
constexpr std::size_t kOpenCalls = 15 + kKernelCount;

}  // namespace

TEST(GpuContextOpen, WithoutDriverLibraryIsUnsupportedNamingIt) {
  auto ctx = GpuContext::create(0);
  if (ctx) GTEST_SKIP() << "a CUDA device is present on this machine";
  const std::string text = ctx.error().to_string();
  EXPECT_EQ(ctx.error().kind(), ZodiErrorKind::Unsupported);
  if (text.find("cannot load the CUDA driver library") == std::string::npos)
    GTEST_SKIP() << "driver library present: " << text;
  EXPECT_EQ(text.rfind("unsupported: cuda driver error: ", 0), 0u) << text;
  EXPECT_NE(text.find("libcuda.so.1"), std::string::npos) << text;
  // A second attempt answers the same, cheaply.
  auto again = GpuContext::create(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), text);
}

TEST(GpuContextOpen, CallOrderAndReleaseOrder) {
  auto fake = std::make_shared<RecordingBackend>();
  {
    auto ctx = GpuContext::create_with_backend(fake, 0);
    ASSERT_TRUE(ctx) << ctx.error().to_string();
    ASSERT_EQ(fake->calls.size(), kOpenCalls);
    for (std::size_t i = 0; i < kOpenPrefix.size(); ++i) EXPECT_EQ(fake->calls[i], kOpenPrefix[i]) << i;
    for (std::size_t slot = 0; slot < kKernelCount; ++slot)
      EXPECT_EQ(fake->calls[kOpenPrefix.size() + slot],
                std::string("cuModuleGetFunction(") + kernel_name(slot) + ")");
    EXPECT_TRUE(ctx->memory_pools_supported());
    GpuContext clone = *ctx;  // a clone names the same state: dropping one releases nothing
    fake->calls.clear();
    ctx = zodi_core::Err(ZodiError::Invalid("dropped"));
    EXPECT_TRUE(fake->calls.empty());
  }
  // The last clone went: module unloaded (after making the context current),
  // then the primary context given back.
  const std::vector<std::string> expected = {"cuCtxGetCurrent", "cuModuleUnload", "cuDevicePrimaryCtxRelease_v2"};
  EXPECT_EQ(fake->calls, expected);
}

TEST(GpuContextOpen, FailureAtAnyStepReleasesWhatWasTakenInReverse) {
  for (std::size_t n = 1; n <= kOpenCalls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    auto fake = std::make_shared<RecordingBackend>();
    fake->fail_call = n;
    auto ctx = GpuContext::create_with_backend(fake, 0);
    if (n == 13) {  // a failed nvrtcDestroyProgram is not an error of the open
      EXPECT_TRUE(ctx);
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), ZodiErrorKind::Unsupported);
    const auto& c = fake->calls;
    ASSERT_GE(c.size(), n);
    // Nothing after the failing step was attempted except releases.
    std::vector<std::string> after(c.begin() + static_cast<std::ptrdiff_t>(n), c.end());
    std::vector<std::string> expected_after;
    if (n == 10) expected_after = {"nvrtcGetProgramLogSize", "nvrtcGetProgramLog"};
    if (n >= 10 && n <= 12) expected_after.push_back("nvrtcDestroyProgram");  // the program is always destroyed
    if (n >= 15 + 1) expected_after.insert(expected_after.end(), {"cuCtxGetCurrent", "cuModuleUnload"});
    if (n >= 4 + 1) expected_after.push_back("cuDevicePrimaryCtxRelease_v2");
    EXPECT_EQ(after, expected_after);
    // The error text names the step.
    const std::string text = ctx.error().detail();
    if (n == 1) {
      EXPECT_EQ(text.rfind("cuda driver error: cannot load", 0), 0u) << text;
    } else if (n == 8) {
      EXPECT_EQ(text.rfind("cuda compile error: cannot load", 0), 0u) << text;
    } else if (n == 9) {
      EXPECT_EQ(text, "cuda compile error: NVRTC_ERROR_PROGRAM_CREATION_FAILURE");
    } else if (n == 10) {
      EXPECT_EQ(text, "cuda compile error: NVRTC_ERROR_COMPILATION, options [], log \"error: expected a ;\"");
    } else if (n == 11 || n == 12) {
      EXPECT_EQ(text, "cuda compile error: NVRTC_ERROR_INVALID_PROGRAM");
    } else if (n >= 16) {
      const std::string name = kernel_name(n - 16);
      EXPECT_EQ(text, "cuda kernel load '" + name + "' failed: CUDA_ERROR_NOT_FOUND (\"named symbol not found\")");
    } else {
      EXPECT_EQ(text, "cuda driver error: CUDA_ERROR_OUT_OF_MEMORY (\"out of memory\")");
    }
  }
}

TEST(GpuContextOpen, InvalidOrdinalIsADriverError) {
  auto fake = std::make_shared<RecordingBackend>();
  auto ctx = GpuContext::create_with_backend(fake, 3);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().to_string(),
            "unsupported: cuda driver error: CUDA_ERROR_INVALID_DEVICE (\"invalid device ordinal\")");
  EXPECT_EQ(fake->count("cuDevicePrimaryCtxRetain"), 0u);
}

TEST(GpuContextLifetime, DeviceArrayOutlivesTheContext) {
  auto fake = std::make_shared<RecordingBackend>();
  std::optional<DeviceArray<float>> kept;
  {
    auto ctx = GpuContext::create_with_backend(fake, 0);
    ASSERT_TRUE(ctx);
    const float values[3] = {1.0f, 2.0f, 3.0f};
    auto arr = ctx->upload_f32(values);
    ASSERT_TRUE(arr);
    kept.emplace(std::move(*arr));
    fake->calls.clear();
  }
  // The module went with the context; the primary context stays for the array.
  EXPECT_EQ(fake->count("cuModuleUnload"), 1u);
  EXPECT_EQ(fake->count("cuDevicePrimaryCtxRelease_v2"), 0u);
  kept.reset();
  EXPECT_EQ(fake->count("cuMemFreeAsync"), 1u);
  EXPECT_EQ(fake->calls.back(), "cuDevicePrimaryCtxRelease_v2");
  EXPECT_TRUE(fake->live.empty());
}

TEST(GpuContextLifetime, ReleaseFailureIsReportedOnceByTheNextStep) {
  auto fake = std::make_shared<RecordingBackend>();
  auto ctx = GpuContext::create_with_backend(fake, 0);
  ASSERT_TRUE(ctx);
  const float values[2] = {1.0f, 2.0f};
  {
    auto arr = ctx->upload_f32(values);
    ASSERT_TRUE(arr);
    fake->fail_prefix = "cuMemFreeAsync";
  }
  fake->fail_prefix.clear();
  auto next = ctx->upload_f32(values);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(),
            "unsupported: cuda driver error: CUDA_ERROR_OUT_OF_MEMORY (\"out of memory\")");
  EXPECT_TRUE(ctx->upload_f32(values));
}

TEST(GpuContextLifetime, PlainFreeWaitsForTheStreamWithoutMemoryPools) {
  auto fake = std::make_shared<RecordingBackend>();
  fake->memory_pools = false;
  auto ctx = GpuContext::create_with_backend(fake, 0);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->memory_pools_supported());
  const float values[2] = {1.0f, 2.0f};
  fake->calls.clear();
  { auto arr = ctx->upload_f32(values); }
  const std::vector<std::string> expected = {"cuCtxGetCurrent",      "cuMemAlloc_v2(8)", "cuCtxGetCurrent",
                                             "cuMemcpyHtoDAsync_v2(8)", "cuCtxGetCurrent", "cuStreamSynchronize",
                                             "cuMemFree_v2"};
  EXPECT_EQ(fake->calls, expected);
}
