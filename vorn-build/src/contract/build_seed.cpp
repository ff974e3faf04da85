/*
 * Picks the build's single seed, taking the request's own value first, refusing seeded modes that
 * lack one, and otherwise deriving a deterministic default from the request.
 */
#include "vorn-build/src/contract/build_seed.hpp"

namespace vorn_build::contract {

PlanResult<ResolvedSeed> resolve_seed(const BuildRequest& request) {
  const Realization& r = request.realization;
  if (r.seed) return ResolvedSeed{*r.seed, "explicit"};
  if (r.conformation_mode == "random_walk" || r.conformation_mode == "ensemble")
    return vorn_support::Err(error_detail("E_MISSING_SEED", std::string("/realization/seed"),
                                          r.conformation_mode + " realization requires explicit seed"));
  return ResolvedSeed{deterministic_default_seed(request), "deterministic_default"};
}

}  // namespace vorn_build::contract
