#pragma once
// Branch tree and explicit graph records of a build target: the tree of a
// "branched_polymer" (BranchNode, BranchChild) and the nodes and edges of a
// "polymer_graph" (GraphTargetNode, GraphTargetEdge). Cap bindings inside the
// contract are the topology graph's `CapBinding` record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/reading.hpp"
#include "vorn-topology-graph/src/plan.hpp"

namespace vorn_build::contract {

using vorn_topology_graph::CapBinding;

struct BranchNode;

// One branch hanging off a node: a chain of `sequence` repeated
// `repeat_count` times, bonded by `child_junction` to the parent's
// `parent_junction`, optionally ended by a further node.
struct BranchChild {
  std::string parent_junction;
  std::string child_junction;
  std::vector<std::string> sequence;
  std::size_t repeat_count = 0;
  Boxed<BranchNode> child;
  bool operator==(const BranchChild&) const = default;
};

// One node of a branch tree: the unit it places and its branches in order.
struct BranchNode {
  std::string token;
  std::vector<BranchChild> children;
  bool operator==(const BranchNode&) const = default;
};

struct GraphTargetNode {
  std::string id;
  std::string token;
  std::optional<std::string> applied_resname;
  bool operator==(const GraphTargetNode&) const = default;
};

struct GraphTargetEdge {
  // Absent: the compiled edge is named "{from}:{from_junction}->{to}:{to_junction}#{position from 1}".
  std::optional<std::string> id;
  std::string from;
  std::string to;
  std::string from_junction;
  std::string to_junction;
  std::uint8_t bond_order = 1;
  bool operator==(const GraphTargetEdge&) const = default;
};

const vorn_json::RecordDesc<BranchNode>& json_record(vorn_json::Tag<BranchNode>);
const vorn_json::RecordDesc<BranchChild>& json_record(vorn_json::Tag<BranchChild>);
const vorn_json::RecordDesc<GraphTargetNode>& json_record(vorn_json::Tag<GraphTargetNode>);
const vorn_json::RecordDesc<GraphTargetEdge>& json_record(vorn_json::Tag<GraphTargetEdge>);

}  // namespace vorn_build::contract
