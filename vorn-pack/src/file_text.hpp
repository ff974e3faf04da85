#pragma once
// Whole-file reading for the packer's small text inputs (restart files,
// charge manifests): the bytes, or why they could not be read. Only regular
// files are read (support/src/file_read.hpp).
#include <string>

#include "support/src/file_read.hpp"
#include "support/src/result.hpp"

namespace vorn_pack::file_text {

using ReadFailure = vorn_support::files::ReadFailure;

inline vorn_support::Result<std::string, ReadFailure> read_all(const std::string& path) {
  return vorn_support::files::read_regular_file(path);
}

}  // namespace vorn_pack::file_text
