#pragma once
// The packer's diagnostic switches: an environment variable counts as set
// when it exists with a value that is valid UTF-8, the empty value included.
#include <cstdlib>

#include "support/src/unicode.hpp"

namespace vorn_pack {

inline bool env_switch_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && vorn_support::unicode::is_valid_utf8(v);
}

}  // namespace vorn_pack
