#include "zodi-core/src/error.hpp"

#include <cerrno>
#include <cstring>

namespace zodi_core::error {

IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::to_string() const {
  if (os_code == 0) return message;
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(os_code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(os_code) + ")";
}

const char* ZodiError::prefix(ZodiErrorKind k) {
  switch (k) {
    case ZodiErrorKind::Io: return "io error: ";
    case ZodiErrorKind::Parse: return "parse error: ";
    case ZodiErrorKind::Unsupported: return "unsupported: ";
    case ZodiErrorKind::Mismatch: return "mismatch: ";
    case ZodiErrorKind::InvalidSelection: return "invalid selection: ";
    case ZodiErrorKind::Invalid: return "invalid: ";
  }
  return "";
}

std::string ZodiError::detail() const {
  if (kind_ == ZodiErrorKind::Io) return io_error().to_string();
  return detail_;
}

std::string ZodiError::to_string() const { return prefix(kind_) + detail(); }

}  // namespace zodi_core::error
