#pragma once
// StructureError: the one error of the structure file formats.
#include <cstdint>
#include <string>
#include <utility>

#include "support/src/result.hpp"
#include "zodi-core/src/error.hpp"

namespace vorn_structure::error {

enum class StructureErrorKind : uint8_t { Io = 0, Parse, InvalidStructure };

class StructureError {
 public:
  StructureError() = default;
  static StructureError Io(zodi_core::IoError e) {
    return StructureError(StructureErrorKind::Io, std::move(e.message), e.os_code);
  }
  static StructureError Parse(std::string d) { return StructureError(StructureErrorKind::Parse, std::move(d)); }
  static StructureError InvalidStructure(std::string d) {
    return StructureError(StructureErrorKind::InvalidStructure, std::move(d));
  }
  // An error of the core text parsers: I/O stays I/O; a parse error keeps
  // its text (shown once behind "parse error: "); other kinds keep their
  // own prefix inside the parse text.
  static StructureError from_core(const zodi_core::ZodiError& e) {
    if (e.kind() == zodi_core::ZodiErrorKind::Io) return Io(e.io_error());
    if (e.kind() == zodi_core::ZodiErrorKind::Parse) return Parse(e.detail());
    return Parse(e.to_string());
  }
  // The last errno of the calling thread as an I/O error.
  static StructureError last_os_error() { return Io(zodi_core::IoError::last_os_error()); }

  StructureErrorKind kind() const noexcept { return kind_; }
  // The payload text (for the I/O kind, the operating system's text).
  std::string detail() const {
    return kind_ == StructureErrorKind::Io ? zodi_core::IoError{os_code_, detail_}.to_string() : detail_;
  }
  std::string to_string() const {
    switch (kind_) {
      case StructureErrorKind::Io: return "io error: " + detail();
      case StructureErrorKind::Parse: return "parse error: " + detail_;
      case StructureErrorKind::InvalidStructure: return "invalid structure data: " + detail_;
    }
    return detail_;
  }

 private:
  StructureError(StructureErrorKind k, std::string d, int os = 0) : kind_(k), os_code_(os), detail_(std::move(d)) {}
  StructureErrorKind kind_ = StructureErrorKind::Parse;
  int os_code_ = 0;
  std::string detail_;
};

template <class T>
using SResult = vorn_support::Result<T, StructureError>;
using SStatus = vorn_support::Status<StructureError>;

}  // namespace vorn_structure::error

namespace vorn_structure {
using error::SResult;
using error::SStatus;
using error::StructureError;
using error::StructureErrorKind;
using vorn_support::Err;
}  // namespace vorn_structure
