#pragma once
// File access shared by the structure formats: whole-file reads, a line
// splitter, and a buffered writer that creates or truncates its file.
#include <string>
#include <string_view>

#include "vorn-structure/src/error.hpp"

namespace vorn_structure::io {

// The whole file as bytes.
SResult<std::string> read_file(const std::string& path);
// The whole file, which must be valid UTF-8 (else an I/O error
// "stream did not contain valid UTF-8", as a line reader reports it).
SResult<std::string> read_text_file(const std::string& path);
// The I/O error "stream did not contain valid UTF-8".
StructureError invalid_utf8_error();

// Iterates lines: a line feed ends a line, a carriage return just before it
// is removed; a last line without line feed counts, an empty tail does not.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Writes through one reused buffer; the file is created (or truncated) by
// `create`, mode 0666 before the umask.
class TextWriter {
 public:
  static SResult<TextWriter> create(const std::string& path);
  TextWriter(TextWriter&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  TextWriter& operator=(TextWriter&&) = delete;
  TextWriter(const TextWriter&) = delete;
  ~TextWriter();

  // Text appended here is written out by `flush_if_full` and `finish`.
  std::string& buf() { return buf_; }
  SStatus flush_if_full() { return buf_.size() >= kChunk ? flush() : SStatus{}; }
  SStatus flush();
  // Writes what is left and closes the file.
  SStatus finish();

 private:
  explicit TextWriter(int fd) : fd_(fd) { buf_.reserve(kChunk + 4096); }
  static constexpr size_t kChunk = 1 << 16;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vorn_structure::io
