#pragma once
// The libraries of a source bundle: units (residue templates with their
// junction bindings), motifs (small graphs of units used as one token) and
// junctions (the chemistry of one kind of inter-unit bond).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/graph_target.hpp"

namespace vorn_build::contract {

struct UnitEntry {
  std::optional<std::string> display_name;
  // Port name ("head", "tail", ...) to a junction name of the junction library.
  std::map<std::string, std::string> junctions;
  std::optional<std::string> template_resname;
  bool operator==(const UnitEntry&) const = default;
};

struct MotifNodeEntry {
  std::string id;
  std::string token;
  std::optional<std::string> applied_resname;
  bool operator==(const MotifNodeEntry&) const = default;
};

struct MotifEdgeEntry {
  std::string from;
  std::string to;
  std::string from_junction;
  std::string to_junction;
  std::uint8_t bond_order = 1;
  bool operator==(const MotifEdgeEntry&) const = default;
};

struct ExposedPortSpec {
  std::string node_id;
  std::string junction;
  std::optional<std::string> port_class;
  std::optional<CapBinding> default_cap;
  // Empty: every cap is allowed.
  std::vector<CapBinding> allowed_caps;
  bool operator==(const ExposedPortSpec&) const = default;
};

struct MotifEntry {
  std::optional<std::string> display_name;
  std::optional<std::string> root_node_id;
  std::vector<MotifNodeEntry> nodes;
  std::vector<MotifEdgeEntry> edges;
  std::map<std::string, ExposedPortSpec> exposed_ports;
  bool operator==(const MotifEntry&) const = default;
};

struct JunctionSelector {
  std::string scope;
  std::string selector;
  bool operator==(const JunctionSelector&) const = default;
};

struct JunctionEntry {
  JunctionSelector attach_atom;
  std::vector<JunctionSelector> leaving_atoms;
  std::uint8_t bond_order = 0;  // required when read
  std::vector<JunctionSelector> anchor_atoms;
  std::optional<std::string> notes;
  bool operator==(const JunctionEntry&) const = default;
};

const vorn_json::RecordDesc<UnitEntry>& json_record(vorn_json::Tag<UnitEntry>);
const vorn_json::RecordDesc<MotifNodeEntry>& json_record(vorn_json::Tag<MotifNodeEntry>);
const vorn_json::RecordDesc<MotifEdgeEntry>& json_record(vorn_json::Tag<MotifEdgeEntry>);
const vorn_json::RecordDesc<ExposedPortSpec>& json_record(vorn_json::Tag<ExposedPortSpec>);
const vorn_json::RecordDesc<MotifEntry>& json_record(vorn_json::Tag<MotifEntry>);
const vorn_json::RecordDesc<JunctionSelector>& json_record(vorn_json::Tag<JunctionSelector>);
const vorn_json::RecordDesc<JunctionEntry>& json_record(vorn_json::Tag<JunctionEntry>);

}  // namespace vorn_build::contract
