// The files a packing request reads, gathered so that no output of the run is
// written over one of them: component structures with their topologies and
// charge manifests, polymer build handoffs with every file their build
// manifest names (and the members of an ensemble manifest it names), and the
// solvent and ion templates.
#include <set>

#include "support/src/document_path.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-pack/src/file_text.hpp"

namespace vorn_pack::agent {

namespace {

namespace document_path = vorn_support::document_path;
using vorn_support::same_file::ReadFiles;

const vorn_json::Value* member(const vorn_json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// Every path of the object `v` at `key` (a string entry other than a
// version tag, or the "path" of an object entry), named "{key}.{entry} of
// {document}" and resolved from the folder of the document at `document_file`.
void add_entries(ReadFiles& files, const vorn_json::Value& v, std::string_view key, const std::string& document,
                 const std::string& document_file) {
  const vorn_json::Value* object = member(v, key);
  if (!object || !object->is_object()) return;
  for (const auto& [entry, value] : object->as_object()) {
    if (std::string_view(entry).ends_with("version")) continue;
    const vorn_json::Value* text = value.is_object() ? member(value, "path") : &value;
    if (!text || !text->is_string()) continue;
    files.add(std::string(key) + "." + entry + (text == &value ? "" : ".path") + " of " + document,
              document_path::resolve(document_file, text->as_string()));
  }
}

// The members of the ensemble manifest at `path`, when it can be read.
void add_ensemble_members(ReadFiles& files, const std::string& path, const std::string& named_by) {
  auto text = file_text::read_all(path);
  if (!text.ok()) return;
  auto doc = vorn_json::parse(*text);
  if (!doc.ok()) return;
  const std::string document = "the ensemble manifest '" + path + "' that " + named_by + " names";
  const vorn_json::Value* members = member(*doc, "member_paths");
  if (members && members->is_array())
    for (std::size_t i = 0; i < members->as_array().size(); ++i)
      if (const vorn_json::Value* c = member(members->as_array()[i], "coordinates"); c && c->is_string())
        files.add("member_paths[" + std::to_string(i) + "].coordinates of " + document,
                  document_path::resolve(path, c->as_string()));
  add_entries(files, *doc, "shared_artifacts", document, path);
}

}  // namespace

void add_artifact_inputs(ReadFiles& files, const ArtifactRef& a, std::string_view field) {
  const std::string f(field);
  files.add(f + ".path", a.path);
  if (a.topology) files.add(f + ".topology", *a.topology);
  if (a.charge_manifest) files.add(f + ".charge_manifest", *a.charge_manifest);
}

void add_handoff_inputs(ReadFiles& files, const PolymerBuildArtifactRef& ref, const LoadedPolymerBuildHandoff& h,
                        std::string_view field) {
  const std::string f(field), manifest_field = f + ".build_manifest";
  files.add(manifest_field, h.build_manifest);
  // The files the handoff itself takes, by the request field that gave them
  // (each resolved from the build manifest's folder) or else by the manifest.
  const std::string named = "the build manifest " + manifest_field + " '" + h.build_manifest + "'";
  const auto taken = [&](const std::optional<std::string>& given, const char* key, const std::optional<std::string>& p) {
    if (p) files.add(given ? f + "." + key : std::string(key) + " of " + named, *p);
  };
  taken(ref.coordinates, "coordinates", h.coordinates);
  taken(ref.charge_manifest, "charge_manifest", h.charge_manifest);
  taken(ref.topology, "topology", h.topology);
  taken(ref.topology_graph, "topology_graph", h.topology_graph);
  // Everything else the build manifest names: its artifacts, its handoff,
  // the source bundle and the bundle's files.
  const vorn_json::Value& m = h.manifest;
  add_entries(files, m, "artifacts", named, h.build_manifest);
  add_entries(files, m, "md_ready_handoff", named, h.build_manifest);
  if (const vorn_json::Value* resolved = member(m, "resolved_inputs"))
    add_entries(files, *resolved, "resolved_source_artifacts", named, h.build_manifest);
  if (const vorn_json::Value* bundle = member(m, "source_bundle"))
    if (const vorn_json::Value* p = member(*bundle, "bundle_path"); p && p->is_string())
      files.add("source_bundle.bundle_path of " + named, document_path::resolve(h.build_manifest, p->as_string()));
  if (const vorn_json::Value* artifacts = member(m, "artifacts"))
    if (const vorn_json::Value* p = member(*artifacts, "ensemble_manifest"); p && p->is_string())
      add_ensemble_members(files, document_path::resolve(h.build_manifest, p->as_string()), manifest_field);
}

void add_template_inputs(ReadFiles& files, const BuildRequest& r, const ChemistryCatalog* catalog) {
  const SolventRequest& solvent = r.environment.solvent;
  if (solvent.mode == "explicit" && solvent.model)
    files.add("the water template of solvent model '" + *solvent.model + "'", water_template_path(*solvent.model));
  if (!catalog) return;
  std::set<std::string> seen;
  for (const auto& [key, info] : catalog->ions.by_name)
    if (seen.insert(info.species).second)
      files.add("the template of ion '" + info.species + "'", ion_template_path_with(catalog->ions, info.species));
}

std::vector<ErrorDetail> outputs_over_inputs(const OutputRequest& o, const ReadFiles& inputs) {
  std::vector<ErrorDetail> out;
  const std::string package = resolved_md_package_path(o);
  const std::pair<const std::string*, const char*> outputs[] = {
      {&o.coordinates, "coordinates"}, {&o.manifest, "manifest"}, {&package, "md_package"}};
  for (const auto& [p, key] : outputs)
    if (const auto* input = inputs.find(*p))
      out.push_back(error_detail("E_OUTPUT_COLLISION", std::string("/outputs/") + key,
                                 vorn_support::same_file::overwrites_input_message(std::string("outputs.") + key, *p,
                                                                                   *input)));
  // Where the coordinates go when the PDB writer falls back to mmCIF.
  if (const auto fallback = mmcif_fallback_path(o))
    if (const auto* input = inputs.find(*fallback))
      out.push_back(error_detail("E_OUTPUT_COLLISION", std::string("/outputs/coordinates"),
                                 "outputs.coordinates '" + o.coordinates + "' is written as mmCIF to '" + *fallback +
                                     "' when the system does not fit the PDB format, " +
                                     vorn_support::same_file::read_input_text(*input) + "; choose another path"));
  return out;
}

}  // namespace vorn_pack::agent
