#pragma once
// The build request "vorn-build.agent.v1": which source bundle to build from,
// the target, how its conformation is realised, an optional conformer policy,
// cap overrides for open ports of graph nodes, the validation depth and the
// output paths.
//
// The compact text of a request (`to_compact_text`) is fixed to the byte: all
// nine keys in declaration order, absent optional values as null, no white
// space; the deterministic default seed is digested from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/graph_target.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/target.hpp"

namespace vorn_build::contract {

inline constexpr std::string_view kBuildRequestSchemaVersion = "vorn-build.agent.v1";

struct SourceRef {
  std::string bundle_id;
  std::string bundle_path;
  // "sha256:" and 64 lower-case hexadecimal digits when given.
  std::optional<std::string> bundle_digest;
  bool operator==(const SourceRef&) const = default;
};

// "shallow": the default validation depth.
std::string default_validation_depth();

struct ValidationSpec {
  std::string depth = default_validation_depth();
  bool operator==(const ValidationSpec&) const = default;
};

struct PortCapOverride {
  std::string node_id;
  std::string port;
  CapBinding cap;
  bool operator==(const PortCapOverride&) const = default;
};

struct ArtifactRequest {
  std::string coordinates;
  std::optional<std::string> raw_coordinates;
  std::string build_manifest;
  std::string charge_manifest;
  std::optional<std::string> inpcrd;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> ensemble_manifest;
  bool operator==(const ArtifactRequest&) const = default;
};

struct BuildRequest {
  std::string schema_version = std::string(kBuildRequestSchemaVersion);
  std::string request_id;
  SourceRef source_ref;
  BuildTarget target;
  Realization realization;
  std::optional<ConformerPolicy> conformer_policy;
  std::vector<PortCapOverride> port_cap_overrides;
  ValidationSpec validation;
  ArtifactRequest artifacts;
  bool operator==(const BuildRequest&) const = default;
};

// The deterministic default seed of a request (whose target the pipeline has
// already normalised): the first 8 bytes, big-endian, of the SHA-256 digest
// of its compact text.
std::uint64_t deterministic_default_seed(const BuildRequest& request);

// The path derived from a coordinates path for an output named by `suffix`
// (".ensemble.json", ".raw.pdb", ".inpcrd", ".prmtop", ".topology.json"):
// the coordinates' directory part joined with its stem and the suffix. The
// directory part is "." when the path has no components at all; the stem is
// "polymer" when the path has no last file name.
std::string derived_output_path(std::string_view coordinates, std::string_view suffix);
// derived_output_path(coordinates, ".ensemble.json")
std::string default_ensemble_manifest_path(std::string_view coordinates);

const vorn_json::RecordDesc<SourceRef>& json_record(vorn_json::Tag<SourceRef>);
const vorn_json::RecordDesc<ValidationSpec>& json_record(vorn_json::Tag<ValidationSpec>);
const vorn_json::RecordDesc<PortCapOverride>& json_record(vorn_json::Tag<PortCapOverride>);
const vorn_json::RecordDesc<ArtifactRequest>& json_record(vorn_json::Tag<ArtifactRequest>);
const vorn_json::RecordDesc<BuildRequest>& json_record(vorn_json::Tag<BuildRequest>);

}  // namespace vorn_build::contract
