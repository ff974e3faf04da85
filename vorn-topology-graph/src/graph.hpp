#pragma once
// The topology graph document "vorn-build.topology-graph.v5": the record of
// one built polymer, written by a build and read back by a packing request.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "support/src/result.hpp"
#include "vorn-topology-graph/src/atoms.hpp"
#include "vorn-topology-graph/src/connections.hpp"
#include "vorn-topology-graph/src/json_rules.hpp"
#include "vorn-topology-graph/src/plan.hpp"
#include "vorn-topology-graph/src/residues.hpp"

namespace vorn_topology_graph {

// "vorn-build.topology-graph.v5".
std::string default_topology_graph_version();

struct TopologyGraph {
  std::string schema_version = default_topology_graph_version();  // also read as "version"
  std::string request_id;
  std::string bundle_id;
  BuildPlan build_plan;
  std::vector<Atom> atoms;
  std::vector<Pair> bonds;
  std::vector<Angle> angles;
  std::vector<Torsion> dihedrals;
  std::vector<Torsion> impropers;
  std::vector<Exclusion> exclusions;
  std::vector<BranchPoint> branch_points;
  std::vector<Pair> residue_connections;
  std::vector<InterResidueBond> inter_residue_bonds;
  std::vector<ConnectionDefinition> connection_definitions;
  NonbondedTyping nonbonded_typing;
  std::vector<Residue> residues;
  std::vector<std::string> sequence;
  std::vector<std::string> template_sequence_resnames;
  std::vector<std::string> applied_residue_resnames;
  std::vector<MotifInstance> motif_instances;
  std::vector<CycleRecord> cycle_basis;
  std::vector<OpenPort> open_ports;
  std::vector<PortPolicy> port_policies;
  std::vector<AppliedCap> applied_caps;
  std::vector<ConformerEdge> conformer_edges;
  std::vector<AlignmentPath> alignment_paths;
  std::optional<RelaxMetadata> relax_metadata;
  vorn_json::Value metadata;  // any JSON value; null by default
  bool operator==(const TopologyGraph&) const = default;
};

const vorn_json::RecordDesc<TopologyGraph>& json_record(vorn_json::Tag<TopologyGraph>);

// A failure of reading, checking or writing a document, with the error code
// and the JSON pointer of the request item it belongs to.
struct GraphError {
  std::string code;     // "E_CONFIG_VALIDATION" or "E_OUTPUT_WRITE"
  std::string path;     // "/polymer_build/topology_graph" or "/artifacts/topology_graph"
  std::string message;
};
template <class T>
using GraphResult = vorn_support::Result<T, GraphError>;
using GraphStatus = vorn_support::Status<GraphError>;

inline constexpr std::string_view kGraphReadCode = "E_CONFIG_VALIDATION";
inline constexpr std::string_view kGraphReadPath = "/polymer_build/topology_graph";
inline constexpr std::string_view kGraphWriteCode = "E_OUTPUT_WRITE";
inline constexpr std::string_view kGraphWritePath = "/artifacts/topology_graph";

// The document's value tree: keys sorted at every level.
vorn_json::Value topology_graph_value(const TopologyGraph& graph);
// The document's text: the pretty rendering of its value tree, streamed from
// the record, followed by one newline.
std::string topology_graph_text(const TopologyGraph& graph);
// Writes the text in one piece, replacing any earlier file at `path` (written
// beside it first and renamed over it, so a reader never sees half a file).
GraphStatus write_topology_graph(const std::filesystem::path& path, const TopologyGraph& graph);

// Reads a document from its whole text: "failed to read topology_graph: {}"
// when the text is not UTF-8, "failed to parse topology_graph: {}" with the
// reader's message, line and column.
GraphResult<TopologyGraph> parse_topology_graph(std::string_view text);
// Reads a document file whole, then as parse_topology_graph; an unreadable
// file gives "failed to read topology_graph: {}" with the cause.
GraphResult<TopologyGraph> read_topology_graph(const std::filesystem::path& path);

// The checks made on a read document against its build manifest: the version
// tag, "request_id" against the manifest's "/request_id" and "bundle_id"
// against "/source_bundle/bundle_id" (a manifest value that is missing or not
// a string is not compared).
GraphStatus check_topology_graph_identity(const TopologyGraph& graph, const vorn_json::Value& manifest);
// The numbers of atom and residue records against the coordinates that come
// with the graph.
GraphStatus check_topology_graph_counts(const TopologyGraph& graph, std::size_t atom_count,
                                        std::size_t residue_count);

// The root schema of the document ("title": "TopologyGraph", 23 definitions),
// as a value tree and as pretty text without a trailing newline.
vorn_json::Value topology_graph_schema_document();
std::string topology_graph_schema_text();

}  // namespace vorn_topology_graph
