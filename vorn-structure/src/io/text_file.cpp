/*
 * Provides whole-file reads and the buffered writer used by the structure formats. `read_file`
 * rejects paths that contain NUL and maps the read helper's OS error into a structure error, and
 * `read_text_file` adds a UTF-8 check on top. A `TextWriter` owns its descriptor from `create`
 * until `finish` or its destructor. Its `flush` loops until every buffered byte is written.
 */
#include "vorn-structure/src/io/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/src/file_read.hpp"
#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"

namespace vorn_structure::io {

SResult<std::string> read_file(const std::string& path) {
  // The path goes to C APIs, where an embedded NUL would cut the name short.
  if (path.find('\0') != std::string::npos)
    return Err(StructureError::Io(zodi_core::IoError::from_message("file name contained an unexpected NUL byte")));
  auto data = vorn_support::files::read_regular_file(path);
  if (!data.ok()) return Err(StructureError::Io(zodi_core::IoError{data.error().os_code, data.error().not_regular}));
  return std::move(*data);
}

StructureError invalid_utf8_error() {
  return StructureError::Io(zodi_core::IoError::from_message("stream did not contain valid UTF-8"));
}

SResult<std::string> read_text_file(const std::string& path) {
  auto data = VORN_TRY(read_file(path));
  if (!is_valid_utf8(data)) return Err(invalid_utf8_error());
  return data;
}

SResult<TextWriter> TextWriter::create(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Err(StructureError::Io(zodi_core::IoError::from_message("file name contained an unexpected NUL byte")));
  // O_TRUNC empties any existing file as soon as `create` succeeds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(StructureError::last_os_error());
  return TextWriter(fd);
}

TextWriter::~TextWriter() {
  // A flush error here is lost; callers call `finish` to see it.
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

SStatus TextWriter::flush() {
  size_t off = 0;
  // Loops because `write` may accept only part of the buffer, and retries when a signal interrupts
  // it.
  while (off < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = StructureError::last_os_error();
      // On failure the bytes already written are removed, so the buffer holds only what is still
      // unwritten.
      buf_.erase(0, off);
      return Err(std::move(e));
    }
    off += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

SStatus TextWriter::finish() {
  auto st = flush();
  ::close(fd_);
  fd_ = -1;
  return st;
}

}  // namespace vorn_structure::io
