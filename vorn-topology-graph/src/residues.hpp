#pragma once
// Residue and port records of the topology graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-topology-graph/src/plan.hpp"

namespace vorn_topology_graph {

// One bonding port of a residue: "head" or "tail".
struct ResiduePort {
  std::string name;
  std::optional<std::string> attach_atom;  // optional without a default
  std::vector<std::string> leaving_atoms;
  bool operator==(const ResiduePort&) const = default;
};

struct Residue {
  std::uint64_t resid = 0;
  std::string resname;
  std::optional<std::string> node_id;
  std::optional<std::string> request_node_id;
  std::optional<std::string> sequence_token;
  std::optional<std::string> token_kind;
  std::optional<std::string> source_token;
  std::optional<std::string> motif_instance_id;
  std::optional<std::string> motif_token;
  std::optional<std::uint64_t> branch_depth;
  std::optional<std::string> branch_path;
  std::vector<std::uint64_t> atom_indices;
  std::vector<ResiduePort> ports;
  bool operator==(const Residue&) const = default;
};

// An exposed port of a motif instance that is neither joined nor capped.
struct OpenPort {
  std::string node_id;
  std::optional<std::string> request_node_id;
  std::uint64_t resid = 0;
  std::string port_name;
  std::string junction;
  std::optional<std::string> port_class;
  bool operator==(const OpenPort&) const = default;
};

// An exposed port of a motif instance with its declared cap policy.
struct PortPolicy {
  std::string node_id;
  std::optional<std::string> request_node_id;
  std::uint64_t resid = 0;
  std::string port_name;
  std::string junction;
  std::optional<std::string> port_class;
  std::optional<CapBinding> default_cap;
  std::vector<CapBinding> allowed_caps;  // empty: any cap is allowed
  bool operator==(const PortPolicy&) const = default;
};

const vorn_json::RecordDesc<ResiduePort>& json_record(vorn_json::Tag<ResiduePort>);
const vorn_json::RecordDesc<Residue>& json_record(vorn_json::Tag<Residue>);
const vorn_json::RecordDesc<OpenPort>& json_record(vorn_json::Tag<OpenPort>);
const vorn_json::RecordDesc<PortPolicy>& json_record(vorn_json::Tag<PortPolicy>);

}  // namespace vorn_topology_graph
