#pragma once
// Polymer graphs over the PMMA training oligomer of tests/data/polymer
// (CH3-[CH2-C(CH3)(COOCH3)]3-H): the methyl head "HDA" bonds by C1, a repeat
// "RPT" by C1 (back) and C2 (front), the hydrogen tail "TLA" by H1. The
// reference topologies of make_pmma_fixture.py are of the same graphs.
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-build/src/polymer/graph_spec.hpp"

namespace polymer_test {

using vorn_build::polymer::GraphEdgeSpec;
using vorn_build::polymer::GraphNodeSpec;

inline const std::string kPolymerData = std::string(VORN_SOURCE_DIR) + "/tests/data/polymer/";
inline const std::string kTraining = kPolymerData + "pmma_training.pdb";
inline const std::string kTrainingTopology = kPolymerData + "pmma_training.prmtop";

inline GraphEdgeSpec edge(std::uint64_t from, std::uint64_t to, std::string parent_atom = "C2",
                          std::string child_atom = "C1") {
  GraphEdgeSpec e;
  e.edge_id = "e" + std::to_string(from) + "_" + std::to_string(to);
  e.from = from;
  e.to = to;
  e.parent_attach_atom = std::move(parent_atom);
  e.child_attach_atom = std::move(child_atom);
  return e;
}

struct Graph {
  std::vector<GraphNodeSpec> nodes;
  std::vector<GraphEdgeSpec> edges;
};

// HDA, `repeats` x RPT, TLA.
inline Graph linear(std::size_t repeats) {
  Graph g;
  g.nodes.push_back({"H", "HDA", "HDA"});
  for (std::size_t k = 0; k < repeats; ++k) g.nodes.push_back({"A", "RPT", "RPT"});
  g.nodes.push_back({"T", "TLA", "TLA"});
  const std::uint64_t last = g.nodes.size() - 1;
  for (std::uint64_t k = 0; k < last; ++k)
    g.edges.push_back(edge(k, k + 1, k == 0 ? "C1" : "C2", k + 1 == last ? "H1" : "C1"));
  return g;
}

// A three-arm star: the head's carbon loses H11 and H12 and carries three
// arms RPT RPT TLA (nodes 1-3, 4-6, 7-9).
inline Graph branched() {
  Graph g;
  g.nodes.push_back({"H", "HDA", "HDA"});
  for (int arm = 0; arm < 3; ++arm) {
    g.nodes.push_back({"A", "RPT", "RPT"});
    g.nodes.push_back({"A", "RPT", "RPT"});
    g.nodes.push_back({"T", "TLA", "TLA"});
  }
  for (std::uint64_t arm = 0; arm < 3; ++arm) {
    const std::uint64_t first = 1 + 3 * arm;
    g.edges.push_back(edge(0, first, "C1", "C1"));
    g.edges.push_back(edge(first, first + 1, "C2", "C1"));
    g.edges.push_back(edge(first + 1, first + 2, "C2", "H1"));
  }
  g.edges[0].parent_leaving_atoms = {"H11"};
  g.edges[3].parent_leaving_atoms = {" H12 "};
  return g;
}

}  // namespace polymer_test
