#pragma once
// The packing request pipeline: a "vorn-pack.agent.v1" request is loaded
// with field paths, validated with coded errors, its components resolved
// (structure files with their charges, polymer build handoffs with their
// topology graphs), turned into a packer configuration with morphology
// regions and orientations, packed, and written out with an MD-ready package
// and a system manifest; progress is streamed as events and every outcome is
// an exit code with an envelope.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "support/src/result.hpp"
#include "support/src/same_file.hpp"
#include "vorn-pack/src/agent/chemistry.hpp"
#include "vorn-pack/src/agent/records_envelope.hpp"
#include "vorn-pack/src/agent/records_manifest.hpp"
#include "vorn-pack/src/agent/records_request.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/io/molecule.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_pack::agent {

using Clock = std::chrono::steady_clock;
using Vec3 = std::array<float, 3>;

// ---------------------------------------------------------------- errors, events, envelopes

// The JSON pointer of a field path ("components[0].source" ->
// "/components/0/source", pieces escaped as RFC 6901 says); a path that
// already is a pointer comes back unchanged; none for a path without pieces.
std::optional<std::string> json_pointer(std::string_view path);
ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message);
ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message);
// The exit code of a failure's kind: 2 for parse and configuration, 4 for
// I/O and placement.
std::int32_t exit_code_of(const PackError& e);
// The envelope of a failed run; an I/O failure that names its request field
// carries that field's pointer.
RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, const PackError& e);
// The envelope of a failure while reading the request's inputs (structure
// files, topologies, manifests, templates): an I/O failure there is
// "E_INPUT_READ" (exit code 4), any other kind as error_to_envelope.
RunErrorEnvelope input_error_to_envelope(std::optional<std::string> run_id, const PackError& e);
// An I/O failure of reading `path`, naming the file; other kinds unchanged.
PackError naming_file(PackError e, std::string_view path);
// A failure of reading the file `path` that the request's `field` (or a
// document it names) gave: "{field} '{path}': {detail}", the kind unchanged.
// The failure is about the request field `at` (a field path or a pointer;
// `field` itself when not given), which the envelope of an I/O failure gives
// as its path.
PackError naming_field(const PackError& e, std::string_view field, std::string_view path,
                       std::optional<std::string> at = std::nullopt);
// An I/O failure of writing the output `path` that the request's field `at`
// names: "cannot write '{path}': {cause}"; other kinds unchanged.
PackError cannot_write(PackError e, std::string_view path, std::string at);
// An envelope from a failure that is already a coded error.
RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, ErrorDetail detail, std::int32_t exit_code);
// Writes the event as one compact JSON line on standard error when `stream`.
void emit_event(const RunEvent& event, bool stream);
std::uint64_t elapsed_ms_since(Clock::time_point start);
std::optional<std::uint64_t> eta_ms(Clock::time_point start, float progress_pct);

// ---------------------------------------------------------------- loading and validation

vorn_support::Result<BuildRequest, RunErrorEnvelope> load_agent_request(std::string_view text);
std::vector<ErrorDetail> validate_request(const BuildRequest& request);
vorn_support::Result<Vec3, ErrorDetail> parse_alignment_axis(std::string_view text);
std::string resolved_output_format(const OutputRequest& outputs);
std::string resolved_md_package_path(const OutputRequest& outputs);
// Where a coordinates file in a PDB format lands when the writer falls back
// to mmCIF (a system the PDB columns cannot hold); none for other formats.
std::optional<std::string> mmcif_fallback_path(const OutputRequest& outputs);
// The path with "." components and repeated separators removed and ".."
// folded into its parent where it can be: two texts that name one file the
// same way compare equal.
std::string normalized_output_path(std::string_view path);

// ---------------------------------------------------------------- the files a request reads

struct LoadedPolymerBuildHandoff;
// The structure, topology and charge manifest of an artifact reference, by
// its request field ("solute", "components[0].source.artifact").
void add_artifact_inputs(vorn_support::same_file::ReadFiles& files, const ArtifactRef& artifact, std::string_view field);
// The build manifest of a polymer build handoff and every file it names.
void add_handoff_inputs(vorn_support::same_file::ReadFiles& files, const PolymerBuildArtifactRef& reference,
                        const LoadedPolymerBuildHandoff& handoff, std::string_view field);
// The water template of explicit solvent and the template of every ion of the catalogue.
void add_template_inputs(vorn_support::same_file::ReadFiles& files, const BuildRequest& request,
                         const ChemistryCatalog* catalog);
// E_OUTPUT_COLLISION at each output (or the mmCIF file the coordinates fall
// back to) that is one of the files the request reads.
std::vector<ErrorDetail> outputs_over_inputs(const OutputRequest& outputs,
                                             const vorn_support::same_file::ReadFiles& inputs);

