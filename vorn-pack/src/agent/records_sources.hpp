#pragma once
// Where the molecules of a packing request come from, and where its outputs go.
//
// `ArtifactRef` points at a prepared molecule, `PolymerBuildArtifactRef` at
// the artifacts of a built polymer; `ComponentSource` chooses one of the two
// with the tag "kind", the held record nested under the key named by the tag
// ({"kind": "artifact", "artifact": {...}}). `OutputRequest` names the output
// files. The records carry paths and texts unchanged: they test no file.
#include <optional>
#include <string>
#include <variant>

#include "json/src/json.hpp"

namespace vorn_pack::agent {

struct ArtifactRef {
  std::string path;
  std::optional<std::string> topology;
  std::optional<std::string> kind;
  std::optional<std::string> connectivity_hint;
  std::optional<std::string> parameter_source;
  std::optional<std::string> charge_manifest;

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};
const vorn_json::RecordDesc<ArtifactRef>& json_record(vorn_json::Tag<ArtifactRef>);

struct PolymerBuildArtifactRef {
  std::string build_manifest;
  std::optional<std::string> coordinates;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;

  friend bool operator==(const PolymerBuildArtifactRef&, const PolymerBuildArtifactRef&) = default;
};
const vorn_json::RecordDesc<PolymerBuildArtifactRef>& json_record(vorn_json::Tag<PolymerBuildArtifactRef>);

// The two alternatives of a component source ("artifact", "polymer_build").
struct ComponentSourceArtifact {
  ArtifactRef artifact;
  friend bool operator==(const ComponentSourceArtifact&, const ComponentSourceArtifact&) = default;
};
struct ComponentSourcePolymerBuild {
  PolymerBuildArtifactRef polymer_build;
  friend bool operator==(const ComponentSourcePolymerBuild&, const ComponentSourcePolymerBuild&) = default;
};
const vorn_json::RecordDesc<ComponentSourceArtifact>& json_record(vorn_json::Tag<ComponentSourceArtifact>);
const vorn_json::RecordDesc<ComponentSourcePolymerBuild>& json_record(vorn_json::Tag<ComponentSourcePolymerBuild>);

using ComponentSource = std::variant<ComponentSourceArtifact, ComponentSourcePolymerBuild>;
const vorn_json::VariantDesc<ComponentSource>& json_variant(vorn_json::Tag<ComponentSource>);

struct OutputRequest {
  std::string coordinates;
  std::string manifest;
  std::optional<std::string> md_package;
  std::optional<std::string> format;
  bool write_conect = true;
  bool preserve_topology_graph = true;

  friend bool operator==(const OutputRequest&, const OutputRequest&) = default;
};
const vorn_json::RecordDesc<OutputRequest>& json_record(vorn_json::Tag<OutputRequest>);

}  // namespace vorn_pack::agent
