#pragma once
// The build target: which polymer a build request asks for. `mode` names the
// kind of chain; the optional fields are the inputs of one mode each; the
// terminus policies and the tacticity apply to every mode. The record carries
// data only: what each mode requires of its fields is checked by the build
// request pipeline.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/graph_target.hpp"

namespace vorn_build::contract {

struct BlockSpec {
  std::string token;
  std::size_t count = 0;
  bool operator==(const BlockSpec&) const = default;
};

// A key missing inside a given termini object reads as "default".
struct TerminiPolicy {
  std::string head = "default";
  std::string tail = "default";
  bool operator==(const TerminiPolicy&) const = default;
};

struct StereoSpec {
  std::string mode = "inherit";
  bool operator==(const StereoSpec&) const = default;
};

struct BuildTarget {
  std::string mode;
  std::optional<std::string> repeat_unit;
  std::optional<std::size_t> n_repeat;
  std::optional<std::vector<std::string>> sequence;
  std::optional<std::size_t> repeat_count;
  std::optional<std::vector<BlockSpec>> blocks;
  // Held in byte order of the keys; a repeated key keeps its last count.
  std::optional<std::map<std::string, std::size_t>> composition;
  std::optional<std::size_t> total_units;
  std::optional<std::size_t> arm_count;
  std::optional<std::size_t> arm_length;
  std::optional<std::string> core_token;
  std::optional<std::vector<std::string>> core_junctions;
  std::optional<std::vector<std::string>> arm_sequence;
  std::optional<std::size_t> arm_repeat_count;
  std::optional<BranchNode> branch_tree;
  std::optional<std::string> graph_root;
  std::optional<std::vector<GraphTargetNode>> graph_nodes;
  std::optional<std::vector<GraphTargetEdge>> graph_edges;
  // A missing termini key gives empty policies for both ends (not "default").
  TerminiPolicy termini{.head = "", .tail = ""};
  // A missing stereochemistry key gives the empty mode (not "inherit").
  StereoSpec stereochemistry{.mode = ""};
  bool operator==(const BuildTarget&) const = default;
};

// The seven target modes in the order the pipeline names them.
inline constexpr std::string_view kTargetModes[] = {
    "linear_homopolymer", "linear_sequence_polymer", "block_copolymer", "random_copolymer",
    "star_polymer",       "branched_polymer",        "polymer_graph"};

// "target mode '{}' unsupported; supported: {}" with the seven modes joined by ", ".
std::string unsupported_target_mode_message(std::string_view mode);

// True when `policy`, trimmed of Unicode white space, is empty or is
// "default", "training" or "source_default" with ASCII letters in any case.
bool is_default_termini_policy(std::string_view policy);

const vorn_json::RecordDesc<BlockSpec>& json_record(vorn_json::Tag<BlockSpec>);
const vorn_json::RecordDesc<TerminiPolicy>& json_record(vorn_json::Tag<TerminiPolicy>);
const vorn_json::RecordDesc<StereoSpec>& json_record(vorn_json::Tag<StereoSpec>);
const vorn_json::RecordDesc<BuildTarget>& json_record(vorn_json::Tag<BuildTarget>);

}  // namespace vorn_build::contract
