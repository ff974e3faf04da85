// Paths inside the documents a packing run writes. The system manifest and the
// MD-ready package name every file relative to their own folder (absolute
// paths stay absolute), the convention of the build's documents. The run
// holds its paths relative to the working folder; the values it copies from a
// build manifest (its source bundle, its summary, its source reference) hold
// theirs relative to that build manifest's folder.
#include "support/src/document_path.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"

namespace vorn_pack::agent {

namespace {

namespace doc = vorn_support::document_path;

class PathsFrom {
 public:
  explicit PathsFrom(const std::string& document) : document_(document) {}

  void path(std::string& p) const { p = doc::relative_to(document_, p); }
  void path(std::optional<std::string>& p) const {
    if (p) path(*p);
  }
  void paths(std::vector<std::string>& list) const {
    for (std::string& p : list) path(p);
  }

  // The string at `key` of `value`, a path relative to the folder of the
  // build manifest at `build_manifest`.
  void build_path(vorn_json::Value& value, std::string_view key, const std::string& build_manifest) const {
    if (!value.is_object() || !value.find(key) || !value.find(key)->is_string()) return;
    vorn_json::Value& v = value[key];
    v = doc::relative_to(document_, doc::resolve(build_manifest, v.as_string()));
  }
  // A build manifest's summary: the raw coordinates its relaxation reports name.
  void build_summary(vorn_json::Value& summary, const std::string& build_manifest) const {
    if (!summary.is_object()) return;
    for (const char* report : {"relax", "solver_cleanup"})
      if (summary.find(report)) build_path(summary[report], "raw_coordinates", build_manifest);
  }

  void handoff(PolymerBuildHandoffSummary& h) const {
    build_path(h.source_bundle, "bundle_path", h.build_manifest);
    build_summary(h.summary, h.build_manifest);
    path(h.coordinates);
    path(h.charge_manifest);
    path(h.topology);
    path(h.topology_graph);
    path(h.forcefield_ref);
    path(h.source_structure_path);
    path(h.source_topology_path);
    path(h.build_manifest);
  }
  void handoff(std::optional<PolymerBuildHandoffSummary>& h) const {
    if (h) handoff(*h);
  }

  void built(BuiltSoluteArtifact& b) const {
    build_path(b.source_bundle, "bundle_path", b.build_manifest);
    path(b.path);
    path(b.forcefield_ref);
    path(b.build_manifest);
  }

  void source(SourceArtifactDetail& s) const {
    path(s.path);
    path(s.topology);
    path(s.topology_graph);
    path(s.charge_manifest);
    path(s.build_manifest);
    path(s.forcefield_ref);
    path(s.source_structure_path);
    path(s.source_topology_path);
  }

  void item(ComponentInventoryItem& i) const {
    path(i.path);
    path(i.topology);
    path(i.topology_graph);
    path(i.charge_manifest);
    path(i.build_manifest);
    path(i.forcefield_ref);
    handoff(i.polymer_md_handoff);
  }

  void plan(PackPlan& p, const std::string& md_package) const {
    for (ComponentChargeResolution& r : p.component_resolution) {
      path(r.charge_manifest);
      path(r.topology);
    }
    paths(p.manifest_paths);
    path(p.charge_manifest_path);
    for (ComponentInventoryItem& i : p.component_inventory) item(i);
    source(p.solute_source);
    if (p.built_solute_artifact) built(*p.built_solute_artifact);
    handoff(p.polymer_build_handoff);
    if (p.polymer_artifact) {
      build_path(p.polymer_artifact->source_ref, "bundle_path", p.polymer_artifact->build_manifest);
      path(p.polymer_artifact->build_manifest);
    }
    put_path_details(p.engine_details, p, doc::relative_to(document_, md_package));
  }

 private:
  const std::string& document_;
};

}  // namespace

void put_path_details(vorn_json::Value& details, const PackPlan& plan, const std::string& md_package) {
  vorn_json::Value paths = vorn_json::Value::array(), resolution = vorn_json::Value::array(),
                   inventory = vorn_json::Value::array();
  for (const auto& p : plan.manifest_paths) paths.push_back(p);
  for (const auto& r : plan.component_resolution) resolution.push_back(vorn_json::to_value(r));
  for (const auto& item : plan.component_inventory) inventory.push_back(vorn_json::to_value(item));
  details["md_package"] = md_package;
  details["charge_sources"]["manifest_paths"] = std::move(paths);
  details["charge_sources"]["component_resolution"] = std::move(resolution);
  details["components"] = std::move(inventory);
  details["polymer_build_handoff"] =
      plan.polymer_build_handoff ? vorn_json::to_value(*plan.polymer_build_handoff) : vorn_json::Value();
}

PackPlan plan_named_from(const std::string& document, const PackPlan& plan, const std::string& md_package) {
  PackPlan named = plan;
  PathsFrom(document).plan(named, md_package);
  return named;
}

}  // namespace vorn_pack::agent
