// Opening a context: the call order on the driver and compiler, the release
// of everything taken when any step fails, the error texts, and lifetimes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/backend.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_core::ZodiErrorKind;
using zodi_gpu::testing::RecordingBackend;

namespace {

// Uses `rfind` from position 0, so only a match at the very start counts:
// `starts("nvrtcGetCUBINSize", "nvrtcGetCUBIN")` is true.
bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The calls of a successful open on the fake.
std::vector<std::string> open_calls() {
  // Gives each open a fresh fake, so the returned list holds only the calls of one successful
  // open, in order. The failure test walks this list to fail each step in turn.
  auto fake = std::make_shared<RecordingBackend>();
  auto ctx = GpuContext::create_with_backend(fake, 0);
  EXPECT_TRUE(ctx);
  return fake->calls;
}

// Calls that release what an open took, or read a failed compile's log.
bool release_call(const std::string& c) {
  // The log reads belong here because a failed compile fetches its log before the program is
  // destroyed. `cuCtxGetCurrent` belongs here because an unload first checks the current context.
  return c == "nvrtcGetProgramLogSize" || c == "nvrtcGetProgramLog" || c == "nvrtcDestroyProgram" ||
         c == "cuCtxGetCurrent" || c == "cuModuleUnload" || c == "cuDevicePrimaryCtxRelease_v2";
}

}  // namespace

// Runs against whatever driver the machine really has. It asserts only when opening fails because
// the driver library cannot be loaded.
TEST(GpuContextOpen, WithoutDriverLibraryIsUnsupportedNamingIt) {
  auto ctx = GpuContext::create(0);
  if (ctx) GTEST_SKIP() << "a CUDA device is present on this machine";
  const std::string text = ctx.error().to_string();
  EXPECT_EQ(ctx.error().kind(), ZodiErrorKind::Unsupported);
  // A failure for some other reason, such as a library present but with no device, is not the case
  // under test.
  if (text.find("cannot load the CUDA driver library") == std::string::npos)
    GTEST_SKIP() << "driver library present: " << text;
  // `to_string` puts the kind ("unsupported: ") before the detail text.
  EXPECT_EQ(text.rfind("unsupported: cuda driver error: ", 0), 0u) << text;
  EXPECT_NE(text.find("libcuda.so.1"), std::string::npos) << text;
  // A second attempt answers the same, cheaply.
  auto again = GpuContext::create(0);
  // The second open must fail too, with exactly the same text.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), text);
}

TEST(GpuContextOpen, CallOrderAndReleaseOrder) {
  auto fake = std::make_shared<RecordingBackend>();
  {
    auto ctx = GpuContext::create_with_backend(fake, 0);
    // Ordinal 0 on the fake, which records every driver and compiler call by name.
    ASSERT_TRUE(ctx) << ctx.error().to_string();
    // Driver, device, its properties, current context, then a compile for the
    // device's own architecture (sm_86) without FMA contraction, its binary
    // loaded, then every kernel looked up in table order.
    const std::vector<std::string> prefix = {
        "load libcuda.so.1", "cuInit", "cuDriverGetVersion", "cuDeviceGet", "cuDevicePrimaryCtxRetain",
        "cuDeviceGetAttribute(115)", "cuDeviceGetAttribute(75)", "cuDeviceGetAttribute(76)",
        "cuDeviceGetAttribute(5)", "cuDeviceGetAttribute(6)", "cuDeviceGetAttribute(7)", "cuDeviceGetAttribute(8)",
        "cuCtxGetCurrent", "cuCtxSetCurrent", "load libnvrtc", "nvrtcVersion", "nvrtcGetSupportedArchs",
        "nvrtcCreateProgram(null,0)", "nvrtcCompileProgram(--gpu-architecture=sm_86 --fmad=false)",
        "nvrtcGetCUBINSize", "nvrtcGetCUBIN", "nvrtcDestroyProgram", "cuCtxGetCurrent", "cuModuleLoadData(cubin)",
    };
    // The exact count means any extra or missing call fails: the fixed prefix plus one lookup per
    // kernel slot.
    ASSERT_EQ(fake->calls.size(), prefix.size() + kKernelCount);
    for (std::size_t i = 0; i < prefix.size(); ++i) EXPECT_EQ(fake->calls[i], prefix[i]) << i;
    for (std::size_t slot = 0; slot < kKernelCount; ++slot)
      EXPECT_EQ(fake->calls[prefix.size() + slot], std::string("cuModuleGetFunction(") + kernel_name(slot) + ")");
    EXPECT_TRUE(ctx->memory_pools_supported());
    // Copying the context shares its state rather than opening a second one.
    GpuContext clone = *ctx;  // a clone names the same state: dropping one releases nothing
    fake->calls.clear();
    // Replacing `ctx` with an error drops its hold. The clone still holds the state, so no release
    // call may appear yet.
    ctx = zodi_core::Err(ZodiError::Invalid("dropped"));
    EXPECT_TRUE(fake->calls.empty());
  }
  // The last clone went: module unloaded (after making the context current),
  // then the primary context given back.
  const std::vector<std::string> expected = {"cuCtxGetCurrent", "cuModuleUnload", "cuDevicePrimaryCtxRelease_v2"};
  // Leaving the scope destroys the clone, the last holder, and only then does the release sequence
  // run.
  EXPECT_EQ(fake->calls, expected);
}

