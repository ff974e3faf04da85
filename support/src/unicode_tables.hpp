#pragma once
// Internal tables behind unicode.hpp's case mapping.
#include <cstddef>
#include <cstdint>

namespace vorn_support::unicode::detail {

struct CaseMapping {
  uint32_t cp;
  uint32_t to[3];  // unused trailing entries are 0
};
struct CodeRange {
  uint32_t first, last;  // inclusive
};

extern const CaseMapping kUpperMap[];
extern const size_t kUpperMapSize;
extern const CaseMapping kLowerMap[];
extern const size_t kLowerMapSize;
extern const CodeRange kCasedRanges[];
extern const size_t kCasedRangesSize;
extern const CodeRange kCaseIgnorableRanges[];
extern const size_t kCaseIgnorableRangesSize;

}  // namespace vorn_support::unicode::detail
