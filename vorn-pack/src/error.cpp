/*
 * Converts core and structure-file errors into PackError kinds, and renders an error as its kind
 * prefix followed by the detail. For the I/O kind, detail() rebuilds an I/O error from the stored
 * OS code and message and uses that error's own text.
 */
#include "vorn-pack/src/error.hpp"

namespace vorn_pack::error {

PackError PackError::from(const zodi_core::ZodiError& e) {
  switch (e.kind()) {
    case zodi_core::ZodiErrorKind::Io: return Io(e.io_error());
    case zodi_core::ZodiErrorKind::Parse: return Parse(e.detail());
    default: return InvalidConfig(e.detail());
  }
}

PackError PackError::from(const vorn_structure::error::StructureError& e) {
  switch (e.kind()) {
    case vorn_structure::error::StructureErrorKind::Io:
      // The structure error keeps only its shown text: carry that text.
      return Io(zodi_core::IoError::from_message(e.detail()));
    case vorn_structure::error::StructureErrorKind::Parse: return Parse(e.detail());
    default: return InvalidConfig(e.detail());
  }
}

std::string PackError::detail() const {
  // For the I/O kind, os_code_ and detail_ hold the two parts of the I/O error, so its text is
  // regenerated here each time.
  return kind_ == PackErrorKind::Io ? zodi_core::IoError{os_code_, detail_}.to_string() : detail_;
}

const char* PackError::prefix(PackErrorKind k) noexcept {
  switch (k) {
    case PackErrorKind::Io: return "io error: ";
    case PackErrorKind::Parse: return "parse error: ";
    case PackErrorKind::InvalidConfig: return "invalid config: ";
    case PackErrorKind::PlacementFailed: return "placement failed: ";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string PackError::to_string() const { return prefix(kind_) + detail(); }

}  // namespace vorn_pack::error
