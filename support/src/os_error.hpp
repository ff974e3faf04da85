#pragma once
// Operating-system error text as this system shows it:
// "{message} (os error {n})", e.g. "No such file or directory (os error 2)".
#include <string>

namespace vorn_support::os {

// The C library's message for an errno value ("No such file or directory").
std::string error_message(int code);
// "{error_message(code)} (os error {code})".
std::string error_text(int code);

// An errno value carried as an error; text() gives error_text(code).
struct OsError {
  int code = 0;
  static OsError last();  // the calling thread's errno
  std::string text() const { return error_text(code); }
};

}  // namespace vorn_support::os
