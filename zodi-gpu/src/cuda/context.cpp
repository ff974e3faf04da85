// Opening a device: driver start, primary context, compile for the device,
// module load and kernel lookup, with everything taken released in reverse
// on a failure.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zodi-gpu/src/cuda/device.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"

namespace zodi_gpu::cuda {

namespace {

// Quotes a text for an error message: backslash and double quote escaped,
// control characters other than newline and tab shown as \xNN.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 && c != '\n' && c != '\t') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

ZodiError compile_error(std::string detail) { return ZodiError::Unsupported("cuda compile error: " + detail); }

std::string version_text(int cuda_version) {
  return std::to_string(cuda_version / 1000) + "." + std::to_string(cuda_version % 1000 / 10);
}

// What NVRTC is asked to make: a binary for the device's own architecture
// (sm_XY), or PTX for the newest older architecture NVRTC knows
// (compute_XY), which the driver then compiles for the device.
struct CompileTarget {
  int arch = 0;
  bool binary = true;
  std::string name() const { return (binary ? "sm_" : "compute_") + std::to_string(arch); }
};

ZResult<CompileTarget> choose_target(int device_arch, const std::vector<int>& supported, int nvrtc_major,
                                     int nvrtc_minor) {
  if (supported.empty()) return CompileTarget{device_arch, true};  // the library cannot say: try the device's own
  int best = 0;
  for (int a : supported) {
    if (a == device_arch) return CompileTarget{device_arch, true};
    if (a < device_arch && a > best) best = a;
  }
  if (best != 0) return CompileTarget{best, false};
  return zodi_core::Err(compile_error("NVRTC " + std::to_string(nvrtc_major) + "." + std::to_string(nvrtc_minor) +
                                      " cannot compile for the device's architecture sm_" +
                                      std::to_string(device_arch) + " (the oldest it supports is sm_" +
                                      std::to_string(supported.front()) + ")"));
}

struct ProgramImage {
  std::string bytes;  // a CUBIN, or NUL-terminated PTX text
  bool cubin = false;
};

// Compiles the program text with NVRTC for `target` (no name, no headers)
// and returns its CUBIN or, for a virtual architecture or a library that
// makes none, its PTX. Contractions into FMA are off, as on the host, so
// that comparisons at bin and class boundaries fall as on the CPU.
ZResult<ProgramImage> compile_program(Backend& b, const std::string& text, const CompileTarget& target) {
  NvrtcProgramHandle prog = nullptr;
  NvrtcResult r = b.nvrtc_create_program(&prog, text.c_str(), nullptr, 0, nullptr, nullptr);
  if (r != 0) return zodi_core::Err(compile_error(nvrtc_error_name(r)));

  const std::vector<std::string> option_texts = program_compile_options(target.name());
  std::vector<const char*> options;
  for (const auto& o : option_texts) options.push_back(o.c_str());
  const int n_options = static_cast<int>(options.size());
  ProgramImage image;
  std::optional<ZodiError> failure;
  r = b.nvrtc_compile_program(prog, n_options, options.data());
  if (r != 0) {
    std::string log;
    std::size_t log_size = 0;
    if (b.nvrtc_get_program_log_size(prog, &log_size) == 0 && log_size > 0) {
      std::vector<char> buf(log_size + 1, '\0');
      if (b.nvrtc_get_program_log(prog, buf.data()) == 0) log.assign(buf.data());
    }
    std::string listed;
    for (const char* o : options) listed += (listed.empty() ? "" : ", ") + std::string(o);
    failure = compile_error(std::string(nvrtc_error_name(r)) + ", options [" + listed + "], log " + quoted(log));
  } else {
    std::size_t size = 0;
    if (target.binary && b.nvrtc_get_cubin_size(prog, &size) == 0 && size > 0) {
      std::vector<char> buf(size, '\0');
      if (b.nvrtc_get_cubin(prog, buf.data()) == 0) {
        image.bytes.assign(buf.data(), size);
        image.cubin = true;
      }
    }
    if (!image.cubin) {
      r = b.nvrtc_get_ptx_size(prog, &size);
      if (r == 0) {
        std::vector<char> buf(size + 1, '\0');
        r = b.nvrtc_get_ptx(prog, buf.data());
        if (r == 0) image.bytes.assign(buf.data());
      }
      if (r != 0) failure = compile_error(nvrtc_error_name(r));
    }
  }
  (void)b.nvrtc_destroy_program(&prog);
  if (failure) return zodi_core::Err(std::move(*failure));
  return image;
}

// Driver codes of a module the driver cannot use as given (a binary or PTX
// made by a compiler newer than the driver, or for another device).
bool image_refused(CuResult r) {
  return r == 200 /* INVALID_IMAGE */ || r == 209 /* NO_BINARY_FOR_GPU */ || r == 218 /* INVALID_PTX */ ||
         r == 221 /* JIT_COMPILER_NOT_FOUND */ || r == 222 /* UNSUPPORTED_PTX_VERSION */;
}

// Compiles and loads the program for the device: its own architecture's
// binary first; when the driver refuses that, PTX for the same
// architecture, which the driver compiles itself. A refusal of both names
// the versions and the way out.
ZResult<CuModuleHandle> build_module(Backend& b, DeviceCtx& dev) {
  const DeviceLimits& lim = dev.limits;
  if (auto st = b.load_compiler(lim.driver_version); !st)
    return zodi_core::Err(compile_error(st.error().detail()));
  // A library too new for the device (CUDA 13 dropped sm_50 to sm_72) gives
  // way to the next candidate, which may be an older CUDA's.
  int nv_major = 0, nv_minor = 0;
  CompileTarget target;
  std::optional<ZodiError> first_refusal;
  std::string others;
  for (;;) {
    if (b.nvrtc_version(&nv_major, &nv_minor) != 0) nv_major = nv_minor = 0;
    auto chosen = choose_target(lim.arch, b.nvrtc_supported_archs(), nv_major, nv_minor);
    if (chosen) {
      target = *chosen;
      break;
    }
    if (!first_refusal) {
      first_refusal = std::move(chosen).error();
    } else {
      others += (others.empty() ? "" : ", ") + std::to_string(nv_major) + "." + std::to_string(nv_minor);
    }
    if (!b.next_compiler()) {
      if (others.empty()) return zodi_core::Err(std::move(*first_refusal));
      return zodi_core::Err(ZodiError::Unsupported(first_refusal->detail() +
                                                   "; neither can the other NVRTC libraries found (" + others + ")"));
    }
  }
  ProgramImage image = VORN_TRY(compile_program(b, kernel_program_text(), target));
  VORN_TRY(dev.make_current());
  CuModuleHandle module = nullptr;
  CuResult r = b.module_load_data(&module, image.bytes.data());
  if (r != kCudaSuccess && image.cubin && image_refused(r)) {
    target.binary = false;
    image = VORN_TRY(compile_program(b, kernel_program_text(), target));
    VORN_TRY(dev.make_current());
    r = b.module_load_data(&module, image.bytes.data());
  }
  if (r == kCudaSuccess) return module;
  std::string text = "cuda driver error: " + describe_driver_error(b, r);
  if (image_refused(r)) {
    const int nvrtc_version = 1000 * nv_major + 10 * nv_minor;
    text += "; the kernels were compiled by NVRTC " + std::to_string(nv_major) + "." + std::to_string(nv_minor) +
            " for " + target.name() + " and the driver supports CUDA " + version_text(lim.driver_version);
    if (lim.driver_version != 0 && nvrtc_version > lim.driver_version)
      text += ": update the driver, or install an NVRTC library of CUDA " + version_text(lim.driver_version) +
              " or older";
  }
  return zodi_core::Err(ZodiError::Unsupported(std::move(text)));
}

}  // namespace

std::vector<std::string> program_compile_options(const std::string& architecture) {
  return {"--gpu-architecture=" + architecture, "--fmad=false"};
}

std::string describe_driver_error(Backend& backend, CuResult code) {
  return std::string(cuda_error_name(code)) + " (" + quoted(backend.error_string(code)) + ")";
}

ZodiError driver_error(Backend& backend, CuResult code) {
  return ZodiError::Unsupported("cuda driver error: " + describe_driver_error(backend, code));
}

DeviceCtx::~DeviceCtx() { (void)backend->primary_ctx_release(device); }

CuResult DeviceCtx::make_current_raw() {
  CuContextHandle current = nullptr;
  CuResult r = backend->ctx_get_current(&current);
  if (r != kCudaSuccess) return r;
  if (current != ctx) return backend->ctx_set_current(ctx);
  return kCudaSuccess;
}

ZStatus DeviceCtx::make_current() {
  if (pending_release_error) {
    CuResult code = *pending_release_error;
    pending_release_error.reset();
    return zodi_core::Err(driver_error(*backend, code));
  }
  CuResult r = make_current_raw();
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(*backend, r));
  return {};
}

