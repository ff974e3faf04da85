/*
 * Declares plain value structs for these records, each compared member by member through a
 * defaulted operator==. It also declares the json_record overloads, defined in connections.cpp,
 * that describe their JSON keys. Members a record may lack are std::optional, and RelaxMetadata
 * takes its metric default from default_relax_overlap_metric at construction.
 */
#pragma once
// Connection, cycle, conformer, alignment and relaxation records of the
// topology graph. Residue ids here are plan node positions counted from 1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_topology_graph {

// The overlap measure a relaxation record names when its document leaves it
// out: "vdw_overlap_pairs_excluding_1_2_and_1_3". A build names its own.
std::string default_relax_overlap_metric();

struct ConnectionDefinition {
  std::optional<std::string> edge_id;
  // parent_resid and child_resid are unsigned and count from 1, so the default 0 names no node.
  std::uint64_t parent_resid = 0;
  std::uint64_t child_resid = 0;
  std::string parent_port;
  std::string child_port;
  std::string parent_junction;
  std::string child_junction;
  std::string parent_attach_atom;
  std::string child_attach_atom;
  std::vector<std::string> parent_leaving_atoms;
  std::vector<std::string> child_leaving_atoms;
  std::uint8_t bond_order = 0;
  bool operator==(const ConnectionDefinition&) const = default;
};

struct CycleRecord {
  std::string cycle_id;
  std::vector<std::string> node_ids;
  // residue_ids and node_ids are separate lists, and nothing in the type keeps them the same
  // length.
  std::vector<std::uint64_t> residue_ids;
  std::vector<std::string> edge_ids;
  bool operator==(const CycleRecord&) const = default;
};

struct AlignmentPath {
  std::string kind;
  std::vector<std::uint64_t> residue_ids;
  std::vector<std::string> node_ids;
  bool operator==(const AlignmentPath&) const = default;
};

struct ConformerEdge {
  std::string edge_id;
  std::string layout_mode;
  std::string torsion_mode;
  std::optional<float> torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;  // lower, upper
  std::optional<std::string> ring_mode;
  bool operator==(const ConformerEdge&) const = default;
};

struct RelaxMetadata {
  std::string mode;
  std::uint64_t steps_requested = 0;
  std::uint64_t steps_executed = 0;
  float initial_max_clash = 0.0f;
  float final_max_clash = 0.0f;
  std::uint64_t initial_overlap_pairs = 0;
  std::uint64_t final_overlap_pairs = 0;
  // The function is called at each construction, so the default string is written once, in
  // connections.cpp, and this header holds no literal for it.
  std::string overlap_metric = default_relax_overlap_metric();
  float rms_displacement = 0.0f;
  std::optional<std::string> raw_coordinates;
  bool operator==(const RelaxMetadata&) const = default;
};

// Overloads chosen by the Tag<T> argument, each returning a reference to a description built once
// in connections.cpp.
const vorn_json::RecordDesc<ConnectionDefinition>& json_record(vorn_json::Tag<ConnectionDefinition>);
const vorn_json::RecordDesc<CycleRecord>& json_record(vorn_json::Tag<CycleRecord>);
const vorn_json::RecordDesc<AlignmentPath>& json_record(vorn_json::Tag<AlignmentPath>);
const vorn_json::RecordDesc<ConformerEdge>& json_record(vorn_json::Tag<ConformerEdge>);
const vorn_json::RecordDesc<RelaxMetadata>& json_record(vorn_json::Tag<RelaxMetadata>);

}  // namespace vorn_topology_graph
