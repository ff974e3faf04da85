#include "vorn-pack/src/file_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorn_pack::file_text {

vorn_support::Result<std::string, ReadFailure> read_all(const std::string& path) {
  // The system call would stop at a NUL and open another file than the one named.
  if (path.find('\0') != std::string::npos) return vorn_support::Err(ReadFailure{Step::Open, EINVAL});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vorn_support::Err(ReadFailure{Step::Open, errno});
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return vorn_support::Err(ReadFailure{Step::Read, code});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace vorn_pack::file_text