Module::~Module() {
  CuResult r = device->make_current_raw();
  if (r == kCudaSuccess) r = device->backend->module_unload(handle);
  if (r != kCudaSuccess) device->remember_release_failure(r);
}

ZResult<Kernels> Kernels::load(const std::shared_ptr<Module>& module) {
  Kernels k;
  Backend& b = *module->device->backend;
  for (std::size_t slot = 0; slot < kKernelCount; ++slot) {
    CuFunctionHandle fn = nullptr;
    CuResult r = b.module_get_function(&fn, module->handle, kernel_name(slot));
    if (r != kCudaSuccess) {
      ZodiError e = ZodiError::Unsupported(std::string("cuda kernel load '") + kernel_name(slot) +
                                           "' failed: " + describe_driver_error(b, r));
      for (std::size_t back = slot; back-- > 0;) k.slots_[back].reset();
      return zodi_core::Err(std::move(e));
    }
    k.slots_[slot] = std::make_shared<const KernelFn>(KernelFn{fn, module});
  }
  return k;
}

GpuContext::~GpuContext() = default;

bool GpuContext::memory_pools_supported() const { return inner_->device().memory_pools; }

ZResult<GpuContext> GpuContext::create(std::size_t ordinal) { return create_with_backend(driver_backend(), ordinal); }

