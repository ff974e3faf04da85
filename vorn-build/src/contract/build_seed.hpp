#pragma once
// The one 64-bit seed of a build and how it was chosen.
#include <cstdint>
#include <string>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/request.hpp"

namespace vorn_build::contract {

struct ResolvedSeed {
  std::uint64_t seed = 0;
  std::string policy;  // "explicit" or "deterministic_default"
  bool operator==(const ResolvedSeed&) const = default;
};

// The request's own seed ("explicit", 0 included); without one, the modes
// "random_walk" and "ensemble" (exact text) are refused with E_MISSING_SEED
// at /realization/seed, and every other mode gets the deterministic default
// seed of the request's compact text ("deterministic_default").
PlanResult<ResolvedSeed> resolve_seed(const BuildRequest& request);

}  // namespace vorn_build::contract
