// The components of a packing request: structure files measured once with
// their per-copy charges, polymer build handoffs checked against their build
// manifests and topology graphs, and the inventory entries they give.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "support/src/document_path.hpp"
#include "support/src/os_error.hpp"
#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-pack/src/charge.hpp"
#include "vorn-pack/src/file_text.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace vorn_pack::agent {

namespace {

namespace path = vorn_support::path;
namespace document_path = vorn_support::document_path;
// The build manifest's schema_version, or failing that its version, must equal this text exactly.
constexpr std::string_view kBuildManifestTag = "vorn-build.manifest.v1";

// Elements are matched trimmed and lower-cased. Any element not in the table, including an empty
// one, counts as 12.011 amu.
double element_mass(std::string_view element) {
  const std::string e = vorn_support::to_ascii_lower(vorn_support::trim(element));
  static const std::map<std::string, double, std::less<>> masses = {
      {"h", 1.008},   {"n", 14.007},  {"o", 15.999},  {"f", 18.998},  {"p", 30.974},  {"s", 32.06},
      {"k", 39.098},  {"na", 22.99},  {"mg", 24.305}, {"cl", 35.45},  {"ca", 40.078}, {"zn", 65.38}};
  const auto it = masses.find(e);
  return it == masses.end() ? 12.011 : it->second;
}

// Distinct (chain, residue number, residue name) combinations.
using ResidueKey = std::tuple<char32_t, std::int32_t, std::string>;

// Counts residues as distinct (chain, number, name) keys, so equal numbers on different chains
// stay separate.
std::size_t residue_count_of(const std::vector<vorn_structure::AtomRecord>& atoms) {
  std::set<ResidueKey> seen;
  for (const auto& a : atoms) seen.emplace(a.chain, a.resid, a.resname);
  return seen.size();
}

// The per-copy net charge, a label for where it came from, and the kinds of charge field found.
struct ChargeInfo {
  std::optional<float> per_instance;
  std::optional<std::string> source;
  std::vector<std::string> kinds;
};

// From the charge manifest when there is one, else from a prmtop topology;
// failures name the file and the field that gave it.
// `manifest_at` and `topology_at` are the request fields a failure is about,
// when not the named fields themselves.
PResult<ChargeInfo> resolve_charge(const std::optional<std::string>& manifest, const std::optional<std::string>& topology,
                                   std::string_view manifest_field, std::string_view topology_field,
                                   const std::optional<std::string>& manifest_at = std::nullopt,
                                   const std::optional<std::string>& topology_at = std::nullopt) {
  ChargeInfo out;
  // A charge manifest wins over any topology. A topology is used only when its extension is
  // prmtop. With neither, every field stays empty. From a manifest, source is set only when it
  // gives a net charge.
  if (manifest) {
    auto loaded = charge::load_charge_manifest(*manifest);
    if (!loaded.ok()) return Err(naming_field(loaded.error(), manifest_field, *manifest, manifest_at));
    const charge::ChargeManifest& m = *loaded;
    out.kinds = charge::charge_manifest_field_kinds(m);
    out.per_instance = m.net_charge_e;
    if (m.net_charge_e) out.source = "charge_manifest.net_charge_e";
  } else if (topology && is_prmtop_path(*topology)) {
    auto total = charge::compute_solute_net_charge_from_prmtop(*topology);
    if (!total.ok()) return Err(naming_field(PackError::from(total.error()), topology_field, *topology, topology_at));
    out.per_instance = total->second;
    out.source = total->first;
    out.kinds = {"prmtop.total_charge"};
  }
  return out;
}

// Walks '/'-separated keys after the first character, descending only through objects. Segments
// are used literally. A non-object on the way, or a missing key, gives null. An empty pointer
// gives the value itself. For example, "/artifacts/coordinates" reads artifacts, then coordinates.
const vorn_json::Value* pointer(const vorn_json::Value& v, std::string_view ptr) {
  const vorn_json::Value* cur = &v;
  std::size_t i = 1;
  while (cur && i <= ptr.size()) {
    const std::size_t j = std::min(ptr.find('/', i), ptr.size());
    if (!cur->is_object()) return nullptr;
    cur = cur->find(ptr.substr(i, j - i));
    i = j + 1;
  }
  return cur;
}

std::optional<std::string> string_at(const vorn_json::Value& v, std::string_view ptr) {
  const vorn_json::Value* x = pointer(v, ptr);
  if (x && x->is_string()) return x->as_string();
  return std::nullopt;
}

// The first pointer wins when it holds a string; the second is tried only otherwise.
std::optional<std::string> manifest_string_path(const vorn_json::Value& manifest, std::string_view a, std::string_view b) {
  if (auto s = string_at(manifest, a)) return s;
  return string_at(manifest, b);
}

// Missing paths give a JSON null copy rather than a pointer.
vorn_json::Value value_at(const vorn_json::Value& v, std::string_view ptr) {
  const vorn_json::Value* x = pointer(v, ptr);
  return x ? *x : vorn_json::Value();
}

// A non-array gives nullopt; non-string elements are dropped, so an array with no strings gives an
// empty list.
std::optional<std::vector<std::string>> string_list(const vorn_json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Only values stored as unsigned integers count; negative or fractional numbers give nullopt.
std::optional<std::uint64_t> count_at(const vorn_json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const vorn_json::Value* x = v.find(key);
  if (x && x->kind() == vorn_json::Value::Kind::UInt) return x->as_u64();
  return std::nullopt;
}

std::optional<std::string> text_at(const vorn_json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const vorn_json::Value* x = v.find(key);
  if (x && x->is_string()) return x->as_string();
  return std::nullopt;
}

// Any successful stat counts, so a directory also exists here.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Where a handoff's topology graph path came from, and the folder it was
// resolved from: "polymer_build.topology_graph 'g.json', resolved from the
// build manifest's folder 'out'".
std::string graph_origin(const PolymerBuildArtifactRef& ref, const vorn_json::Value& manifest, const std::string& given) {
  std::string origin;
  // A path given in the request is attributed to polymer_build.topology_graph; otherwise to
  // whichever manifest key held it, with artifacts checked first, as when loading.
  if (ref.topology_graph) {
    origin = "polymer_build.topology_graph '" + given + "'";
  } else {
    const char* key = string_at(manifest, "/artifacts/topology_graph") ? "artifacts.topology_graph"
                                                                        : "md_ready_handoff.topology_graph";
    origin = std::string(key) + " '" + given + "' of build manifest '" + ref.build_manifest + "'";
  }
  if (path::is_absolute(given)) return origin;
  const auto folder = path::parent(ref.build_manifest);
  // A manifest path without a folder reports ".".
  const std::string_view dir = folder && !folder->empty() ? *folder : std::string_view(".");
  return origin + ", resolved from the build manifest's folder '" + std::string(dir) + "'";
}

// A graph file that cannot be read or parsed, named by the path tried after
// the fixed opening: "failed to read topology_graph: '{path}' ({origin}): {cause}",
// "failed to parse topology_graph: ..." the same. Other failures keep their text.
std::string graph_failure_naming_path(const std::string& message, const std::string& tried, const std::string& origin) {
  const std::string_view m(message);
  for (std::string_view opening : {"failed to read topology_graph: ", "failed to parse topology_graph: "})
    if (m.starts_with(opening))
      return std::string(opening) + "'" + tried + "' (" + origin + "): " + std::string(m.substr(opening.size()));
  return message;
}

// Every handoff failure carries the code E_CONFIG_VALIDATION and a pointer under /polymer_build,
// which resolve_polymer_build_component rewrites into the request's field.
vorn_support::Err<ErrorDetail> handoff_error(std::string p, std::string message) {
  return vorn_support::Err(error_detail("E_CONFIG_VALIDATION", std::move(p), std::move(message)));
}

}  // namespace

// ---------------------------------------------------------------- artifacts

bool is_prmtop_path(std::string_view p) {
  // The extension must be valid UTF-8 and equal "prmtop" in any ASCII case, so "x.PRMTOP"
  // qualifies.
  const auto ext = path::extension(p);
  if (!ext || !vorn_support::unicode::is_valid_utf8(*ext)) return false;
  return ext->size() == 6 && vorn_support::to_ascii_lower(*ext) == "prmtop";
}

PResult<std::pair<vorn_structure::io::MoleculeData, SoluteContext>> load_solute_context(
    const std::string& p, const std::optional<std::string>& topology) {
  const auto ext = path::extension(p);
  // The reader's format is the lower-cased extension, or empty when there is none or it is not
  // valid UTF-8.
  const std::string format =
      ext && vorn_support::unicode::is_valid_utf8(*ext) ? vorn_support::to_ascii_lower(*ext) : std::string();
  auto data = vorn_structure::io::read_molecule(p, format, false, true, topology);
  if (!data.ok()) return Err(PackError::from(data.error()));  // the callers name the file and its field
  SoluteContext ctx;
  std::set<char32_t> chains;
  std::set<ResidueKey> residues;
  for (const auto& a : data->atoms) {
    ctx.positions.push_back(a.position);
    chains.insert(a.chain);
    ctx.mass_amu += element_mass(a.element);
    // Each distinct residue key is tallied once under its residue name. For example, residue 1 ALA
    // on chains A and B gives ALA 2.
    if (residues.emplace(a.chain, a.resid, a.resname).second) ++ctx.residue_counts[a.resname];
  }
  ctx.atom_count = data->atoms.size();
  // The chain count is at least 1, even for a structure without atoms.
  ctx.chain_count = chains.empty() ? 1 : chains.size();
  return std::pair<vorn_structure::io::MoleculeData, SoluteContext>(std::move(*data), std::move(ctx));
}

PResult<ResolvedComponent> resolve_artifact_component(std::string name, std::size_t count, const ArtifactRef& a,
                                                      std::string_view field) {
  auto read = load_solute_context(a.path, a.topology);
  // A read failure is reported against the field's path entry, such as
  // "components[0].source.artifact.path".
  if (!read.ok()) return Err(naming_field(read.error(), std::string(field) + ".path", a.path));
  auto loaded = std::move(*read);
  const ChargeInfo charge =
      VORN_TRY(resolve_charge(a.charge_manifest, a.topology, std::string(field) + ".charge_manifest", std::string(field) + ".topology"));
  ResolvedComponent c;
  c.name = std::move(name);
  c.count = count;
  c.source_kind = "artifact";
  // Artifacts without a kind are "assembly".
  c.kind = a.kind.value_or("assembly");
  c.path = a.path;
  c.topology = a.topology;
  c.charge_manifest = a.charge_manifest;
  c.connectivity_hint = a.connectivity_hint;
  c.parameter_source = a.parameter_source;
  c.source_artifact.kind = c.kind;
  c.source_artifact.path = a.path;
  c.source_artifact.topology = a.topology;
  c.source_artifact.charge_manifest = a.charge_manifest;
  c.source_artifact.connectivity_hint = a.connectivity_hint;
  c.source_artifact.parameter_source = a.parameter_source;
  c.solute = std::move(loaded.second);
  c.per_instance_net_charge_e = charge.per_instance;
  c.charge_source = charge.source;
  c.charge_source_kinds = charge.kinds;
  return c;
}

// ---------------------------------------------------------------- polymer build handoffs

vorn_support::Result<LoadedPolymerBuildHandoff, ErrorDetail> load_polymer_build_handoff(
    const PolymerBuildArtifactRef& ref) {
  // A blank or whitespace-only manifest path is refused before any read.
  if (vorn_support::trim(ref.build_manifest).empty())
    return handoff_error("/polymer_build/build_manifest", "polymer_build.build_manifest cannot be empty");
  auto text = file_text::read_all(ref.build_manifest);
  if (!text.ok())
    return handoff_error("/polymer_build/build_manifest",
                         "failed to read build manifest '" + ref.build_manifest + "': " + text.error().text());
  auto manifest = vorn_json::parse(*text);
  if (!manifest.ok())
    return handoff_error("/polymer_build/build_manifest", "failed to parse build manifest '" + ref.build_manifest +
                                                              "': " + manifest.error().to_string());
  std::string version;
  if (manifest->is_object()) {
    const vorn_json::Value* v = manifest->find("schema_version");
    if (!v) v = manifest->find("version");
    if (v && v->is_string()) version = v->as_string();
  }
  // A missing or non-string version compares as empty, so it fails here with an empty quoted
  // version.
  if (version != kBuildManifestTag)
    return handoff_error("/polymer_build/build_manifest", "unsupported polymer build manifest version '" + version +
                                                              "'; expected " + std::string(kBuildManifestTag));
  LoadedPolymerBuildHandoff h;
  h.build_manifest = ref.build_manifest;
  // Coordinates come from the request or from artifacts.coordinates; md_ready_handoff is not
  // consulted for them.
  std::optional<std::string> coordinates = ref.coordinates ? ref.coordinates : string_at(*manifest, "/artifacts/coordinates");
  if (!coordinates)
    return handoff_error("/polymer_build/coordinates",
                         "polymer_build handoff requires coordinates or artifacts.coordinates in build manifest");
  // The request's value wins; otherwise artifacts.{key}, then md_ready_handoff.{key}.
  const auto from_manifest = [&](const std::optional<std::string>& given, const char* key) {
    return given ? given
                 : manifest_string_path(*manifest, std::string("/artifacts/") + key,
                                        std::string("/md_ready_handoff/") + key);
  };
  const auto charge_manifest = from_manifest(ref.charge_manifest, "charge_manifest");
  const auto topology = from_manifest(ref.topology, "topology");
  const auto graph = from_manifest(ref.topology_graph, "topology_graph");
  // The force field comes only from the manifest; the request cannot override it.
  const auto forcefield = manifest_string_path(*manifest, "/artifacts/forcefield_ref", "/md_ready_handoff/forcefield_ref");
  if (graph) {
    // The graph path is resolved against the build manifest's location before reading.
    const std::string graph_path = document_path::resolve(ref.build_manifest, *graph);
    auto record = vorn_topology_graph::read_topology_graph(graph_path);
    if (!record.ok())
      return handoff_error("/polymer_build/topology_graph",
                           graph_failure_naming_path(record.error().message, graph_path,
                                                     graph_origin(ref, *manifest, *graph)));
    // A graph that reads but fails the identity check against this manifest is rejected.
    auto identity = vorn_topology_graph::check_topology_graph_identity(*record, *manifest);
    if (!identity.ok()) return handoff_error("/polymer_build/topology_graph", identity.error().message);
    h.topology_graph_record = std::move(*record);
    h.topology_graph = graph_path;
  }
  auto resolve = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return document_path::resolve(ref.build_manifest, *p);
  };
  h.coordinates = document_path::resolve(ref.build_manifest, *coordinates);
  h.charge_manifest = resolve(charge_manifest);
  h.topology = resolve(topology);
  // The force field as the manifest names it, from its folder; a manifest
  // written before that named it from the source bundle's folder. Listed only
  // where the file is.
  const auto existing = [](std::optional<std::string> p) { return p && exists(*p) ? p : std::nullopt; };
  h.forcefield_ref = existing(resolve(forcefield));
  // The bundle fallback applies only when the manifest named a force field, the first resolution
  // found no file, and a bundle_path exists. The bundle path is resolved against the manifest, and
  // the force field against that.
  if (const auto bundle = string_at(*manifest, "/source_bundle/bundle_path"); forcefield && !h.forcefield_ref && bundle)
    h.forcefield_ref = existing(document_path::resolve(document_path::resolve(ref.build_manifest, *bundle), *forcefield));
  // The manifest is moved last because the lambdas above read *manifest.
  h.manifest = std::move(*manifest);
  return h;
}

