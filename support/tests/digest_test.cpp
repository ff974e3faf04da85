/*
 * Checks the digest helpers against fixed expected values. It covers one-shot hex and tagged forms
 * for SHA-256 and MD5, an incremental Sha256 fed in pieces, and a file larger than the read
 * buffer. It also checks the error text for a missing path and for a directory.
 */
#include "support/src/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace dg = vorn_support::digest;

// Expected digests from coreutils sha256sum / md5sum and Python's hashlib.
TEST(Digest, Bytes) {
  EXPECT_EQ(dg::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dg::sha256_tagged("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(dg::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(dg::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");

  dg::Sha256 h;
  h.update("a");
  // An empty update must leave the state unchanged, so "a" then "bc" must hash like "abc".
  h.update("");
  h.update("bc");
  EXPECT_EQ(dg::to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second finish with no updates gives the empty-input digest, which shows that finish resets
  // the state.
  EXPECT_EQ(dg::to_hex(h.finish()), dg::sha256_hex(""));  // starts afresh
}

TEST(Digest, FileStreamedAcrossBlocks) {
  // 153600 bytes: more than two read blocks.
  std::string data;
  // 600 × 256 = 153600 bytes covering every byte value, NUL included, so the file must be written
  // and read as binary.
  for (int k = 0; k < 600; ++k)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  // The process id keeps the scratch files of concurrent test runs apart.
  const auto path = std::filesystem::temp_directory_path() / ("vorn_digest_" + std::to_string(::getpid()));
  { std::ofstream(path, std::ios::binary) << data; }
  const char* want = "41dae6b28c30ab57faaf5c4707cb4bcda0dcff3057a394447eaad9a67d06ad82";
  auto r = dg::sha256_file_tagged(path.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("sha256:") + want);
  // Hashing the same bytes in memory must match the result from the file.
  EXPECT_EQ(dg::sha256_hex(data), want);
  std::filesystem::remove(path);

  auto missing = dg::sha256_file_hex("/nonexistent/dir/file");
  ASSERT_FALSE(missing.ok());
  // The error text pairs the system message with its error number.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto dir = dg::sha256_file_hex(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "Is a directory (os error 21)");
}
