// The embedded kernel program: its shape, its compilation with NVRTC (the
// PTX entries and their parameter lists against the kernel table that
// launches are checked against), and the emulator's build of the same text.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/backend.hpp"
#include "zodi-gpu/src/cuda/device.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

using namespace zodi_gpu::cuda;

namespace {

// PTX entry name -> parameter letters ('p' .u64, 'i' .u32/.s32, 'f' .f32,
// 'v' a 16-byte aggregate).
std::map<std::string, std::string> ptx_entries(const std::string& ptx) {
  std::map<std::string, std::string> out;
  std::regex entry_re(R"(\.entry\s+(\w+)\s*\(([^)]*)\))");
  std::regex param_re(R"(\.param\s+(\.align\s+\d+\s+)?\.(\w+)\s+\w+(\[(\d+)\])?)");
  for (auto it = std::sregex_iterator(ptx.begin(), ptx.end(), entry_re); it != std::sregex_iterator(); ++it) {
    const std::string params = (*it)[2];
    std::string sig;
    for (auto p = std::sregex_iterator(params.begin(), params.end(), param_re); p != std::sregex_iterator(); ++p) {
      const std::string type = (*p)[2];
      if ((*p)[3].matched) sig += (*p)[4] == "16" ? 'v' : '?';
      else if (type == "u64") sig += 'p';
      else if (type == "u32" || type == "s32") sig += 'i';
      else if (type == "f32") sig += 'f';
      else sig += '?';
    }
    out[(*it)[1]] = sig;
  }
  return out;
}

}  // namespace

TEST(KernelProgram, TextKeepsToTheStrictSubset) {
  const std::string& text = kernel_program_text();
  EXPECT_EQ(text.find('#'), std::string::npos) << "no preprocessor lines";
  EXPECT_EQ(text.find("double"), std::string::npos);
  EXPECT_EQ(text.find("template"), std::string::npos);
  // Every floating-point literal carries the f suffix.
  std::regex unsuffixed(R"((^|[^\w.])(\d+\.\d*|\.\d+)(e[-+]?\d+)?(?![\w.]))");
  std::smatch m;
  EXPECT_FALSE(std::regex_search(text, m, unsuffixed)) << "literal without f: " << m.str();
  // Two extern "C" blocks.
  std::size_t blocks = 0;
  for (std::size_t at = text.find("extern \"C\""); at != std::string::npos; at = text.find("extern \"C\"", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
}

TEST(KernelProgram, EmulatorKernelsMatchTheTable) {
  const auto& emu = zodi_gpu::testing::emulated_kernels();
  ASSERT_EQ(emu.size(), kKernelCount);
  for (std::size_t slot = 0; slot < kKernelCount; ++slot) {
    EXPECT_STREQ(emu[slot].name, kernel_name(slot));
    EXPECT_EQ(emu[slot].signature, kernel_signature(slot)) << kernel_name(slot);
  }
}

TEST(KernelProgram, CompilesWithNvrtcToTheTablesEntries) {
  auto backend = driver_backend();
  if (auto st = backend->load_compiler(); !st) GTEST_SKIP() << "NVRTC not available: " << st.error().to_string();
  Backend& b = *backend;
  const std::string& text = kernel_program_text();
  NvrtcProgramHandle prog = nullptr;
  ASSERT_EQ(b.nvrtc_create_program(&prog, text.c_str(), nullptr, 0, nullptr, nullptr), 0);
  NvrtcResult r = b.nvrtc_compile_program(prog, 0, nullptr);
  std::size_t log_size = 0;
  std::string log;
  if (b.nvrtc_get_program_log_size(prog, &log_size) == 0 && log_size > 1) {
    std::vector<char> buf(log_size + 1, '\0');
    if (b.nvrtc_get_program_log(prog, buf.data()) == 0) log = buf.data();
  }
  ASSERT_EQ(r, 0) << nvrtc_error_name(r) << "\n" << log;
  std::size_t size = 0;
  ASSERT_EQ(b.nvrtc_get_ptx_size(prog, &size), 0);
  std::vector<char> ptx_buf(size + 1, '\0');
  ASSERT_EQ(b.nvrtc_get_ptx(prog, ptx_buf.data()), 0);
  b.nvrtc_destroy_program(&prog);
  const std::string ptx(ptx_buf.data());

  const auto entries = ptx_entries(ptx);
  EXPECT_EQ(entries.size(), kKernelCount);
  for (std::size_t slot = 0; slot < kKernelCount; ++slot) {
    auto it = entries.find(kernel_name(slot));
    ASSERT_NE(it, entries.end()) << "missing entry " << kernel_name(slot);
    EXPECT_EQ(it->second, kernel_signature(slot)) << kernel_name(slot);
  }
  // Single precision throughout: no double-precision register or instruction.
  EXPECT_EQ(ptx.find(".f64"), std::string::npos);
}