// ---------------------------------------------------------------- components

// One copy of a component's structure, measured.
struct SoluteContext {
  std::vector<Vec3> positions;
  std::size_t atom_count = 0;
  std::size_t chain_count = 1;
  std::map<std::string, std::size_t> residue_counts;  // residue name -> distinct residues
  double mass_amu = 0.0;
};

struct ResolvedComponent {
  std::string name;
  std::size_t count = 0;
  std::string source_kind;  // "artifact" or "polymer_build"
  std::string kind;
  std::string path;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> build_manifest;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> connectivity_hint;
  std::optional<std::string> parameter_source;
  std::optional<vorn_topology_graph::TopologyGraph> topology_graph_record;
  SourceArtifactDetail source_artifact;
  SoluteContext solute;
  std::optional<float> per_instance_net_charge_e;
  std::optional<std::string> charge_source;
  std::vector<std::string> charge_source_kinds;
  std::optional<BuiltSoluteArtifact> built_solute_artifact;
  std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
  std::optional<PolymerArtifactSummary> polymer_artifact;
  std::optional<PolymerControlsSummary> polymer_controls;
  std::optional<Vec3> aligned_euler;
};

bool is_prmtop_path(std::string_view path);
PResult<std::pair<vorn_structure::io::MoleculeData, SoluteContext>> load_solute_context(
    const std::string& path, const std::optional<std::string>& topology);
// `field` names the artifact in the request ("solute", "components[0].source.artifact")
// for the messages of its failures.
PResult<ResolvedComponent> resolve_artifact_component(std::string name, std::size_t count, const ArtifactRef& artifact,
                                                      std::string_view field = "solute");

struct LoadedPolymerBuildHandoff {
  std::optional<vorn_topology_graph::TopologyGraph> topology_graph_record;
  std::string build_manifest;
  std::string coordinates;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> forcefield_ref;
  vorn_json::Value manifest;
};

vorn_support::Result<LoadedPolymerBuildHandoff, ErrorDetail> load_polymer_build_handoff(
    const PolymerBuildArtifactRef& reference);
PResult<ResolvedComponent> resolve_polymer_build_component(std::string name, std::size_t count,
                                                           const PolymerBuildArtifactRef& reference,
                                                           std::string_view field = "polymer_build");
PResult<std::vector<ResolvedComponent>> resolve_components(const BuildRequest& request);

std::vector<std::string> graph_port_classes(const ResolvedComponent& component);
TopologyGraphInventorySummary topology_graph_inventory_summary(const ResolvedComponent& component);
ComponentInventoryItem component_inventory_item(const ResolvedComponent& component);

// The dotted path of a warning about component `index` (none when the request
// has no component section) and the advisory warnings of resolved components.
std::optional<std::string> component_warning_path(const BuildRequest& request, std::size_t index,
                                                  std::string_view field);
std::vector<ErrorDetail> collect_warnings(const BuildRequest& request, std::span<const ResolvedComponent> components);

// ---------------------------------------------------------------- morphology

struct GraphCohortCounts {
  std::uint64_t typed_component_count = 0;
  std::uint64_t typed_instance_count = 0;
  std::uint64_t linear_instances = 0;
  std::uint64_t branched_instances = 0;
  std::uint64_t cyclic_instances = 0;
  std::uint64_t branched_cyclic_instances = 0;
};

struct Region {
  Vec3 min{};
  Vec3 max{};
};

Region clamp_region_bounds(const Vec3& min, const Vec3& max, const Vec3& box);
Region slab_region_for_instance(const Vec3& box, std::size_t axis, std::uint64_t index, std::uint64_t count);
Region outer_shell_region_for_instance(const Vec3& box, std::size_t axis, std::uint64_t index, std::uint64_t count,
                                       float shell, float margin);
Region central_grid_region_for_instance(const Vec3& box, std::uint64_t index, std::uint64_t count, float margin);
// The region every copy of a component shares in "amorphous_bulk": the
// whole box, as the clamp keeps it.
Region shared_region(const Vec3& box);
// The side of the square grid of columns of `count` aligned copies: the
// smallest g >= 1 with g^2 >= count.
std::uint64_t column_grid_side(std::uint64_t count);
// One column of a ceil(sqrt n) x ceil(sqrt n) grid in the plane across the
// axis, each spanning the inner frame along the axis: the region of an
// aligned copy.
Region column_region_for_instance(const Vec3& box, std::size_t axis, std::uint64_t index, std::uint64_t count,
                                  float margin);
