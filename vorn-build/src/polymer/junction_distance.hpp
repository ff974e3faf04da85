#pragma once
// The expected length of an inter-residue bond: covalent radii of the two
// attach atoms, or the same bond as the training oligomer has it.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "vorn-build/src/polymer/graph_spec.hpp"
#include "vorn-build/src/polymer/templates.hpp"

namespace vorn_build::polymer {

// Residue name to template index; the last template of a name wins.
using TemplateMap = std::map<std::string, std::size_t>;
TemplateMap template_map_of(const std::vector<ResidueTemplate>& templates);

// The template a node uses: its template_resname's entry, else `fallback`.
const ResidueTemplate& node_template(const GraphNodeSpec& node, const std::vector<ResidueTemplate>& templates,
                                     const TemplateMap& map, std::size_t fallback);

vorn_pack::PResult<float> graph_edge_ideal_distance(const GraphEdgeSpec& edge,
                                                    const std::vector<ResidueTemplate>& templates,
                                                    const std::vector<GraphNodeSpec>& nodes, const TemplateMap& map,
                                                    std::size_t fallback);

}  // namespace vorn_build::polymer
