#pragma once
// StringInterner: each distinct string gets a dense 32-bit id (from 0, in
// first-seen order). Nothing is ever removed or renumbered, so ids stay valid
// for the life of the table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zodi_core::interner {

class StringInterner {
 public:
  StringInterner() = default;

  // The id of `s` (exact, byte-for-byte comparison); a new id (the current
  // size) when `s` was not held before.
  uint32_t intern(std::string_view s);
  // Interns the ASCII upper-cased copy of `s` ('a'..'z' -> 'A'..'Z'; all other
  // bytes unchanged).
  uint32_t intern_upper(std::string_view s);

  // The id of `s` when held; never adds.
  std::optional<uint32_t> find(std::string_view s) const;
  // The string of each id (id = position).
  const std::vector<std::string>& strings() const { return strings_; }
  // The string of `id`; the empty string for an id outside the table.
  std::string_view get(uint32_t id) const;
  size_t size() const { return strings_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> lookup_;
  std::vector<std::string> strings_;
};

}  // namespace zodi_core::interner

namespace zodi_core {
using interner::StringInterner;
}