TEST(GpuContextOpen, FailureAtAnyStepReleasesWhatWasTakenInReverse) {
  // The calls of a successful open. Each index n in 1..size is then made the failing call.
  const std::vector<std::string> calls = open_calls();
  // Returns the 1-based position of the first call with that prefix, or 0 if none has it. Being
  // 1-based, `n > retained` means the failing step came after the retain succeeded. If the retain
  // is call 5, a failure at call 6 or later must release the context once, and a failure at call 5
  // must not.
  const auto index_of = [&](const char* name) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (starts(calls[i], name)) return i + 1;
    return std::size_t{0};
  };
  const std::size_t retained = index_of("cuDevicePrimaryCtxRetain");
  const std::size_t loaded = index_of("cuModuleLoadData");
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    const std::string& step = calls[n - 1];
    SCOPED_TRACE("failing call " + std::to_string(n) + ": " + step);
    auto fake = std::make_shared<RecordingBackend>();
    // The fake fails its n-th call, counted as in `open_calls`.
    fake->fail_call = n;
    auto ctx = GpuContext::create_with_backend(fake, 0);
    // Steps whose failure the open survives: an unknown compiler version,
    // no binary (the driver gets PTX), a failed release of the program.
    if (step == "nvrtcVersion" || step == "nvrtcGetSupportedArchs" || step == "nvrtcDestroyProgram" ||
        starts(step, "nvrtcGetCUBIN")) {
      EXPECT_TRUE(ctx);
      // With no binary to be had, the module is loaded from PTX instead, exactly once.
      if (starts(step, "nvrtcGetCUBIN")) EXPECT_EQ(fake->count("cuModuleLoadData(ptx)"), 1u);
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), ZodiErrorKind::Unsupported);
    // Nothing after the failing step was attempted except releases, in
    // reverse: the program, the module, the primary context.
    const auto& c = fake->calls;
    // The failing call itself is recorded, so at least n calls exist. Everything after it must be
    // a release or a log read.
    ASSERT_GE(c.size(), n);
    for (std::size_t i = n; i < c.size(); ++i) EXPECT_TRUE(release_call(c[i])) << c[i];
    // A program is destroyed exactly once whenever its creation succeeded. When the create call
    // itself failed, there is nothing to destroy.
    EXPECT_EQ(fake->count("nvrtcCreateProgram") > 0 && !starts(step, "nvrtcCreateProgram"),
              fake->count("nvrtcDestroyProgram") == 1)
        << "a created program is always destroyed";
    // An unload is expected only when the module load came before the failing step.
    EXPECT_EQ(fake->count("cuModuleUnload"), n > loaded ? 1u : 0u);
    EXPECT_EQ(fake->count("cuDevicePrimaryCtxRelease_v2"), n > retained ? 1u : 0u);
    // Giving back the primary context is always the very last call, after the program and module
    // releases.
    if (n > retained) EXPECT_EQ(c.back(), "cuDevicePrimaryCtxRelease_v2");
    // The error text names the step.
    const std::string text = ctx.error().detail();
    if (step == "load libcuda.so.1") {
      EXPECT_EQ(text.rfind("cuda driver error: cannot load", 0), 0u) << text;
    } else if (step == "load libnvrtc") {
      EXPECT_EQ(text.rfind("cuda compile error: cannot load", 0), 0u) << text;
    } else if (starts(step, "nvrtcCreateProgram")) {
      EXPECT_EQ(text, "cuda compile error: NVRTC_ERROR_PROGRAM_CREATION_FAILURE");
    } else if (starts(step, "nvrtcCompileProgram")) {
      EXPECT_EQ(text,
                "cuda compile error: NVRTC_ERROR_COMPILATION, options [--gpu-architecture=sm_86, --fmad=false], "
                "log \"error: expected a ;\"");
    } else if (starts(step, "cuModuleGetFunction(")) {
      // "cuModuleGetFunction(" is 20 characters and the last character is ")". For
      // "cuModuleGetFunction(rg_accum)", 29 characters, `substr(20, 8)` gives "rg_accum".
      const std::string name = step.substr(20, step.size() - 21);
      EXPECT_EQ(text, "cuda kernel load '" + name + "' failed: CUDA_ERROR_NOT_FOUND (\"named symbol not found\")");
    } else {
      // Every other driver step fails with the fake's out-of-memory result, and its text has no
      // step name of its own.
      EXPECT_EQ(text, "cuda driver error: CUDA_ERROR_OUT_OF_MEMORY (\"out of memory\")");
    }
  }
}

