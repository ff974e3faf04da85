#pragma once
// The token list of a single-chain target: "linear_homopolymer" (a repeated
// unit), "linear_sequence_polymer" (a sequence, repeated), "block_copolymer"
// (blocks of one token each) and "random_copolymer" (a composition shuffled
// with the build seed). Pure: reads the target and the seed only; whether a
// token is a unit or a motif is settled when it is expanded.
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/target.hpp"

namespace vorn_build::contract {

// The two linear modes give an empty list (no error) for a blank unit, an
// absent or zero n_repeat, or an absent or empty sequence. The random
// copolymer's copies, in byte order of their tokens, are shuffled from the
// end with the 64-bit LCG s = s * 6364136223846793005 + 1 started at the seed
// (0 taken as 1), j = s mod (i + 1). Lists longer than kMaxPlanNodes are
// refused with E_INVALID_TARGET at the field that makes them so.
PlanResult<std::vector<std::string>> expand_sequence(const BuildTarget& target, std::uint64_t seed);

}  // namespace vorn_build::contract