PResult<ResolvedComponent> resolve_polymer_build_component(std::string name, std::size_t count,
                                                           const PolymerBuildArtifactRef& ref, std::string_view field) {
  auto loaded = load_polymer_build_handoff(ref);
  if (!loaded.ok()) {
    // The handoff's errors point into a top-level polymer_build: the field under `field`.
    const std::string& pointer = loaded.error().path.value_or("/polymer_build");
    // The first pointer segment is replaced by `field`, and the rest are joined with dots. For
    // example, "/polymer_build/topology_graph" under "components[0].source.polymer_build" becomes
    // "components[0].source.polymer_build.topology_graph".
    std::string at(field);
    for (std::size_t i = pointer.find('/', 1); i != std::string::npos; i = pointer.find('/', i + 1))
      at += "." + pointer.substr(i + 1, pointer.find('/', i + 1) - i - 1);
    return Err(PackError::InvalidConfig(at + ": " + loaded.error().message));
  }
  LoadedPolymerBuildHandoff& h = *loaded;
  const vorn_json::Value& m = h.manifest;
  // Absent sections become JSON null, which the accessors below treat as having no values.
  const vorn_json::Value target = value_at(m, "/normalized_request/target");
  const vorn_json::Value realization =
      m.is_object() && m.find("realization") ? *m.find("realization") : value_at(m, "/normalized_request/realization");
  const vorn_json::Value summary = value_at(m, "/summary");
  const vorn_json::Value source_bundle = value_at(m, "/source_bundle");
  const vorn_json::Value source_ref = value_at(m, "/normalized_request/source_ref");

  // A file the build manifest names, reported with the field that named the manifest.
  const std::string from_manifest = std::string(field) + ".build_manifest '" + h.build_manifest + "' names";
  // The request field of a file: its own when the request gave it, else the manifest's.
  const auto field_of = [&](bool given, const char* key) {
    // Given in the request gives "x.coordinates"; taken from the manifest gives
    // "x.build_manifest".
    return std::string(field) + (given ? std::string(".") + key : std::string(".build_manifest"));
  };
  auto read = load_solute_context(h.coordinates, h.topology);
  if (!read.ok())
    return Err(naming_field(read.error(), from_manifest + " the coordinates", h.coordinates,
                            field_of(ref.coordinates.has_value(), "coordinates")));
  auto structure = std::move(*read);
  // Paths in a build manifest are relative to the manifest's folder, as the handoff's own.
  const auto in_manifest_folder = [&h](std::optional<std::string> p) {
    return p ? std::optional<std::string>(document_path::resolve(h.build_manifest, *p)) : std::nullopt;
  };
  // Source paths recorded in the manifest are resolved like its other paths; absent ones stay
  // absent.
  const auto source_structure = in_manifest_folder(string_at(m, "/resolved_inputs/resolved_source_artifacts/coordinates"));
  const auto source_topology = in_manifest_folder(string_at(m, "/resolved_inputs/resolved_source_artifacts/topology"));
  const auto tokens = summary.is_object() && summary.find("resolved_sequence") ? string_list(*summary.find("resolved_sequence")) : std::nullopt;
  const auto template_resnames = summary.is_object() && summary.find("template_sequence_resnames")
                                     ? string_list(*summary.find("template_sequence_resnames"))
                                     : std::nullopt;
  const auto applied_resnames = summary.is_object() && summary.find("applied_residue_resnames")
                                    ? string_list(*summary.find("applied_residue_resnames"))
                                    : std::nullopt;

  const std::size_t chains = std::max<std::size_t>(structure.second.chain_count, 1);
  std::vector<ChainInstanceMapping> mapping;
  mapping.reserve(count);  // a count beyond the memory fails here, not after filling it
  // Copy k maps source chains 1..chains to packed chains (k−1)·chains + j, all 1-based. For
  // example, with 2 chains and 3 copies, copy 2 takes packed chains 3 and 4, and copy 3 takes 5
  // and 6.
  for (std::size_t k = 1; k <= count; ++k) {
    ChainInstanceMapping cm;
    cm.copy_index = k;
    for (std::size_t j = 1; j <= chains; ++j) {
      cm.source_chain_indices.push_back(j);
      cm.packed_chain_indices.push_back((k - 1) * chains + j);
    }
    mapping.push_back(std::move(cm));
  }
  // A graph must agree with the coordinates' atom count and distinct residue count.
  if (h.topology_graph_record) {
    auto counts = vorn_topology_graph::check_topology_graph_counts(*h.topology_graph_record, structure.first.atoms.size(),
                                                                   residue_count_of(structure.first.atoms));
    if (!counts.ok()) return Err(PackError::InvalidConfig(counts.error().message));
  }
  // Charge failures name the manifest-derived file, plus the request field that led to it.
  const ChargeInfo charge =
      VORN_TRY(resolve_charge(h.charge_manifest, h.topology, from_manifest + " the charge manifest", from_manifest + " the topology",
                              field_of(ref.charge_manifest.has_value(), "charge_manifest"),
                              field_of(ref.topology.has_value(), "topology")));

  ResolvedComponent c;
  c.name = std::move(name);
  c.count = count;
  c.source_kind = "polymer_build";
  c.kind = "polymer_chain";
  c.path = h.coordinates;
  c.topology = h.topology;
  c.topology_graph = h.topology_graph;
  c.charge_manifest = h.charge_manifest;
  c.build_manifest = h.build_manifest;
  c.forcefield_ref = h.forcefield_ref;
  // Polymer-build components always carry this connectivity hint and parameter source.
  c.connectivity_hint = "polymer_build_handoff";
  c.parameter_source = "vorn-build.agent.v1";
  c.topology_graph_record = h.topology_graph_record;
  c.solute = std::move(structure.second);
  c.per_instance_net_charge_e = charge.per_instance;
  c.charge_source = charge.source;
  c.charge_source_kinds = charge.kinds;

  SourceArtifactDetail& s = c.source_artifact;
  s.kind = "polymer_chain";
  s.path = h.coordinates;
  s.topology = h.topology;
  s.topology_graph = h.topology_graph;
  s.charge_manifest = h.charge_manifest;
  s.build_manifest = h.build_manifest;
  s.connectivity_hint = c.connectivity_hint;
  s.parameter_source = c.parameter_source;
  s.forcefield_ref = h.forcefield_ref;
  s.source_structure_path = source_structure;
  s.source_topology_path = source_topology;
  s.source_sequence_tokens = tokens;
  s.template_sequence_resnames = template_resnames;
  s.applied_residue_resnames = applied_resnames;

  BuiltSoluteArtifact built;
  built.path = h.coordinates;
  built.build_manifest = h.build_manifest;
  // A build manifest's summary has no "build_mode" (the run summary of the
  // result envelope has); the build's target mode is its normalised target's.
  built.build_mode = text_at(summary, "build_mode");
  if (!built.build_mode) built.build_mode = text_at(target, "mode");
  // Only unsigned-integer values are taken; anything else leaves these empty.
  built.target_n_repeat = count_at(summary, "total_repeat_units");
  built.conformation_mode = text_at(realization, "conformation_mode");
  built.seed = count_at(realization, "seed");
  built.source_bundle = source_bundle;
  built.forcefield_ref = h.forcefield_ref;
  built.source_sequence_tokens = tokens;
  built.template_sequence_resnames = template_resnames;
  built.applied_residue_resnames = applied_resnames;
  c.built_solute_artifact = std::move(built);

  PolymerBuildHandoffSummary hs;
  hs.build_manifest = h.build_manifest;
  // The version is reported with the same schema_version-then-version precedence used when
  // loading.
  if (m.is_object()) {
    if (const auto* v = m.find("schema_version"); v && v->is_string()) hs.manifest_version = v->as_string();
    else if (const auto* w = m.find("version"); w && w->is_string()) hs.manifest_version = w->as_string();
  }
  hs.coordinates = h.coordinates;
  hs.charge_manifest = h.charge_manifest;
  hs.topology = h.topology;
  hs.topology_graph = h.topology_graph;
  hs.forcefield_ref = h.forcefield_ref;
  hs.source_bundle = source_bundle;
  hs.summary = summary;
  hs.source_structure_path = source_structure;
  hs.source_topology_path = source_topology;
  hs.source_sequence_tokens = tokens;
  hs.template_sequence_resnames = template_resnames;
  hs.applied_residue_resnames = applied_resnames;
  hs.copy_count = count;
  // This is the solute's chain count, which is at least 1.
  hs.source_chain_count_per_copy = c.solute.chain_count;
  hs.chain_instance_mapping = std::move(mapping);
  c.polymer_build_handoff = std::move(hs);
  c.polymer_artifact = PolymerArtifactSummary{h.build_manifest, source_ref, target, realization};
  c.polymer_controls = PolymerControlsSummary{std::string(kBuildManifestTag), target, realization};
  return c;
}

