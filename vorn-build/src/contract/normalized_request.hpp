#pragma once
// The build request as the pipeline executes it: contract tag fixed, target
// normalised, source digest completed, seed settled, output paths resolved,
// validation settings dropped. Written only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"

namespace vorn_build::contract {

struct NormalizedSourceRef {
  std::string bundle_id;
  std::string bundle_path;
  std::optional<std::string> bundle_digest;
  bool operator==(const NormalizedSourceRef&) const = default;
};

struct NormalizedRealization {
  std::string conformation_mode;
  std::uint64_t seed = 0;
  std::string seed_policy;  // "explicit" or "deterministic_default"
  std::optional<std::string> alignment_axis;
  std::optional<std::size_t> ensemble_size;
  std::optional<RelaxSpec> relax;
  bool operator==(const NormalizedRealization&) const = default;
};

struct NormalizedBuildRequest {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string request_id;
  NormalizedSourceRef source_ref;
  BuildTarget target;
  NormalizedRealization realization;
  std::optional<ConformerPolicy> conformer_policy;
  std::vector<PortCapOverride> port_cap_overrides;
  ResolvedArtifactSummary artifacts;
  bool operator==(const NormalizedBuildRequest&) const = default;
};

// The normalised request of `request` whose target has been normalised to
// `normalized_target`: the request's digest when it gave one, else
// `file_digest`; the resolved seed and its policy; the resolved paths.
NormalizedBuildRequest make_normalized_request(const BuildRequest& request, const BuildTarget& normalized_target,
                                               const std::optional<std::string>& file_digest, std::uint64_t seed,
                                               std::string seed_policy, ResolvedArtifactSummary artifacts);

const vorn_json::RecordDesc<NormalizedSourceRef>& json_record(vorn_json::Tag<NormalizedSourceRef>);
const vorn_json::RecordDesc<NormalizedRealization>& json_record(vorn_json::Tag<NormalizedRealization>);
const vorn_json::RecordDesc<NormalizedBuildRequest>& json_record(vorn_json::Tag<NormalizedBuildRequest>);

}  // namespace vorn_build::contract
