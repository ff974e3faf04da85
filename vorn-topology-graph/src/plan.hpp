#pragma once
// Build plan summary, cap and motif records of the topology graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_topology_graph {

struct TerminiRequest {
  std::string head;
  std::string tail;
  bool operator==(const TerminiRequest&) const = default;
};

struct BuildPlan {
  std::string target_mode;
  std::string realization_mode;
  std::vector<std::string> resolved_sequence;
  std::optional<std::string> request_root_node_id;
  std::optional<std::string> expanded_root_node_id;
  std::optional<std::string> root_token;
  std::optional<std::uint64_t> arm_count;
  std::optional<std::uint64_t> max_branch_depth;
  std::optional<bool> graph_has_cycle;
  TerminiRequest requested_termini;
  bool operator==(const BuildPlan&) const = default;
};

// The name of a cap: a unit or motif token and, where the cap can attach in
// more than one way, the motif port or unit junction that attaches. Equal
// when token, port and junction are all equal (none equals only none).
struct CapBinding {
  std::string token;
  std::optional<std::string> port;
  std::optional<std::string> junction;
  bool operator==(const CapBinding&) const = default;
};

struct AppliedCap {
  std::string node_id;
  std::optional<std::string> request_node_id;
  std::uint64_t resid = 0;
  std::string port_name;
  std::string junction;
  CapBinding cap;
  std::string application_source;
  std::string cap_node_id;
  std::uint64_t cap_resid = 0;
  bool operator==(const AppliedCap&) const = default;
};

struct MotifPortBinding {
  std::string port_name;
  std::string node_id;
  std::string junction;
  bool operator==(const MotifPortBinding&) const = default;
};

struct MotifInstance {
  std::string motif_instance_id;
  std::string motif_token;
  std::string request_node_id;
  std::vector<std::string> expanded_node_ids;
  std::vector<std::uint64_t> expanded_resids;
  std::vector<MotifPortBinding> exposed_ports;
  bool operator==(const MotifInstance&) const = default;
};

const vorn_json::RecordDesc<TerminiRequest>& json_record(vorn_json::Tag<TerminiRequest>);
const vorn_json::RecordDesc<BuildPlan>& json_record(vorn_json::Tag<BuildPlan>);
const vorn_json::RecordDesc<CapBinding>& json_record(vorn_json::Tag<CapBinding>);
const vorn_json::RecordDesc<AppliedCap>& json_record(vorn_json::Tag<AppliedCap>);
const vorn_json::RecordDesc<MotifPortBinding>& json_record(vorn_json::Tag<MotifPortBinding>);
const vorn_json::RecordDesc<MotifInstance>& json_record(vorn_json::Tag<MotifInstance>);

}  // namespace vorn_topology_graph
