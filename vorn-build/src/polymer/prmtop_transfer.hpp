#pragma once
// The AMBER topology of a built polymer, transferred from the training
// oligomer's own topology: per-atom data from the residue templates, every
// term typed against the source's terms, parameter tables copied whole.
#include <string>

#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace vorn_build::polymer {

// The topology record written by `write_polymer_prmtop_from_source`.
vorn_pack::PResult<vorn_structure::io::amber::AmberTopology> transfer_polymer_topology(
    const PolymerBuiltArtifact& built, const vorn_structure::io::amber::AmberTopology& source);

// Reads the source prmtop, transfers, writes `output_path`. Nothing is left
// at the output path when the call fails.
vorn_pack::PStatus write_polymer_prmtop_from_source(const PolymerBuiltArtifact& built,
                                                    const std::string& source_topology_path,
                                                    const std::string& output_path);

}  // namespace vorn_build::polymer
