/*
 * Checks the string-based path helpers in vorn_support::path against a table. Each row gives an
 * input path with its expected file name, extension, stem and parent, plus the results of
 * with_extension and with_file_name. Only '/' separates components. Trailing slashes and a final
 * "." component are skipped when finding the name, while ".", ".." and a bare root have no name at
 * all.
 */
#include "support/src/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vp = vorn_support::path;

namespace {
// Marks an absent result, which is kept distinct from an empty string: "a" has parent "" but "/"
// has no parent.
const std::optional<std::string_view> N_;
}

// Expected values printed by Rust's std::path (Path / PathBuf), whose
// semantics these functions follow.
TEST(Path, ComponentsAndReplacement) {
  struct Case {
    const char* p;
    std::optional<std::string_view> name, ext, stem, parent;
    const char* with_gro;
    const char* with_none;
    const char* with_x;
  };
  // A leading dot does not start an extension (.hidden), a trailing dot gives an empty one
  // (name.), and only the last dot splits (a.tar.gz). When the path has no name, with_file_name
  // has nothing to replace and appends instead, so ".." becomes "../x".
  const Case cases[] = {
      {"", N_, N_, N_, N_, "", "", "x"},
      {"/", N_, N_, N_, N_, "/", "/", "/x"},
      {"a", "a", N_, "a", "", "a.gro", "a", "x"},
      {"a.txt", "a.txt", "txt", "a", "", "a.gro", "a", "x"},
      {"dir/a.txt/", "a.txt", "txt", "a", "dir", "dir/a.gro", "dir/a", "dir/x"},
      {"name.", "name.", "", "name", "", "name.gro", "name", "x"},
      {".hidden", ".hidden", N_, ".hidden", "", ".hidden.gro", ".hidden", "x"},
      {"a.tar.gz", "a.tar.gz", "gz", "a.tar", "", "a.tar.gro", "a.tar", "x"},
      {"..", N_, N_, N_, "", "..", "..", "../x"},
      {".", N_, N_, N_, "", ".", ".", "./x"},
      {"./", N_, N_, N_, "", "./", "./", "./x"},
      {"/a", "a", N_, "a", "/", "/a.gro", "/a", "/x"},
      {"a/./b", "b", N_, "b", "a", "a/./b.gro", "a/./b", "a/x"},
      {"a/b/.", "b", N_, "b", "a", "a/b.gro", "a/b", "a/x"},
      {"./a", "a", N_, "a", ".", "./a.gro", "./a", "./x"},
      {"//a", "a", N_, "a", "/", "//a.gro", "//a", "/x"},
      {"a//b//", "b", N_, "b", "a", "a//b.gro", "a//b", "a/x"},
      {"a/..", N_, N_, N_, "a", "a/..", "a/..", "a/../x"},
      {"dir/.hidden.gz", ".hidden.gz", "gz", ".hidden", "dir", "dir/.hidden.gro", "dir/.hidden", "dir/x"},
      {"/x/y.z/w", "w", N_, "w", "/x/y.z", "/x/y.z/w.gro", "/x/y.z/w", "/x/y.z/x"},
      {"a/b.c/", "b.c", "c", "b", "a", "a/b.gro", "a/b", "a/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::file_name(c.p), c.name) << c.p;
    EXPECT_EQ(vp::extension(c.p), c.ext) << c.p;
    EXPECT_EQ(vp::file_stem(c.p), c.stem) << c.p;
    EXPECT_EQ(vp::parent(c.p), c.parent) << c.p;
    EXPECT_EQ(vp::with_extension(c.p, "gro"), c.with_gro) << c.p;
    EXPECT_EQ(vp::with_extension(c.p, ""), c.with_none) << c.p;
    EXPECT_EQ(vp::with_file_name(c.p, "x"), c.with_x) << c.p;
  }
}

// "..x" is a name rather than the parent component, so splitting at its last dot leaves the stem
// "." and the extension "x".
TEST(Path, DotDotPrefixedName) {
  EXPECT_EQ(vp::file_name("..x"), "..x");
  EXPECT_EQ(vp::extension("..x"), "x");
  EXPECT_EQ(vp::file_stem("..x"), ".");
  EXPECT_EQ(vp::parent("..x"), "");
}

TEST(Path, Join) {
  // A separator is added only when missing, an empty base yields the second part unchanged, and an
  // absolute second part replaces the base.
  EXPECT_EQ(vp::join("a", "b"), "a/b");
  EXPECT_EQ(vp::join("a/", "b"), "a/b");
  EXPECT_EQ(vp::join("", "b"), "b");
  EXPECT_EQ(vp::join("a", "/b"), "/b");
}
