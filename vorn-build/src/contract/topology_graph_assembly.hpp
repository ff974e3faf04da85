#pragma once
// The topology graph of one built polymer: its atoms, bonded terms,
// exclusions and typing derived from the built structure, and its residues,
// connections, caps, motif instances, ports, cycle basis and alignment path
// derived from the compiled plan.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/contract/target.hpp"
#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_build::contract {

struct TopologyGraphInputs {
  std::string request_id;
  const polymer::PolymerBuiltArtifact* built = nullptr;  // atoms, bonds and residue names
  const std::vector<std::string>* sequence_tokens = nullptr;  // per compiled node
  const SourceBundle* bundle = nullptr;
  std::string target_mode;
  std::string realization_mode;
  const std::map<std::string, AppliedJunctionSummary>* applied_junctions = nullptr;
  TerminiPolicy requested_termini;
  const CompiledBuildPlan* plan = nullptr;  // optional: without it the plan-derived fields are empty
  std::optional<vorn_topology_graph::RelaxMetadata> relax_metadata;
};

// The graph record, or none when the structure cannot be described (a bond
// naming an atom beyond the structure, which the builder never writes); the
// file then holds the empty object. Atom numbers count from 1, residue
// numbers are plan node positions + 1. Exclusions are the partners within
// three bonds, the same pairs the overlap measure leaves out and the AMBER
// topology of the run excludes.
std::optional<vorn_topology_graph::TopologyGraph> assemble_topology_graph(const TopologyGraphInputs& in);

// The relax metadata of a relax report: its counts and clash values, the
// overlap metric, and its raw-coordinate path.
vorn_topology_graph::RelaxMetadata relax_metadata_of(const RelaxReport& report);

// The port policies of the plan's motif instances: per (request node, motif)
// pair in byte order, per exposed port in name order, bound to the member
// node the port names. Empty without a plan or motifs.
std::vector<vorn_topology_graph::PortPolicy> port_policies_from_plan(
    const CompiledBuildPlan* plan, const std::map<std::string, MotifEntry>& motif_library);

}  // namespace vorn_build::contract