std::optional<Vec3> graph_alignment_axis(const vorn_topology_graph::TopologyGraph& graph);
Vec3 component_principal_axis(const ResolvedComponent& component);
// The unit quaternion (x, y, z, w) of the shortest turn of `from` onto `to`.
std::array<float, 4> quaternion_from_unit_vectors(const Vec3& from, const Vec3& to);
// The placement constraint of one copy of a graph-carrying component in a
// bulk morphology and the hint object describing it.
std::optional<std::pair<std::vector<zodi_core::constraints::ConstraintSpec>, vorn_json::Value>> graph_packing_helper(
    const ResolvedComponent& component, const GraphCohortCounts& cohort, std::string_view mode, const Vec3& box,
    const std::optional<Vec3>& axis, std::uint64_t index, std::uint64_t count);

// The shape of a component's molecule as the checks of held copies use it,
// each figure worked out from its atoms when a check first needs it.
struct HeldShape {
  std::optional<std::array<float, 3>> principal;  // extents along its principal axes, largest first
  std::optional<float> diameter;                  // its largest atom-atom distance
  std::optional<float> thinnest;                  // the thinnest slab that holds it, in any direction
};
// Why copy `index` of `count` of a component, held to its own region of the
// box by the region policy, cannot lie in that region with its constraints
// met within the packer's precision: as the packer would find it, a
// molecule longer than the region's diagonal or thicker than its narrowest
// side, or in a fixed orientation (aligned along `axis`) wider than the
// region along some axis. None when it may lie there.
// `shape` keeps the figures of the component's molecule from one call to
// the next.
std::optional<std::string> held_copy_misfit(const ResolvedComponent& component, HeldShape& shape,
                                            const Region& region, std::string_view policy, std::uint64_t index,
                                            std::uint64_t count, std::optional<std::size_t> axis,
                                            const std::optional<Vec3>& fixed_euler, float precision);
// Why the copies of a component cannot share the periodic box of an
// amorphous bulk, where nothing holds them inside it: a molecule that comes
// within `tolerance` less `precision` of its own image across the box in
// every orientation tried (a fixed set of random turns). None when one
// orientation keeps it clear, or when the molecule is too short to reach
// its image at all. `shape` keeps its figures as for held_copy_misfit.
std::optional<std::string> periodic_copy_misfit(const ResolvedComponent& component, HeldShape& shape,
                                                const Vec3& box, float tolerance, float precision);

// ---------------------------------------------------------------- pack configuration

struct PackPlan {
  config::PackConfig config;
  Vec3 final_box{};
  SoluteContext solute;  // all components together
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
  std::uint64_t salt_pair_count = 0;
  std::optional<float> net_charge_before_neutralization;
  std::string neutralization_policy;
  vorn_json::Value engine_details;
  std::vector<ComponentChargeResolution> component_resolution;
  std::vector<std::string> manifest_paths;
  std::vector<std::string> source_kinds;
  std::optional<std::string> charge_manifest_path;
  std::vector<ComponentInventoryItem> component_inventory;
  std::vector<ErrorDetail> warnings;
  SourceArtifactDetail solute_source;
  std::optional<BuiltSoluteArtifact> built_solute_artifact;
  std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
  std::optional<PolymerArtifactSummary> polymer_artifact;
  std::optional<PolymerControlsSummary> polymer_controls;
  // The first copy held to a region of the box that cannot hold it, as
  // held_copy_misfit says why, or the first component whose copies cannot
  // share the periodic box of an amorphous bulk (periodic_copy_misfit).
  std::optional<std::string> held_misfit;
};

PResult<PackPlan> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog);
// The same from components already resolved.
PResult<PackPlan> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog,
                                    std::vector<ResolvedComponent> components);
PResult<std::uint64_t> estimate_solvent_count_for_density(const Vec3& box, const IonRegistry& ions,
                                                          const std::map<std::string, std::uint64_t>& ion_counts,
                                                          float density, double solute_mass_amu);
std::uint64_t component_count(const PackPlan& plan);

// The room (A^3) a solute of this mass takes from the solvent: its mass at
// 1.35 g/cm^3.
double solute_volume(double mass_amu);
// Why the packer cannot carry out a plan, as a coded error on the request
// field that sets the box; none when it can. Checked before anything is
// packed, by a run and by validation alike: a fixed solute that does not
// fit the box, more mass than the box holds at twice the density of water,
// more atoms than a run packs, a copy held to a region of the box too small
// for it.
std::optional<ErrorDetail> plan_refusal(const BuildRequest& request, const ChemistryCatalog& catalog,
                                        const PackPlan& plan);

// ---------------------------------------------------------------- manifest and package

struct MdReadyCoordinates {
  std::string path;
  std::string format;
  bool write_conect = true;
};
const vorn_json::RecordDesc<MdReadyCoordinates>& json_record(vorn_json::Tag<MdReadyCoordinates>);

