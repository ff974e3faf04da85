#pragma once
// The packing request ("vorn-pack.agent.v1"): the request record, its
// components and its environment (box, solvent, ions, morphology).
//
// The request is parsed into a JSON value first and then read with
// `read_build_request`, whose failure carries the path of the failing value.
// It is written as compact text in declaration order (the bytes of the
// request digest) or as a value tree with sorted keys, and described by the
// request schema.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/agent/records_chemistry.hpp"
#include "vorn-pack/src/agent/records_sources.hpp"

namespace vorn_pack::agent {

inline constexpr std::string_view kSchemaVersion = "vorn-pack.agent.v1";

// ---------------------------------------------------------------- environment

struct BoxRequest {
  std::string mode;
  std::optional<float> padding_angstrom;
  std::string shape = "cubic";
  // A number or three numbers for the pipeline; any value is kept as read.
  std::optional<vorn_json::Value> size_angstrom;

  friend bool operator==(const BoxRequest&, const BoxRequest&) = default;
};
const vorn_json::RecordDesc<BoxRequest>& json_record(vorn_json::Tag<BoxRequest>);

struct SolventRequest {
  std::string mode = "none";
  std::optional<std::string> model;

  friend bool operator==(const SolventRequest&, const SolventRequest&) = default;
};
const vorn_json::RecordDesc<SolventRequest>& json_record(vorn_json::Tag<SolventRequest>);

struct MorphologyRequest {
  std::string mode = "single_chain_solution";
  std::optional<std::string> alignment_axis;
  std::optional<float> target_density_g_cm3;

  friend bool operator==(const MorphologyRequest&, const MorphologyRequest&) = default;
};
const vorn_json::RecordDesc<MorphologyRequest>& json_record(vorn_json::Tag<MorphologyRequest>);

struct EnvironmentRequest {
  BoxRequest box;
  SolventRequest solvent;
  IonRequest ions;
  MorphologyRequest morphology;

  friend bool operator==(const EnvironmentRequest&, const EnvironmentRequest&) = default;
};
const vorn_json::RecordDesc<EnvironmentRequest>& json_record(vorn_json::Tag<EnvironmentRequest>);

// ---------------------------------------------------------------- request

struct ComponentRequest {
  std::string name;
  std::uint64_t count = 1;
  ComponentSource source;

  friend bool operator==(const ComponentRequest&, const ComponentRequest&) = default;
};
const vorn_json::RecordDesc<ComponentRequest>& json_record(vorn_json::Tag<ComponentRequest>);

struct BuildRequest {
  std::string schema_version{kSchemaVersion};  // also read from the key "version"
  std::optional<std::string> run_id;
  std::optional<std::vector<ComponentRequest>> components;
  std::optional<ArtifactRef> solute;
  std::optional<PolymerBuildArtifactRef> polymer_build;
  EnvironmentRequest environment;
  OutputRequest outputs;

  friend bool operator==(const BuildRequest&, const BuildRequest&) = default;
};
const vorn_json::RecordDesc<BuildRequest>& json_record(vorn_json::Tag<BuildRequest>);

// Reads a request from its parsed JSON value; a failure carries the path from
// the request root (`error().path_text()`, `error().json_pointer()`).
vorn_json::Result<BuildRequest> read_build_request(const vorn_json::Value& request);
// Compact text, keys in declaration order, none as null.
std::string to_compact_text(const BuildRequest& request);
// The value tree (keys sorted at every level).
vorn_json::Value to_json_value(const BuildRequest& request);
// The request schema of the contract (draft-07, root "BuildRequest").
vorn_json::Value request_schema();

}  // namespace vorn_pack::agent
