#pragma once
// Reading an input file whole. Only a regular file has an end to read to: a
// device such as /dev/zero or a FIFO would be read until memory runs out, so
// anything else is refused before a byte is read. A folder keeps the
// system's own error ("Is a directory").
#include <string>

#include "support/src/result.hpp"

namespace vorn_support::files {

struct ReadFailure {
  int os_code = 0;           // errno of the failed open/read/stat; 0 for a refused file type
  std::string not_regular;   // "'{path}' is not a regular file" when the type was refused
  bool opened = false;       // the file was opened and a read failed
  // The failure as shown to a user: the refusal, or the operating system's error text.
  std::string text() const;
};

Result<std::string, ReadFailure> read_regular_file(const std::string& path);

// Whether `path` names something that exists and is neither a regular file
// nor a folder (a device, a FIFO, a socket), symbolic links followed: an
// input that must not be read whole.
bool is_special_file(const std::string& path);
// "'{path}' is not a regular file".
std::string not_regular_text(const std::string& path);

}  // namespace vorn_support::files
