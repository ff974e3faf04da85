#include "support/src/file_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/src/os_error.hpp"

namespace vorn_support::files {

std::string ReadFailure::text() const { return not_regular.empty() ? os::error_text(os_code) : not_regular; }

std::string not_regular_text(const std::string& path) { return "'" + path + "' is not a regular file"; }

bool is_special_file(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Result<std::string, ReadFailure> read_regular_file(const std::string& path) {
  // The system call would stop at a NUL and open another file than the one named.
  if (path.find('\0') != std::string::npos) return Err(ReadFailure{EINVAL, {}});
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO without writer must not block the open
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ReadFailure{errno, {}});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Err(ReadFailure{code, {}});
  }
  if (S_ISDIR(st.st_mode)) {  // opens, then fails to read: report it as the read failure it would be
    ::close(fd);
    return Err(ReadFailure{EISDIR, {}, true});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(ReadFailure{0, not_regular_text(path)});
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Err(ReadFailure{code, {}, true});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace vorn_support::files
