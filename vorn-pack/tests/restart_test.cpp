// Restart files: exact line layout, tolerant reading, errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn-pack/src/restart.hpp"

using namespace vorn_pack;
using namespace vorn_pack::restart;

namespace {

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "vorn_restart_" + std::to_string(::getpid()) + "_" + name;
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string read_err(const std::string& path) {
  auto r = read_restart(path);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), PackErrorKind::InvalidConfig);
  return r.error().to_string();
}

}  // namespace

TEST(RestartFile, LineLayoutAndRoundTrip) {
  std::string line;
  append_restart_line(line, RestartEntry{{1.0f, -0.5f, 0.1f}, {12.25f, 0.0f, 0.0f}});
  EXPECT_EQ(line,
            "   1.0000000000000000e0  -5.0000000000000000e-1   1.0000000149011612e-1"
            "    1.2250000000000000e1    0.0000000000000000e0    0.0000000000000000e0\n");
  // Every field is 23 characters wide, one blank between fields.
  EXPECT_EQ(line.size(), 6u * 23u + 5u + 1u);

  const std::vector<RestartEntry> entries = {
      {{1.0f, -0.5f, 0.1f}, {12.25f, 0.0f, 0.0f}},
      {{-123456.78f, 3.0e-30f, 7.0e25f}, {6.2831855f, -3.1415927f, 1e-7f}},
  };
  const std::string path = temp_path("round");
  ASSERT_TRUE(write_restart(path, entries).ok());
  auto back = read_restart(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), entries);

  ASSERT_TRUE(write_restart(path, {}).ok());  // truncates
  EXPECT_EQ(slurp(path), "");
  auto empty = read_restart(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  ::unlink(path.c_str());
}

TEST(RestartFile, TolerantReading) {
  const std::string path = temp_path("loose");
  put(path, "# header\r\n\n   ; note\r\n1 2 3 4 5 6 7\r\n\n  -1e0\t2.5 +3 .5 0 1\n");
  auto r = read_restart(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0], (RestartEntry{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(r.value()[1], (RestartEntry{{-1, 2.5f, 3}, {0.5f, 0, 1}}));
  ::unlink(path.c_str());
}

TEST(RestartFile, Errors) {
  const std::string path = temp_path("bad");
  put(path, "1 2 3 4 5 6\n# c\n\n1 2 3 4 5\n");
  EXPECT_EQ(read_err(path), "invalid config: restart file " + path + " line 4 must have 6 values");
  put(path, "1 2 3 4 5 6\n; c\n1 2 x\n");
  EXPECT_EQ(read_err(path), "invalid config: invalid number in restart file " + path + " on line 3");
  put(path, "1 2 3 4 5 6\n1 2 3 \xff 5 6\n");
  EXPECT_EQ(read_err(path).rfind("invalid config: failed to read restart file " + path + ": ", 0), 0u);
  ::unlink(path.c_str());

  const std::string missing = temp_path("missing/none.restart");
  EXPECT_EQ(read_err(missing).rfind("invalid config: failed to open restart file " + missing + ": No such file", 0), 0u);
  EXPECT_EQ(read_err(testing::TempDir()).rfind("invalid config: failed to read restart file ", 0), 0u);
  auto w = write_restart(missing, {RestartEntry{}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string().rfind("invalid config: failed to write restart file " + missing + ": No such file", 0),
            0u);
}

TEST(RestartFile, ReadsPackmolOutput) {
  // Written by Packmol (restart_to) for the mixture input of the input tests.
  auto r = read_restart(VORN_SOURCE_DIR "/vorn-pack/tests/data/packmol_all.restart");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r.value().size(), 25u);
  EXPECT_EQ(r.value()[0].center[0], 2.7771808632049177f);
  EXPECT_EQ(r.value()[0].euler[0], 4.9747024637405994f);
  EXPECT_EQ(r.value()[24].euler[2], 3.9663670145679397e-02f);
}
