#pragma once
// The source bundle "polymer-param-source.bundle.v1": one parameterised
// training oligomer described to the polymer builder (its unit, motif and
// junction libraries, the modes it advertises and its training files). Read
// only; its parts TrainingContext, SourceArtifacts and SequenceTokenSupport
// are also written inside other documents.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/libraries.hpp"

namespace vorn_build::contract {

inline constexpr std::string_view kSourceBundleSchemaVersion = "polymer-param-source.bundle.v1";

struct TrainingContext {
  std::string mode;
  std::size_t training_oligomer_n = 0;
  std::optional<std::string> notes;
  bool operator==(const TrainingContext&) const = default;
};

struct SourceArtifacts {
  std::string source_coordinates;
  std::optional<std::string> source_topology_ref;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> source_charge_manifest;
  bool operator==(const SourceArtifacts&) const = default;
};

struct SequenceTokenSupport {
  // Empty: any token.
  std::vector<std::string> tokens;
  // [left, right]: a left unit may be followed by a right unit. Empty: any neighbours.
  std::vector<std::array<std::string, 2>> allowed_adjacencies;
  bool operator==(const SequenceTokenSupport&) const = default;
};

struct SourceCapabilities {
  std::vector<std::string> supported_target_modes;
  std::vector<std::string> supported_conformation_modes;
  std::vector<std::string> supported_tacticity_modes;
  std::vector<std::string> supported_termini_policies;
  std::optional<SequenceTokenSupport> sequence_token_support;
  bool charge_transfer_supported = false;
  bool operator==(const SourceCapabilities&) const = default;
};

struct SourceBundle {
  std::string schema_version;
  std::string bundle_id;
  TrainingContext training_context;
  vorn_json::Value provenance;
  // Libraries are held in ascending byte order of their keys; a key given
  // twice keeps its later entry.
  std::map<std::string, UnitEntry> unit_library;
  std::map<std::string, MotifEntry> motif_library;
  std::map<std::string, JunctionEntry> junction_library;
  SourceCapabilities capabilities;
  SourceArtifacts artifacts;
  vorn_json::Value charge_model;
  bool operator==(const SourceBundle&) const = default;
};

// The refusal of a bundle whose schema_version is not exactly
// "polymer-param-source.bundle.v1" (byte equality):
// "unsupported source bundle schema '{}'; expected {}"; none when it matches.
std::optional<std::string> source_bundle_version_error(const SourceBundle& bundle);

// Whether `tokens` may be built in this order under the bundle's sequence
// token support: every token listed (when the list is non-empty) and every
// neighbouring pair allowed (when the adjacency list is non-empty). A bundle
// without sequence token support places no restriction.
bool sequence_allowed(const SourceCapabilities& caps, const std::vector<std::string>& tokens);

const vorn_json::RecordDesc<TrainingContext>& json_record(vorn_json::Tag<TrainingContext>);
const vorn_json::RecordDesc<SourceArtifacts>& json_record(vorn_json::Tag<SourceArtifacts>);
const vorn_json::RecordDesc<SequenceTokenSupport>& json_record(vorn_json::Tag<SequenceTokenSupport>);
const vorn_json::RecordDesc<SourceCapabilities>& json_record(vorn_json::Tag<SourceCapabilities>);
const vorn_json::RecordDesc<SourceBundle>& json_record(vorn_json::Tag<SourceBundle>);

}  // namespace vorn_build::contract