struct MdReadyPackageSchema {
  std::string schema_version = "vorn-md.md-ready-package.v1";
  std::optional<std::string> run_id;
  MdReadyCoordinates coordinates;
  PackManifestPath pack_manifest;
  std::string md_package_path;
  bool preserve_topology_graph = true;
  std::vector<std::string> topology_graphs;
  std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
  std::vector<ComponentInventoryItem> component_inventory;
  MdEngineHelpers md_engine_helpers;
  // False when the packing did not converge: the coordinates hold molecules
  // closer than the tolerance and are not ready for MD as they are.
  bool packing_converged = true;
};
const vorn_json::RecordDesc<MdReadyPackageSchema>& json_record(vorn_json::Tag<MdReadyPackageSchema>);

struct PackManifestSchema {
  std::string schema_version{kSchemaVersion};
  std::optional<std::string> run_id;
  SourceSoluteManifestArtifact source_solute_artifact;
  std::optional<BuiltSoluteArtifact> built_solute_artifact;
  std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
  std::optional<PolymerBuildHandoffSummary> md_ready_polymer_handoff;
  std::optional<PolymerArtifactSummary> polymer_artifact;
  std::optional<PolymerControlsSummary> polymer_controls;
  std::optional<std::string> charge_manifest_path;
  std::vector<std::string> charge_manifest_paths;
  std::vector<std::string> charge_source_kinds;
  std::vector<ComponentChargeResolution> component_charge_resolution;
  std::array<float, 3> final_box_size_angstrom{};
  std::array<std::array<float, 3>, 3> final_box_vectors_angstrom{};
  FinalBoxDimensions final_box_dimensions_angstrom;
  std::vector<ManifestInventoryItem> component_inventory;
  std::vector<ErrorDetail> warnings;
  std::uint64_t polymer_chain_count = 0;
  std::map<std::string, std::uint64_t> residue_counts;
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
  std::optional<float> net_charge_before_neutralization;
  std::string neutralization_policy_applied;
  std::optional<std::string> target_salt_name;
  std::optional<float> target_salt_concentration_molar;
  std::optional<std::string> target_salt_formula;
  std::uint64_t achieved_salt_count = 0;
  std::map<std::string, std::uint64_t> achieved_salt_counts_by_species;
  std::string morphology_mode;
  MorphologySummary morphology;
  OutputMetadata output_metadata;
  PackArtifactDigests artifact_digests;
  PackEngineDecisions engine_decisions;
  OutputSummary outputs;
  PackProvenance provenance;
  RunSummary summary;
};
const vorn_json::RecordDesc<PackManifestSchema>& json_record(vorn_json::Tag<PackManifestSchema>);

// The entries of the engine details that name files: the MD-ready package,
// the charge manifests, the component inventory and the polymer build handoff.
void put_path_details(vorn_json::Value& details, const PackPlan& plan, const std::string& md_package);
// A copy of the plan whose paths (and those of its engine details) are as the
// document at `document` names them: relative to its folder, absolute ones
// unchanged. The plan's own paths are the run's, relative to the working
// folder; those inside the values copied from a build manifest are relative
// to that manifest's folder.
PackPlan plan_named_from(const std::string& document, const PackPlan& plan, const std::string& md_package);

// SHA-256 of the record's compact text, 64 lower-case hex digits.
PResult<std::string> hash_value(const BuildRequest& request);
PResult<std::string> hash_value(const config::PackConfig& config);
// "sha256:" and the 64 hex digits of the file's bytes.
PResult<std::string> sha256_file(const std::string& path);

MdReadyPackageSchema build_md_ready_package(const BuildRequest& request, const PackPlan& plan,
                                           const std::string& coordinates_path, const std::string& format,
                                           const std::string& package_path, bool packing_converged = true);
PResult<PackManifestSchema> build_manifest(const BuildRequest& request, const ChemistryCatalog& catalog,
                                           const config::PackConfig& config, const PackPlan& plan,
                                           std::uint64_t total_atoms, const std::string& coordinates_path,
                                           const std::string& format, const std::string& package_path,
                                           const std::optional<std::string>& package_digest);

// ---------------------------------------------------------------- entries

std::pair<std::int32_t, vorn_json::Value> run_request_json(std::string_view text, bool stream);
// The answer to a request that ran out of memory: exit code 4, E_RUNTIME_EXEC.
RunErrorEnvelope out_of_memory_envelope(std::optional<std::string> run_id);
std::pair<std::int32_t, vorn_json::Value> validate_request_json(std::string_view text);
PResult<std::string> schema_json(std::string_view target);
vorn_json::Value capabilities();
PResult<vorn_json::Value> example_request(std::string_view mode);

}  // namespace vorn_pack::agent
