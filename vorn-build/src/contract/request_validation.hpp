#pragma once
// The semantic check of a normalised build request against its loaded source
// bundle. Every section runs whatever the earlier ones found, and every coded
// error comes back at once, in a fixed order: the bundle's motif library, the
// relax settings, the port cap overrides, the validation depth, identity and
// digest, the target mode and its fields, seed, sequence expansion, plan
// compilation, the conformer policy, the tokens of the build and their
// adjacencies, junction declarations and unit definitions, the tokens the
// request names, the conformation mode, stereochemistry, termini, output path
// collisions and topology transfer. Errors only, never warnings; an empty list
// means the request is valid.
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

std::vector<ErrorDetail> validate_request(const BuildRequest& request, const SourceBundle& bundle);

// "shallow" or "deep" exactly; anything else is E_INVALID_REQUEST at
// /validation/depth.
PlanResult<std::string> validation_depth(const std::string& depth);

}  // namespace vorn_build::contract
