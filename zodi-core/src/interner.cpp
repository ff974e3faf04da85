/*
 * Maps strings to dense ids through a vector indexed by id and a hash map from string to id; the
 * transparent hash lets lookups take a string_view directly.
 */
#include "zodi-core/src/interner.hpp"

namespace zodi_core::interner {

uint32_t StringInterner::intern(std::string_view s) {
  if (auto it = lookup_.find(s); it != lookup_.end()) return it->second;
  // The id is read before the push, so it equals the new string's index.
  const auto id = static_cast<uint32_t>(strings_.size());
  strings_.emplace_back(s);
  lookup_.emplace(std::string(s), id);
  return id;
}

uint32_t StringInterner::intern_upper(std::string_view s) {
  std::string up(s);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return intern(up);
}

std::optional<uint32_t> StringInterner::find(std::string_view s) const {
  if (auto it = lookup_.find(s); it != lookup_.end()) return it->second;
  return std::nullopt;
}

std::string_view StringInterner::get(uint32_t id) const {
  return id < strings_.size() ? std::string_view(strings_[id]) : std::string_view();
}

}  // namespace zodi_core::interner
