#pragma once
// PackError: the one error of the packing engine. Four kinds; the payload is
// the bare detail text (or the I/O error) and the kind prefix is added only
// when the error is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/src/result.hpp"
#include "vorn-structure/src/error.hpp"
#include "zodi-core/src/error.hpp"

namespace vorn_pack::error {

enum class PackErrorKind : std::uint8_t { Io = 0, Parse, InvalidConfig, PlacementFailed };

class PackError {
 public:
  PackError() = default;

  static PackError Io(zodi_core::IoError e) { return PackError(PackErrorKind::Io, std::move(e.message), e.os_code); }
  static PackError Parse(std::string d) { return PackError(PackErrorKind::Parse, std::move(d)); }
  static PackError InvalidConfig(std::string d) { return PackError(PackErrorKind::InvalidConfig, std::move(d)); }
  static PackError PlacementFailed(std::string d) { return PackError(PackErrorKind::PlacementFailed, std::move(d)); }

  // The core error: I/O stays I/O, parse stays parse, every other kind is an
  // invalid configuration; the detail loses the core's kind prefix.
  static PackError from(const zodi_core::ZodiError& e);
  // The structure-file error: I/O and parse keep their kind, an invalid
  // structure becomes an invalid configuration with the bare detail.
  static PackError from(const vorn_structure::error::StructureError& e);

  PackErrorKind kind() const noexcept { return kind_; }
  // The bare detail; for the I/O kind the I/O error's own text.
  std::string detail() const;
  // For the I/O kind only.
  zodi_core::IoError io_error() const { return zodi_core::IoError{os_code_, detail_}; }

  // The request field the failure is about (a dotted field path or a JSON
  // pointer), when the caller knows it; the text is unchanged by it.
  const std::optional<std::string>& field() const noexcept { return field_; }
  PackError at_field(std::string field) && {
    field_ = std::move(field);
    return std::move(*this);
  }

  // "io error: {}", "parse error: {}", "invalid config: {}", "placement failed: {}".
  std::string to_string() const;
  static const char* prefix(PackErrorKind k) noexcept;

 private:
  PackError(PackErrorKind k, std::string d, int os_code = 0) : kind_(k), os_code_(os_code), detail_(std::move(d)) {}

  PackErrorKind kind_ = PackErrorKind::Parse;
  int os_code_ = 0;
  std::string detail_;
  std::optional<std::string> field_;
};

template <class T>
using PResult = vorn_support::Result<T, PackError>;
using PStatus = vorn_support::Status<PackError>;

}  // namespace vorn_pack::error

namespace vorn_pack {
using error::PackError;
using error::PackErrorKind;
using error::PResult;
using error::PStatus;
using vorn_support::Err;
}  // namespace vorn_pack
