// The embedded kernel program: its shape, its compilation with NVRTC (the
// PTX entries and their parameter lists against the kernel table that
// launches are checked against), and the emulator's build of the same text.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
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

namespace {

struct Compiled {
  std::string ptx, log;
  std::size_t cubin_bytes = 0;
};

// The program compiled by NVRTC with the context's options for one
// architecture, with the register report of ptxas in the log.
Compiled compile_for(Backend& b, const std::string& arch) {
  Compiled out;
  const std::string& text = kernel_program_text();
  NvrtcProgramHandle prog = nullptr;
  EXPECT_EQ(b.nvrtc_create_program(&prog, text.c_str(), nullptr, 0, nullptr, nullptr), 0);
  std::vector<std::string> options = program_compile_options(arch);
  options.push_back("--ptxas-options=-v");
  std::vector<const char*> raw;
  for (const auto& o : options) raw.push_back(o.c_str());
  const NvrtcResult r = b.nvrtc_compile_program(prog, static_cast<int>(raw.size()), raw.data());
  std::size_t log_size = 0;
  if (b.nvrtc_get_program_log_size(prog, &log_size) == 0 && log_size > 1) {
    std::vector<char> buf(log_size + 1, '\0');
    if (b.nvrtc_get_program_log(prog, buf.data()) == 0) out.log = buf.data();
  }
  EXPECT_EQ(r, 0) << nvrtc_error_name(r) << "\n" << out.log;
  std::size_t size = 0;
  if (b.nvrtc_get_ptx_size(prog, &size) == 0) {
    std::vector<char> ptx_buf(size + 1, '\0');
    if (b.nvrtc_get_ptx(prog, ptx_buf.data()) == 0) out.ptx = ptx_buf.data();
  }
  if (b.nvrtc_get_cubin_size(prog, &size) == 0) out.cubin_bytes = size;
  b.nvrtc_destroy_program(&prog);
  return out;
}

}  // namespace

TEST(KernelProgram, CompilesWithNvrtcForTuringAndHopper) {
  auto backend = driver_backend();
  if (auto st = backend->load_compiler(0); !st) GTEST_SKIP() << "NVRTC not available: " << st.error().to_string();
  for (const char* arch : {"sm_75", "sm_90"}) {
    SCOPED_TRACE(arch);
    const Compiled c = compile_for(*backend, arch);
    EXPECT_GT(c.cubin_bytes, 0u) << "a binary for the device's own architecture";
    const auto entries = ptx_entries(c.ptx);
    EXPECT_EQ(entries.size(), kKernelCount);
    for (std::size_t slot = 0; slot < kKernelCount; ++slot) {
      auto it = entries.find(kernel_name(slot));
      ASSERT_NE(it, entries.end()) << "missing entry " << kernel_name(slot);
      EXPECT_EQ(it->second, kernel_signature(slot)) << kernel_name(slot);
    }
    // Single precision throughout: no double-precision register or instruction.
    EXPECT_EQ(c.ptx.find(".f64"), std::string::npos);
    // No contraction into FMA of the program's own arithmetic: what remains
    // comes from the math library's own code (acosf, atan2f, ...), the same
    // few calls on every architecture.
    std::size_t fma = 0;
    for (std::size_t at = c.ptx.find("fma.rn.f32"); at != std::string::npos; at = c.ptx.find("fma.rn.f32", at + 1))
      ++fma;
    EXPECT_LT(fma, 150u) << "fma.rn.f32 in the PTX";
    // Positions are 16-byte records: a whole record is one vector load.
    std::size_t v4 = 0;
    std::regex v4_re(R"(ld\.global(\.nc)?\.v4\.f32)");
    for (auto it = std::sregex_iterator(c.ptx.begin(), c.ptx.end(), v4_re); it != std::sregex_iterator(); ++it) ++v4;
    EXPECT_GE(v4, 100u) << "ld.global.v4.f32 in the PTX";
    // ptxas: every kernel fits 256-thread blocks without spilling registers.
    std::regex reg_re(R"(Used (\d+) registers)");
    std::size_t reported = 0;
    for (auto it = std::sregex_iterator(c.log.begin(), c.log.end(), reg_re); it != std::sregex_iterator(); ++it) {
      ++reported;
      EXPECT_LE(std::stoi((*it)[1]), 255);
    }
    EXPECT_GE(reported, kKernelCount) << c.log;
    std::regex spill_re(R"((\d+) bytes spill stores)");
    for (auto it = std::sregex_iterator(c.log.begin(), c.log.end(), spill_re); it != std::sregex_iterator(); ++it)
      EXPECT_EQ((*it)[1], "0") << c.log;
  }
}

namespace {

struct EntryUse {
  int registers = -1;
  int stack = -1;
};

// Each entry function's registers and stack frame from the ptxas report of
// one architecture: "Compiling entry function 'name' for 'sm_NN'", then its
// "Function properties" ("N bytes stack frame") and "Used N registers".
std::map<std::string, EntryUse> entry_use(const std::string& log) {
  std::map<std::string, EntryUse> out;
  std::regex entry_re(R"(Compiling entry function '(\w+)')");
  std::regex stack_re(R"((\d+) bytes stack frame)");
  std::regex used_re(R"(Used (\d+) registers)");
  std::string current;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, entry_re)) {
      current = m[1];
    } else if (!current.empty() && std::regex_search(line, m, stack_re)) {
      out[current].stack = std::stoi(m[1]);
    } else if (!current.empty() && std::regex_search(line, m, used_re)) {
      out[current].registers = std::stoi(m[1]);
      current.clear();
    }
  }
  return out;
}

}  // namespace

// The kernels that take the nearest image in a triclinic cell hold no more
// registers than four 256-thread blocks a multiprocessor allow, and no
// stack frame: what the search past the rounded image needs of the cell
// comes with the cell, read where it is used. The ion-pair frame kernels,
// which see every ion and leave the search to their _search kernels, hold
// no more than six blocks allow (40).
TEST(KernelProgram, ImagingKernelsFitFourBlocksWithoutAStackFrame) {
  auto backend = driver_backend();
  if (auto st = backend->load_compiler(0); !st) GTEST_SKIP() << "NVRTC not available: " << st.error().to_string();
  struct Limit {
    const char* name;
    int registers;
  };
  const Limit limits[] = {{"hbond_count", 64},
                          {"hbond_count_angle", 64},
                          {"gist_direct_energy", 64},
                          {"min_dist_points", 64},
                          {"min_dist_a_triclinic", 64},
                          {"min_dist_b_triclinic", 64},
                          {"ion_pair_frame_cat_search", 64},
                          {"ion_pair_frame_ani_search", 64},
                          {"ion_pair_frame_cat", 40},
                          {"ion_pair_frame_ani", 40}};
  for (const char* arch : {"sm_75", "sm_90"}) {
    SCOPED_TRACE(arch);
    const Compiled c = compile_for(*backend, arch);
    const auto use = entry_use(c.log);
    for (const Limit& l : limits) {
      SCOPED_TRACE(l.name);
      auto it = use.find(l.name);
      ASSERT_NE(it, use.end()) << c.log;
      EXPECT_GT(it->second.registers, 0);
      EXPECT_LE(it->second.registers, l.registers);
      EXPECT_EQ(it->second.stack, 0);
    }
  }
}