TEST(GpuContextOpen, CompilesForTheDeviceAndFallsBackForOlderDrivers) {
  struct Case {
    const char* what;
    int arch;
    std::vector<int> supported;
    CuResult refuse_cubin, refuse_ptx;
    int driver;
    // The `--gpu-architecture` value of each compile, in order, such as a failed binary then a PTX
    // retry.
    std::vector<std::string> compiles;  // architecture option of each compile
    // Either "cubin" or "ptx" for a successful open, or else the exact error detail expected.
    std::string loaded;                 // the image the module holds, or the error text
    // Each entry gives a library version and the architectures it lists, tried when the first
    // NVRTC cannot compile for the device.
    std::vector<RecordingBackend::Compiler> more = {};  // further NVRTC libraries found
  };
  const std::string unsupported_ptx =
      "cuda driver error: CUDA_ERROR_UNSUPPORTED_PTX_VERSION (\"the provided PTX was compiled with an unsupported "
      "toolchain.\")";
  const std::vector<Case> cases = {
      {"own binary", 86, {75, 80, 86, 90}, 0, 0, 13000, {"sm_86"}, "cubin"},
      {"architecture NVRTC does not know: PTX of the next older one", 87, {75, 80, 86, 90}, 0, 0, 13000,
       {"compute_86"}, "ptx"},
      {"library that cannot list its architectures", 86, {}, 0, 0, 13000, {"sm_86"}, "cubin"},
      {"binary refused: PTX for the same architecture", 86, {75, 86}, 222, 0, 12040, {"sm_86", "compute_86"}, "ptx"},
      {"both refused by an older driver", 86, {75, 86}, 222, 222, 12040, {"sm_86", "compute_86"},
       unsupported_ptx + "; the kernels were compiled by NVRTC 13.0 for compute_86 and the driver supports CUDA "
                         "12.4: update the driver, or install an NVRTC library of CUDA 12.4 or older"},
      {"device older than NVRTC supports", 70, {75, 86}, 0, 0, 13000, {},
       "cuda compile error: NVRTC 13.0 cannot compile for the device's architecture sm_70 (the oldest it supports "
       "is sm_75)"},
      // A CUDA 13 NVRTC (sm_75 on) gives way to the next library that knows a Pascal or Volta device.
      {"the next NVRTC knows the device", 61, {75, 86}, 0, 0, 13000, {"sm_61"}, "cubin",
       {{12, 4, {50, 52, 60, 61, 70, 75, 80, 86, 90}}}},
      {"the first NVRTC that knows it", 70, {75, 86}, 0, 0, 13000, {"sm_70"}, "cubin",
       {{12, 9, {75, 80}}, {11, 8, {35, 50, 60, 70, 75}}}},
      {"no NVRTC found knows it", 60, {75, 86}, 0, 0, 13000, {},
       "cuda compile error: NVRTC 13.0 cannot compile for the device's architecture sm_60 (the oldest it supports "
       "is sm_75); neither can the other NVRTC libraries found (12.4)",
       {{12, 4, {75, 80}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto fake = std::make_shared<RecordingBackend>();
    fake->arch = k.arch;
    fake->supported_archs = k.supported;
    fake->refuse_cubin = k.refuse_cubin;
    fake->refuse_ptx = k.refuse_ptx;
    fake->driver_version = k.driver;
    fake->more_compilers = k.more;
    auto ctx = GpuContext::create_with_backend(fake, 0);
    std::vector<std::string> compiles;
    for (const auto& c : fake->calls)
      if (starts(c, "nvrtcCompileProgram(--gpu-architecture="))
        compiles.push_back(c.substr(39, c.find(' ') - 39));
    EXPECT_EQ(compiles, k.compiles);
    if (k.loaded == "cubin" || k.loaded == "ptx") {
      ASSERT_TRUE(ctx) << ctx.error().to_string();
      // The call just before the first kernel lookup is the module load, and its argument names
      // the kind of image loaded.
      EXPECT_EQ(fake->calls[fake->index_of("cuModuleGetFunction") - 1], "cuModuleLoadData(" + k.loaded + ")");
      // `--fmad=false` is the last option of the final compile on every path that succeeds, PTX
      // included.
      EXPECT_EQ(fake->compile_options.back(), "--fmad=false");
    } else {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().detail(), k.loaded);
      // A failed compile still gives back the primary context, exactly once.
      EXPECT_EQ(fake->count("cuDevicePrimaryCtxRelease_v2"), 1u);
    }
  }
}

// pip's wheels put NVRTC below site-packages (nvidia/cuda_nvrtc/lib for
// CUDA 12, nvidia/cu13/lib for CUDA 13): found from the module's folder and
// tried after the loader's own search, name by name.
TEST(GpuContextOpen, NvrtcFromPipWheelFolders) {
  namespace fs = std::filesystem;
  // Builds a site-packages tree like the wheels': a module file plus the two NVRTC folders, each
  // with a placeholder file.
  const fs::path site = fs::path(::testing::TempDir()) / "vorn-wheels" / "site-packages";
  fs::remove_all(site.parent_path());
  fs::create_directories(site / "vorn_py");
  fs::create_directories(site / "nvidia/cuda_nvrtc/lib");
  fs::create_directories(site / "nvidia/cu13/lib");
  std::ofstream(site / "vorn_py/core.so").put('x');
  std::ofstream(site / "nvidia/cuda_nvrtc/lib/libnvrtc.so.12").put('x');
  std::ofstream(site / "nvidia/cu13/lib/libnvrtc.so.13").put('x');
  // The folders are found from the module's own path, the CUDA 13 folder listed before the CUDA 12
  // one.
  const auto dirs = nvrtc_wheel_dirs((site / "vorn_py/core.so").string());
  ASSERT_EQ(dirs, (std::vector<std::string>{(site / "nvidia/cu13/lib").string(),
                                            (site / "nvidia/cuda_nvrtc/lib").string()}));
  // For a 12.4 driver the loader's own "libnvrtc.so.12" comes first, then the wheel's copy of the
  // same name. The .so.13 copy is still tried later.
  const auto paths = nvrtc_library_paths(12040, dirs);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 2),
            (std::vector<std::string>{"libnvrtc.so.12", (site / "nvidia/cuda_nvrtc/lib/libnvrtc.so.12").string()}));
  EXPECT_NE(std::find(paths.begin(), paths.end(), (site / "nvidia/cu13/lib/libnvrtc.so.13").string()), paths.end());
  fs::remove_all(site.parent_path());
}

