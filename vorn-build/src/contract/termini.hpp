#pragma once
// Terminus policies of linear targets: a default policy (blank, "default",
// "training" or "source_default" in any ASCII case) keeps the chain's own end
// token; any other text, trimmed, names the unit or motif that replaces it.
#include <string>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

// The token for one chain end: `default_token` for a default policy, else the
// trimmed policy when it names a motif exposing both "head" and "tail" (a name
// in both libraries counts as a motif) or a unit. Errors E_UNSUPPORTED_TERMINI
// at `path`: "motif token '{}' must expose head and tail ports for linear
// termini use", or "unsupported termini policy '{}' ; expected
// default/source_default or a token from unit_library/motif_library".
PlanResult<std::string> resolve_terminus_token(const SourceBundle& bundle, const std::string& policy,
                                               const std::string& default_token, const std::string& path);

}  // namespace vorn_build::contract
