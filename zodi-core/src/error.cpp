/*
 * Renders error text: each kind gets a fixed prefix, and I/O errors are described from their errno
 * value or from their own message.
 */
#include "zodi-core/src/error.hpp"

#include <cerrno>

#include "support/src/os_error.hpp"

namespace zodi_core::error {

IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::to_string() const {
  // A nonzero errno is turned into text each time the string is requested; a zero code falls back
  // to the stored message.
  return os_code == 0 ? message : vorn_support::os::error_text(os_code);
}

const char* ZodiError::prefix(ZodiErrorKind k) {
  switch (k) {
    case ZodiErrorKind::Io: return "io error: ";
    case ZodiErrorKind::Parse: return "parse error: ";
    case ZodiErrorKind::Unsupported: return "unsupported: ";
    case ZodiErrorKind::Mismatch: return "mismatch: ";
    case ZodiErrorKind::InvalidSelection: return "invalid selection: ";
    case ZodiErrorKind::Invalid: return "invalid: ";
    case ZodiErrorKind::OutOfMemory: return "out of memory: ";
  }
  // Reached only for a value outside the enumerators, which then gets no prefix.
  return "";
}

std::string ZodiError::detail() const {
  if (kind_ == ZodiErrorKind::Io) return io_error().to_string();
  return detail_;
}

std::string ZodiError::to_string() const { return prefix(kind_) + detail(); }

}  // namespace zodi_core::error
