/*
 * Expands a build target into its flat token list. The target mode is chosen by exact string
 * comparison, and each mode checks its own fields. Size limits are checked before allocating, so
 * that no intermediate count overflows.
 */
#include "vorn-build/src/contract/sequence_expansion.hpp"

#include <string_view>
#include <utility>

#include "support/src/random.hpp"
#include "support/src/text.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

ErrorDetail invalid(const char* path, std::string message) {
  return error_detail("E_INVALID_TARGET", std::string(path), std::move(message));
}

// std::to_string has no overload for unsigned __int128, so digits are prepended from least to most
// significant. For example, 120 yields "0", then "20", then "120".
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// The caller has already bounded unit.size() * times by kMaxPlanNodes, so the reserve cannot
// overflow.
std::vector<std::string> repeated(const std::vector<std::string>& unit, std::size_t times) {
  std::vector<std::string> out;
  out.reserve(unit.size() * times);
  for (std::size_t r = 0; r < times; ++r) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

}  // namespace

PlanResult<std::vector<std::string>> expand_sequence(const BuildTarget& target, std::uint64_t seed) {
  const std::string& mode = target.mode;
  if (mode == "linear_homopolymer") {
    // The unit is trimmed before it is copied into every slot. A blank unit or a zero count
    // returns an empty list before the size limit is checked.
    const std::string unit(vorn_support::trim(target.repeat_unit.value_or("")));
    const std::size_t n = target.n_repeat.value_or(0);
    if (n == 0 || unit.empty()) return std::vector<std::string>{};
    if (n > kMaxPlanNodes) return Err(too_many_residues("/target/n_repeat"));
    return std::vector<std::string>(n, unit);
  }
  if (mode == "linear_sequence_polymer") {
    if (!target.sequence || target.sequence->empty()) return std::vector<std::string>{};
    const std::size_t factor = target.repeat_count.value_or(1);
    if (factor == 0) return Err(invalid("/target/repeat_count", "repeat_count must be >= 1"));
    const std::size_t len = target.sequence->size();
    if (len > kMaxPlanNodes) return Err(too_many_residues("/target/sequence"));
    // len is non-zero here, so the division is defined. Comparing against kMaxPlanNodes / len
    // keeps len * factor from overflowing. For example, [A,B] with repeat_count 3 gives A B A B A
    // B.
    if (factor > kMaxPlanNodes / len) return Err(too_many_residues("/target/repeat_count"));
    return repeated(*target.sequence, factor);
  }
  if (mode == "block_copolymer") {
    if (!target.blocks) return Err(invalid("/target/blocks", "block_copolymer requires blocks"));
    if (target.blocks->empty()) return Err(invalid("/target/blocks", "block_copolymer requires at least one block"));
    std::size_t total = 0;
    for (std::size_t i = 0; i < target.blocks->size(); ++i) {
      const BlockSpec& b = (*target.blocks)[i];
      const std::string at = "/target/blocks/" + std::to_string(i);
      if (vorn_support::trim(b.token).empty() || b.count == 0)
        return Err(error_detail("E_INVALID_TARGET", at, "each block requires token and count >= 1"));
      // total never exceeds kMaxPlanNodes, so the subtraction cannot wrap. The error names the
      // first block that pushes the total over the limit.
      if (b.count > kMaxPlanNodes - total) return Err(too_many_residues(at + "/count"));
      total += b.count;
    }
    std::vector<std::string> out;
    out.reserve(total);
    // Each token is inserted as written; trimming is used only for the blank check.
    for (const BlockSpec& b : *target.blocks) out.insert(out.end(), b.count, b.token);
    return out;
  }
  if (mode == "random_copolymer") {
    if (!target.composition) return Err(invalid("/target/composition", "random_copolymer requires composition"));
    // The sum is accumulated in 128 bits so that many large counts cannot wrap before they are
    // compared.
    unsigned __int128 sum = 0;
    for (const auto& [token, count] : *target.composition) sum += count;
    // A total_units mismatch is reported before the size limit and before the empty-composition
    // check.
    if (target.total_units && sum != *target.total_units)
      return Err(invalid("/target/total_units", "target.total_units (" + std::to_string(*target.total_units) +
                                                    ") must equal composition total (" + decimal(sum) + ")"));
    if (sum > kMaxPlanNodes) return Err(too_many_residues("/target/composition"));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(sum));
    for (const auto& [token, count] : *target.composition) out.insert(out.end(), count, token);
    // This rejects both an empty composition and one whose counts are all zero.
    if (out.empty()) return Err(invalid("/target/composition", "random_copolymer requires a non-empty composition"));
    vorn_support::rng::lcg_shuffle(out.data(), out.size(), seed);
    return out;
  }
  return Err(error_detail("E_UNSUPPORTED_TARGET", std::string("/target/mode"),
                          unsupported_target_mode_message(mode)));
}

}  // namespace vorn_build::contract
