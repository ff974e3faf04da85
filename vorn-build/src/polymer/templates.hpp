#pragma once
// The training oligomer of a parameter source: finding it (a parameter
// bundle, a structure file or a folder holding one under a fixed name) and
// cutting it into one residue template per residue.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_build::polymer {

inline constexpr const char* kParamBundleTag = "polymer-param-source.bundle.v1";
inline constexpr const char* kPackParamBundleTag = "vorn-pack.polymer-param.v1";

// The small JSON file that points at the training artifacts.
struct PolymerParamBundle {
  std::string version;
  std::string training_structure;             // relative to the bundle's folder unless absolute
  std::optional<std::string> topology_ref;    // used as written
  std::optional<std::string> charge_manifest; // relative to the bundle's folder unless absolute
  bool operator==(const PolymerParamBundle&) const = default;
};

struct ResolvedParamSource {
  std::string param_source_path;
  std::string source_structure_path;
  std::optional<std::string> source_topology_path;
  std::optional<std::string> source_charge_manifest_path;
  bool operator==(const ResolvedParamSource&) const = default;
};

// One residue of the training oligomer.
struct ResidueTemplate {
  std::string resname;  // trimmed name of the residue's last atom, "MOL" when empty
  std::vector<vorn_structure::AtomRecord> atoms;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;  // (i, j) into atoms, i < j
  std::array<float, 3> centroid{};
  bool operator==(const ResidueTemplate&) const = default;
};

vorn_pack::PResult<ResolvedParamSource> resolve_polymer_param_source(
    const std::string& path, const std::optional<std::string>& charge_manifest_override,
    const std::optional<std::string>& topology_override);

// Reads the training structure and cuts it into residues (a new residue at
// every change of chain or residue number), with the bonds of the file or,
// when it has none, bonds inferred from covalent radii.
vorn_pack::PResult<std::vector<ResidueTemplate>> load_training_templates(const std::string& structure_path);

// "<dir>/<stem>_built_solute.pdb" for an output path "<dir>/<stem>.<ext>".
std::string stage_polymer_output_path(const std::string& output_path);

const vorn_json::RecordDesc<PolymerParamBundle>& json_record(vorn_json::Tag<PolymerParamBundle>);

}  // namespace vorn_build::polymer
