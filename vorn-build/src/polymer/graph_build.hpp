#pragma once
// Builds the coordinates of a polymer graph from the residue templates of a
// training oligomer: centroid layout, rotated template copies, leaving atoms
// removed, junctions bonded and snapped to their ideal length, optional
// rotatable-edge solver, quality check, staged PDB.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/src/random.hpp"
#include "vorn-build/src/polymer/graph_spec.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "vorn-build/src/polymer/solver.hpp"

namespace vorn_build::polymer {

// The tacticity generator's key is the build seed XOR this value.
inline constexpr std::uint64_t kTacticitySeedSalt = 0x5EED5EEDULL;

struct PolymerBuiltArtifact {
  std::string solute_path;
  std::string source_structure_path;
  std::string conformation_mode;
  std::string tacticity;
  std::map<std::string, std::string> role_template_resnames;  // "head", "repeat", "tail"
  std::map<std::string, std::string> role_applied_resnames;
  std::optional<std::string> uniform_sequence_token;
  std::vector<std::string> sequence_tokens;
  std::vector<std::string> template_sequence_resnames;
  std::vector<std::string> applied_residue_resnames;
  vorn_structure::PackOutput structure;
  BuildQcContext qc_context;
  BuildQcReport qc;
  std::optional<BuildSolverReport> solver;
  std::optional<std::string> source_charge_manifest_path;
  std::optional<std::string> source_topology_path;
  std::uint64_t training_oligomer_n = 0;
  std::uint64_t total_repeat_units = 0;
  std::uint64_t total_residues = 0;
  float centroid_spacing = 0.0f;
};

// `conformation_mode` is "extended" or "random_walk"; `tacticity` one of
// "training", "default", "isotactic", "syndiotactic", "atactic". Writes only
// the staged PDB derived from `output_path`; a failure to write it is an I/O
// error whose field() is that file's path (every other failure has none).
vorn_pack::PResult<PolymerBuiltArtifact> build_polymer_graph(
    const std::string& param_source, const std::optional<std::string>& source_charge_manifest,
    const std::optional<std::string>& source_topology, std::uint64_t training_oligomer_n,
    const std::vector<GraphNodeSpec>& nodes, const std::vector<GraphEdgeSpec>& edges, std::uint64_t root,
    const std::string& conformation_mode, const std::string& tacticity, std::uint64_t seed,
    const std::string& output_path);

// The turn (radians) of node k about its placement direction.
vorn_pack::PResult<float> tacticity_phase(const std::string& mode, std::uint64_t k,
                                          vorn_support::rng::ChaCha12& rng);

// True when following the parent links from `node` reaches `ancestor`
// (a node is its own descendant).
bool is_descendant(const std::vector<std::optional<std::uint64_t>>& parents, std::uint64_t node,
                   std::uint64_t ancestor);

}  // namespace vorn_build::polymer
