#pragma once
// Everything settled about one validated request before anything is built:
// the normalised request and the resolved inputs that the contract reports
// back, the seed and its policy, the bundle's training files placed beside the
// bundle, every output path, the warnings and the bundle's digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-build/src/contract/normalized_request.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

struct RequestState {
  NormalizedBuildRequest normalized_request;
  std::optional<TargetNormalizationSummary> target_normalization;
  ResolvedInputsSummary resolved_inputs;
  std::uint64_t seed = 0;
  std::string seed_policy;  // "explicit" or "deterministic_default"
  // The caller's warnings, then W_DEFAULT_TERMINI_RESOLVED for an end written
  // exactly "default" (head first).
  std::vector<ErrorDetail> warnings;
  std::string source_coordinates;
  std::optional<std::string> source_charge_manifest;
  std::optional<std::string> source_topology;
  std::optional<std::string> bundle_digest;  // none when the bundle file cannot be read
  // The eight output paths; inpcrd and topology_graph are always set.
  ResolvedArtifactSummary artifacts;
};

// Validates the normalised request against the bundle (the whole list of
// errors when it is not valid; the warnings handed in are then dropped), then
// settles the seed, the source files, the output paths, the warnings and the
// digest. Reads only the bundle file; writes nothing.
vorn_support::Result<RequestState, std::vector<ErrorDetail>> resolve_request_state(
    const BuildRequest& request, const SourceBundle& bundle, std::vector<ErrorDetail> warnings,
    std::optional<TargetNormalizationSummary> target_normalization);

}  // namespace vorn_build::contract
