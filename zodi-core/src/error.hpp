#pragma once
// ZodiError: the one error of the analysis side (model, selections, frame
// chunks, readers and writers, executor, plans, GPU layer).
#include <cstdint>
#include <string>
#include <utility>

#include "support/src/result.hpp"

namespace zodi_core::error {

// OutOfMemory: a result or working set that cannot be held, named with its
// size; the Python layer raises it as MemoryError.
enum class ZodiErrorKind : uint8_t { Io = 0, Parse, Unsupported, Mismatch, InvalidSelection, Invalid, OutOfMemory };

// An I/O failure as the operating system (an errno value) or the file layer
// (a message of its own) reported it. The text is produced only when shown.
struct IoError {
  int os_code = 0;       // errno value; 0 when the error carries a message instead
  std::string message;   // used when os_code == 0

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError from_message(std::string msg) { return IoError{0, std::move(msg)}; }
  // The last errno of the calling thread.
  static IoError last_os_error();
  // "{system message} (os error {code})", or the message.
  std::string to_string() const;
};

class ZodiError {
 public:
  ZodiError() = default;

  static ZodiError Io(IoError e) { return ZodiError(ZodiErrorKind::Io, std::move(e.message), e.os_code); }
  static ZodiError Parse(std::string d) { return ZodiError(ZodiErrorKind::Parse, std::move(d)); }
  static ZodiError Unsupported(std::string d) { return ZodiError(ZodiErrorKind::Unsupported, std::move(d)); }
  static ZodiError Mismatch(std::string d) { return ZodiError(ZodiErrorKind::Mismatch, std::move(d)); }
  static ZodiError InvalidSelection(std::string d) { return ZodiError(ZodiErrorKind::InvalidSelection, std::move(d)); }
  static ZodiError Invalid(std::string d) { return ZodiError(ZodiErrorKind::Invalid, std::move(d)); }
  static ZodiError OutOfMemory(std::string d) { return ZodiError(ZodiErrorKind::OutOfMemory, std::move(d)); }

  ZodiErrorKind kind() const noexcept { return kind_; }
  // The stored detail. For the I/O kind: the I/O error's description.
  std::string detail() const;
  // For the I/O kind only.
  IoError io_error() const { return IoError{os_code_, detail_}; }

  // Kind prefix immediately followed by the detail ("parse error: x").
  std::string to_string() const;
  static const char* prefix(ZodiErrorKind k);

 private:
  ZodiError(ZodiErrorKind k, std::string d, int os_code = 0)
      : kind_(k), os_code_(os_code), detail_(std::move(d)) {}

  ZodiErrorKind kind_ = ZodiErrorKind::Parse;
  int os_code_ = 0;
  std::string detail_;
};

template <class T>
using ZResult = vorn_support::Result<T, ZodiError>;
using ZStatus = vorn_support::Status<ZodiError>;

}  // namespace zodi_core::error

namespace zodi_core {
using error::IoError;
using error::ZodiError;
using error::ZodiErrorKind;
using error::ZResult;
using error::ZStatus;
using vorn_support::Err;
}  // namespace zodi_core