ZResult<GpuContext> GpuContext::create_with_backend(std::shared_ptr<Backend> backend, std::size_t ordinal) {
  Backend& b = *backend;
  // 1. Open the device.
  if (auto st = b.load_driver(); !st)
    return zodi_core::Err(ZodiError::Unsupported("cuda driver error: " + st.error().detail()));
  CuResult r = b.init(0);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  int driver_version = 0;
  r = b.driver_get_version(&driver_version);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  int device = 0;
  r = b.device_get(&device, static_cast<int>(ordinal));
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  CuContextHandle ctx = nullptr;
  r = b.primary_ctx_retain(&ctx, device);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  // From here the retained context is given back when `dev` goes.
  auto dev = std::make_shared<DeviceCtx>(backend, device, ctx);
  // Device properties: memory pools, launch limits, architecture.
  int pools = 0, cc_major = 0, cc_minor = 0, grid_x = 0, grid_y = 0, grid_z = 0, shared = 0;
  const std::pair<int, int*> attributes[] = {
      {kAttrMemoryPoolsSupported, &pools},  {kAttrComputeCapabilityMajor, &cc_major},
      {kAttrComputeCapabilityMinor, &cc_minor}, {kAttrMaxGridDimX, &grid_x},
      {kAttrMaxGridDimY, &grid_y},          {kAttrMaxGridDimZ, &grid_z},
      {kAttrMaxSharedPerBlock, &shared},
  };
  for (const auto& [attribute, value] : attributes) {
    r = b.device_get_attribute(value, attribute, device);
    if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  }
  dev->memory_pools = pools > 0;
  DeviceLimits& lim = dev->limits;
  lim.arch = 10 * cc_major + cc_minor;
  lim.driver_version = driver_version;
  if (grid_x > 0) lim.grid_x = static_cast<unsigned>(grid_x);
  if (grid_y > 0) lim.grid_y = static_cast<unsigned>(grid_y);
  if (grid_z > 0) lim.grid_z = static_cast<unsigned>(grid_z);
  if (shared > 0) lim.shared_per_block = static_cast<unsigned>(shared);
  VORN_TRY(dev->make_current());

  // 2. The stream: the context's default stream.
  auto stream = std::make_shared<Stream>(Stream{dev, nullptr});

  // 3. Compile for the device and load the module.
  CuModuleHandle mod_handle = VORN_TRY(build_module(b, *dev));
  auto module = std::make_shared<Module>(dev, mod_handle);
  dev.reset();

  // 4. Kernels. On a failure the module, then the stream, then the context
  // go as the locals unwind (module declared after stream).
  auto kernels = Kernels::load(module);
  if (!kernels) {
    module.reset();
    stream.reset();
    return zodi_core::Err(std::move(kernels).error());
  }

  // 5. The shared inner record.
  return GpuContext(std::make_shared<GpuContextInner>(std::move(stream), std::move(module), std::move(*kernels)));
}

}  // namespace zodi_gpu::cuda
