#pragma once
// Whole-file reading for the packer's small text inputs (restart files,
// charge manifests): the bytes, or the errno of the failed open or read.
#include <string>

#include "support/src/result.hpp"

namespace vorn_pack::file_text {

enum class Step { Open, Read };

struct ReadFailure {
  Step step = Step::Open;
  int os_code = 0;
};

vorn_support::Result<std::string, ReadFailure> read_all(const std::string& path);

}  // namespace vorn_pack::file_text
