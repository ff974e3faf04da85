#include "support/src/file_read.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace files = vorn_support::files;

// Inputs read whole: a regular file gives its bytes; a device or a FIFO,
// which would be read forever, is refused without a byte read; a folder and a
// missing file keep the system's error.
TEST(ReadRegularFile, OnlyRegularFilesAreReadWhole) {
  const fs::path dir = fs::path(testing::TempDir()) / ("file_read_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "text.json") << "{\"a\": 1}\n";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.pdb");

  const auto text = files::read_regular_file((dir / "text.json").string());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"a\": 1}\n");
  EXPECT_FALSE(files::is_special_file((dir / "text.json").string()));

  for (const std::string special : {std::string("/dev/zero"), (dir / "fifo").string(), (dir / "zero.pdb").string()}) {
    SCOPED_TRACE(special);
    const auto r = files::read_regular_file(special);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "'" + special + "' is not a regular file");
    EXPECT_TRUE(files::is_special_file(special));
  }
  const auto folder = files::read_regular_file((dir / "folder").string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().os_code, EISDIR);
  EXPECT_TRUE(folder.error().opened);
  EXPECT_FALSE(files::is_special_file((dir / "folder").string()));
  const auto missing = files::read_regular_file((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(files::is_special_file((dir / "missing").string()));
  fs::remove_all(dir);
}