TEST(GpuContextOpen, NvrtcMatchingTheDriverComesFirst) {
  // Turns the `const char*` list into strings so whole lists compare with `EXPECT_EQ`.
  const auto order = [](int driver) {
    std::vector<std::string> out;
    for (const char* name : nvrtc_library_order(driver)) out.emplace_back(name);
    return out;
  };
  // Driver 12040 (12.4): the matching major version first, then the 11.x names newest first, then
  // 13, then the unversioned name.
  EXPECT_EQ(order(12040), (std::vector<std::string>{"libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so.11.1",
                                                    "libnvrtc.so.11.0", "libnvrtc.so.13", "libnvrtc.so"}));
  EXPECT_EQ(order(13000).front(), "libnvrtc.so.13");
  EXPECT_EQ(order(0).front(), "libnvrtc.so.13");  // driver version unknown: the newest
  // An 11.8 driver starts with the newest 11.x name listed, 11.2.
  EXPECT_EQ(order(11080).front(), "libnvrtc.so.11.2");
}

TEST(GpuContextOpen, InvalidOrdinalIsADriverError) {
  auto fake = std::make_shared<RecordingBackend>();
  // Ordinal 3 fails before any primary context is retained, so no release is owed.
  auto ctx = GpuContext::create_with_backend(fake, 3);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().to_string(),
            "unsupported: cuda driver error: CUDA_ERROR_INVALID_DEVICE (\"invalid device ordinal\")");
  EXPECT_EQ(fake->count("cuDevicePrimaryCtxRetain"), 0u);
}

