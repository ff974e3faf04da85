/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface and renders them as lower-case
 * hex or the "sha256:" tagged form. The one-shot digests share a template that copies OpenSSL's
 * output only when its length matches the fixed array size. The incremental Sha256 class keeps an
 * EVP context behind Impl and re-initialises it after each finish. sha256_file feeds that class 64
 * KiB blocks, and the hex and tagged file variants build on its result, passing any OsError
 * through unchanged.
 */
#include "support/src/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace vorn_support::digest {

// Each byte becomes two characters, high nibble first: 0xA5 gives "a5". An empty input gives "".
std::string to_hex(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[data[i] >> 4];
    s[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return s;
}

namespace {

// N must equal the algorithm's digest length (32 for SHA-256, 16 for MD5); otherwise the length
// check fails and `out` stays zero-initialised.
template <size_t N>
std::array<uint8_t, N> one_shot(const EVP_MD* md, const void* data, size_t n) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  unsigned char buf[EVP_MAX_MD_SIZE];
  // EVP_Digest fails only on allocation failure inside OpenSSL; the zero
  // digest left in `out` then is never a valid digest of anything we wrote.
  if (EVP_Digest(data, n, buf, &len, md, nullptr) == 1 && len == N)
    for (size_t i = 0; i < N; ++i) out[i] = buf[i];
  return out;
}

}  // namespace

Sha256Digest sha256(const void* data, size_t n) { return one_shot<32>(EVP_sha256(), data, n); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }
std::string sha256_tagged(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

Md5Digest md5(const void* data, size_t n) { return one_shot<16>(EVP_md5(), data, n); }
std::string md5_hex(std::string_view bytes) { return to_hex(md5(bytes)); }

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // If EVP_MD_CTX_new fails, ctx stays null; update and finish both test for that before touching
  // it.
  Impl() : ctx(EVP_MD_CTX_new()) { if (ctx) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t n) {
  // Empty updates are skipped, so a null `data` with n == 0 never reaches OpenSSL.
  if (impl_ && impl_->ctx && n > 0) EVP_DigestUpdate(impl_->ctx, data, n);
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (!impl_ || !impl_->ctx) return out;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, buf, &len) == 1 && len == 32)
    for (size_t i = 0; i < 32; ++i) out[i] = buf[i];
  // Re-initialising the context lets the same object start a new digest, as finish promises.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

Result<Sha256Digest, os::OsError> sha256_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Err(os::OsError::last());
  Sha256 h;
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const size_t got = std::fread(buf.data(), 1, buf.size(), f);
    if (got > 0) h.update(buf.data(), got);
    // A short read means either end of file or an error; ferror tells them apart, and only the
    // error case aborts.
    if (got < buf.size()) {
      if (std::ferror(f)) {
        // fread need not set errno, so EIO stands in when it is 0.
        const int code = errno != 0 ? errno : EIO;
        std::fclose(f);
        return Err(os::OsError{code});
      }
      break;
    }
  }
  std::fclose(f);
  return h.finish();
}

Result<std::string, os::OsError> sha256_file_hex(const std::string& path) {
  auto d = sha256_file(path);
  if (!d.ok()) return Err(d.error());
  return to_hex(*d);
}

Result<std::string, os::OsError> sha256_file_tagged(const std::string& path) {
  auto d = sha256_file_hex(path);
  if (!d.ok()) return Err(d.error());
  return "sha256:" + *d;
}

}  // namespace vorn_support::digest
