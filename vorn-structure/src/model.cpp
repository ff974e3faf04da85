/*
 * Encodes a single code point as a UTF-8 string.
 */
#include "vorn-structure/src/model.hpp"

#include "support/src/unicode.hpp"

namespace vorn_structure::model {

std::string char_to_string(char32_t c) {
  std::string s;
  vorn_support::unicode::append_utf8(s, c);
  return s;
}

}  // namespace vorn_structure::model
