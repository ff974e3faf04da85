// Opening a device: driver start, primary context, compile, module load and
// kernel lookup, with everything taken released in reverse on a failure.
#include <string>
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

// Compiles the program text with NVRTC, no name, no headers, no options.
ZResult<std::string> compile_program(Backend& b, const std::string& text) {
  if (auto st = b.load_compiler(); !st) return zodi_core::Err(compile_error(st.error().detail()));
  NvrtcProgramHandle prog = nullptr;
  NvrtcResult r = b.nvrtc_create_program(&prog, text.c_str(), nullptr, 0, nullptr, nullptr);
  if (r != 0) return zodi_core::Err(compile_error(nvrtc_error_name(r)));

  std::string ptx;
  std::optional<ZodiError> failure;
  r = b.nvrtc_compile_program(prog, 0, nullptr);
  if (r != 0) {
    std::string log;
    std::size_t log_size = 0;
    if (b.nvrtc_get_program_log_size(prog, &log_size) == 0 && log_size > 0) {
      std::vector<char> buf(log_size + 1, '\0');
      if (b.nvrtc_get_program_log(prog, buf.data()) == 0) log.assign(buf.data());
    }
    failure = compile_error(std::string(nvrtc_error_name(r)) + ", options [], log " + quoted(log));
  } else {
    std::size_t size = 0;
    r = b.nvrtc_get_ptx_size(prog, &size);
    if (r == 0) {
      std::vector<char> buf(size + 1, '\0');
      r = b.nvrtc_get_ptx(prog, buf.data());
      if (r == 0) ptx.assign(buf.data());
    }
    if (r != 0) failure = compile_error(nvrtc_error_name(r));
  }
  (void)b.nvrtc_destroy_program(&prog);
  if (failure) return zodi_core::Err(std::move(*failure));
  return ptx;
}

}  // namespace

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
  int device = 0;
  r = b.device_get(&device, static_cast<int>(ordinal));
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  CuContextHandle ctx = nullptr;
  r = b.primary_ctx_retain(&ctx, device);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  // From here the retained context is given back when `dev` goes.
  auto dev = std::make_shared<DeviceCtx>(backend, device, ctx);
  int pools = 0;
  r = b.device_get_attribute(&pools, kAttrMemoryPoolsSupported, device);
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  dev->memory_pools = pools > 0;
  VORN_TRY(dev->make_current());

  // 2. The stream: the context's default stream.
  auto stream = std::make_shared<Stream>(Stream{dev, nullptr});

  // 3. Compile.
  std::string ptx = VORN_TRY(compile_program(b, kernel_program_text()));

  // 4. Load the module.
  VORN_TRY(dev->make_current());
  CuModuleHandle mod_handle = nullptr;
  r = b.module_load_data(&mod_handle, ptx.c_str());
  if (r != kCudaSuccess) return zodi_core::Err(driver_error(b, r));
  auto module = std::make_shared<Module>(dev, mod_handle);
  dev.reset();

  // 5. Kernels. On a failure the module, then the stream, then the context
  // go as the locals unwind (module declared after stream).
  auto kernels = Kernels::load(module);
  if (!kernels) {
    module.reset();
    stream.reset();
    return zodi_core::Err(std::move(kernels).error());
  }

  // 6. The shared inner record.
  return GpuContext(std::make_shared<GpuContextInner>(std::move(stream), std::move(module), std::move(*kernels)));
}

}  // namespace zodi_gpu::cuda