// The first present form wins: components, then solute, then polymer_build; the rest are ignored.
// A present but empty components list gives no components rather than an error.
PResult<std::vector<ResolvedComponent>> resolve_components(const BuildRequest& r) {
  std::vector<ResolvedComponent> out;
  if (r.components) {
    for (std::size_t i = 0; i < r.components->size(); ++i) {
      const ComponentRequest& c = (*r.components)[i];
      // Each entry's errors name its position, such as "components[2].source.artifact.path".
      const std::string field = "components[" + std::to_string(i) + "].source.";
      if (const auto* pb = std::get_if<ComponentSourcePolymerBuild>(&c.source)) {
        out.push_back(VORN_TRY(resolve_polymer_build_component(c.name, c.count, pb->polymer_build, field + "polymer_build")));
      } else {
        out.push_back(VORN_TRY(resolve_artifact_component(c.name, c.count, std::get<ComponentSourceArtifact>(c.source).artifact,
                                                          field + "artifact")));
      }
    }
    return out;
  }
  if (r.solute) {
    out.push_back(VORN_TRY(resolve_artifact_component("solute", 1, *r.solute)));
    return out;
  }
  if (r.polymer_build) {
    out.push_back(VORN_TRY(resolve_polymer_build_component("polymer", 1, *r.polymer_build)));
    return out;
  }
  return Err(PackError::InvalidConfig("provide one of components, solute, or polymer_build"));
}

