#include "support/src/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace vorn_support::os {

std::string error_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg ? msg : "Unknown error");
}

std::string error_text(int code) {
  return error_message(code) + " (os error " + std::to_string(code) + ")";
}

OsError OsError::last() { return OsError{errno}; }

}  // namespace vorn_support::os