TEST(GpuContextLifetime, DeviceArrayOutlivesTheContext) {
  auto fake = std::make_shared<RecordingBackend>();
  // Holds the array past the scope that owns the context.
  std::optional<DeviceArray<float>> kept;
  {
    auto ctx = GpuContext::create_with_backend(fake, 0);
    ASSERT_TRUE(ctx);
    const float values[3] = {1.0f, 2.0f, 3.0f};
    auto arr = ctx->upload_f32(values);
    ASSERT_TRUE(arr);
    kept.emplace(std::move(*arr));
    // Cleared so the counts below cover only teardown and the array's release.
    fake->calls.clear();
  }
  // The module went with the context; the primary context stays for the array.
  EXPECT_EQ(fake->count("cuModuleUnload"), 1u);
  EXPECT_EQ(fake->count("cuDevicePrimaryCtxRelease_v2"), 0u);
  kept.reset();
  // The array's free happens first. Its release of the primary context is then the last call.
  EXPECT_EQ(fake->count("cuMemFreeAsync"), 1u);
  EXPECT_EQ(fake->calls.back(), "cuDevicePrimaryCtxRelease_v2");
  // The fake reports no handle still held.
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
    // Set before the array leaves the scope, so its free fails in the destructor, which cannot
    // return the error.
    fake->fail_prefix = "cuMemFreeAsync";
  }
  // Cleared so the next upload's own calls succeed. The failure it returns is the one kept from
  // the free.
  fake->fail_prefix.clear();
  auto next = ctx->upload_f32(values);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(),
            "unsupported: cuda driver error: CUDA_ERROR_OUT_OF_MEMORY (\"out of memory\")");
  // That failure is reported only once: the following upload succeeds.
  EXPECT_TRUE(ctx->upload_f32(values));
}

TEST(GpuContextLifetime, PlainFreeWaitsForTheStreamWithoutMemoryPools) {
  auto fake = std::make_shared<RecordingBackend>();
  // Without memory pools, freeing uses a plain free, preceded by waiting for the stream.
  fake->memory_pools = false;
  auto ctx = GpuContext::create_with_backend(fake, 0);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->memory_pools_supported());
  const float values[2] = {1.0f, 2.0f};
  fake->calls.clear();
  { auto arr = ctx->upload_f32(values); }
  // 8 bytes is the two floats. Each driver step is preceded by a `cuCtxGetCurrent`, and the free
  // comes only after the stream is synchronized.
  const std::vector<std::string> expected = {"cuCtxGetCurrent",      "cuMemAlloc_v2(8)", "cuCtxGetCurrent",
                                             "cuMemcpyHtoD_v2(8)", "cuCtxGetCurrent", "cuStreamSynchronize",
                                             "cuMemFree_v2"};
  EXPECT_EQ(fake->calls, expected);
}