// ---------------------------------------------------------------- inventory

std::vector<std::string> graph_port_classes(const ResolvedComponent& c) {
  // Requires topology_graph_record to be set. It collects the distinct non-blank port classes from
  // open ports and port policies, in ascending order.
  std::set<std::string> classes;
  const auto& g = *c.topology_graph_record;
  auto add = [&](const std::optional<std::string>& pc) {
    if (pc && !vorn_support::trim(*pc).empty()) classes.insert(*pc);
  };
  for (const auto& p : g.open_ports) add(p.port_class);
  for (const auto& p : g.port_policies) add(p.port_class);
  return {classes.begin(), classes.end()};
}

// Requires topology_graph_record to be set. The architecture is derived from the branch-point and
// cycle counts.
TopologyGraphInventorySummary topology_graph_inventory_summary(const ResolvedComponent& c) {
  const auto& g = *c.topology_graph_record;
  TopologyGraphInventorySummary s;
  s.schema_version = g.schema_version;
  s.build_mode = g.build_plan.target_mode;
  s.architecture = topology_architecture(g.branch_points.size(), g.cycle_basis.size());
  s.motif_count = g.motif_instances.size();
  s.cycle_count = g.cycle_basis.size();
  s.branch_point_count = g.branch_points.size();
  s.open_port_count = g.open_ports.size();
  s.applied_cap_count = g.applied_caps.size();
  s.port_class_count = graph_port_classes(c).size();
  return s;
}

ComponentInventoryItem component_inventory_item(const ResolvedComponent& c) {
  ComponentInventoryItem item;
  item.name = c.name;
  item.count = c.count;
  item.source_kind = c.source_kind;
  item.kind = c.kind;
  item.path = c.path;
  item.topology = c.topology;
  item.topology_graph = c.topology_graph;
  // A graph summary appears only for components with a loaded topology graph record, which
  // satisfies the helpers' precondition.
  if (c.topology_graph_record) item.topology_graph_summary = topology_graph_inventory_summary(c);
  item.charge_manifest = c.charge_manifest;
  item.build_manifest = c.build_manifest;
  item.forcefield_ref = c.forcefield_ref;
  item.connectivity_hint = c.connectivity_hint;
  item.parameter_source = c.parameter_source;
  item.aligned_euler = c.aligned_euler;
  item.polymer_md_handoff = c.polymer_build_handoff;
  return item;
}

}  // namespace vorn_pack::agent
