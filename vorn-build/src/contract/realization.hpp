#pragma once
// How the conformation of a requested polymer is produced: the realization
// (mode, seed, alignment, ensemble size, relaxation) and the optional
// conformer policy with its per-edge overrides.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_build::contract {

struct RelaxSpec {
  std::string mode = "graph_spring";
  std::optional<std::size_t> steps;
  std::optional<float> step_scale;
  std::optional<float> clash_scale;
  bool operator==(const RelaxSpec&) const = default;
};

struct Realization {
  std::string conformation_mode;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> alignment_axis;
  std::optional<std::size_t> ensemble_size;
  std::optional<RelaxSpec> relax;
  bool operator==(const Realization&) const = default;
};

// How many members a realization builds: ensemble_size (4 when absent) in
// mode "ensemble", else 1.
std::size_t member_count(const Realization& realization);

struct EdgeConformerOverride {
  std::string edge_id;
  std::string torsion_mode = "trans";
  std::optional<float> torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;
  std::optional<std::string> ring_mode;
  bool operator==(const EdgeConformerOverride&) const = default;
};

struct ConformerPolicy {
  std::string layout_mode = "auto";
  std::string default_torsion = "trans";
  std::optional<float> default_torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;
  std::string branch_spread = "even";
  std::string ring_mode = "auto";
  std::vector<EdgeConformerOverride> edge_overrides;
  bool operator==(const ConformerPolicy&) const = default;
};

// The conformer settings of one connection between residues of the compiled
// graph. The first override whose edge_id equals the edge id exactly applies;
// its torsion state replaces the policy's default torsion (its own default is
// "trans"), and its angle, window and ring treatment fall back to the policy's.
struct ConnectionSettings {
  std::string layout_mode;
  std::string branch_spread;
  std::string torsion_mode;
  std::optional<float> torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;
  std::optional<std::string> ring_mode;
  bool operator==(const ConnectionSettings&) const = default;
};
ConnectionSettings connection_settings(const std::optional<ConformerPolicy>& policy, std::string_view edge_id);
// The first override of the policy whose edge_id equals `edge_id` exactly; none without a policy.
const EdgeConformerOverride* find_edge_override(const std::optional<ConformerPolicy>& policy, std::string_view edge_id);
// The same with the override given (or none): a connection the policy's
// overrides are not matched against gets the policy's defaults alone.
ConnectionSettings connection_settings(const std::optional<ConformerPolicy>& policy,
                                       const EdgeConformerOverride* edge_override);

// "auto": the default ring treatment of a conformer policy.
std::string default_ring_mode();
// "trans": the torsion state of connections without a policy or override setting.
std::string default_torsion_mode();
// "even": the default branch spread.
std::string default_branch_spread();

const vorn_json::RecordDesc<RelaxSpec>& json_record(vorn_json::Tag<RelaxSpec>);
const vorn_json::RecordDesc<Realization>& json_record(vorn_json::Tag<Realization>);
const vorn_json::RecordDesc<EdgeConformerOverride>& json_record(vorn_json::Tag<EdgeConformerOverride>);
const vorn_json::RecordDesc<ConformerPolicy>& json_record(vorn_json::Tag<ConformerPolicy>);

}  // namespace vorn_build::contract
