#pragma once
// Message digests (SHA-256, MD5) with lower-case hexadecimal text, and the
// "sha256:<hex>" form used wherever content is identified by its digest.
// Files are read in fixed-size blocks, never whole into memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/src/os_error.hpp"
#include "support/src/result.hpp"

namespace vorn_support::digest {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// Lower-case hexadecimal of bytes.
std::string to_hex(const uint8_t* data, size_t n);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& d) { return to_hex(d.data(), N); }

Sha256Digest sha256(const void* data, size_t n);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by the 64 hex digits.
std::string sha256_tagged(std::string_view bytes);

// Incremental SHA-256 for data produced piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher then starts afresh.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Digest of a file's contents, read in 64 KiB blocks. Fails with the errno of
// the open or read that failed.
Result<Sha256Digest, os::OsError> sha256_file(const std::string& path);
Result<std::string, os::OsError> sha256_file_hex(const std::string& path);
Result<std::string, os::OsError> sha256_file_tagged(const std::string& path);

Md5Digest md5(const void* data, size_t n);
inline Md5Digest md5(std::string_view bytes) { return md5(bytes.data(), bytes.size()); }
std::string md5_hex(std::string_view bytes);

}  // namespace vorn_support::digest
