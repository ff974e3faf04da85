/*
 * Describes how each source and output record is read from JSON and written back, one description
 * per type. Each `json_record` or `json_variant` overload builds its description once, in a
 * function-local static, and returns a reference to that same object on every later call. A
 * `ComponentSource` is handled through its variant description, which picks the alternative by the
 * "kind" tag, and then through the record description of the chosen alternative.
 */
#include "vorn-pack/src/agent/records_sources.hpp"

namespace vorn_pack::agent {

using vorn_json::kDefault;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;

const RecordDesc<ArtifactRef>& json_record(Tag<ArtifactRef>) {
  // Fields are registered in the order the struct declares its members; keep the two in step when
  // adding one. Only "path" is registered without kDefault.
  static const auto d = RecordBuilder<ArtifactRef>("ArtifactRef")
                            .field("path", &ArtifactRef::path)
                            .field("topology", &ArtifactRef::topology, kDefault)
                            .field("kind", &ArtifactRef::kind, kDefault)
                            .field("connectivity_hint", &ArtifactRef::connectivity_hint, kDefault)
                            .field("parameter_source", &ArtifactRef::parameter_source, kDefault)
                            .field("charge_manifest", &ArtifactRef::charge_manifest, kDefault)
                            .build();
  return d;
}

const RecordDesc<PolymerBuildArtifactRef>& json_record(Tag<PolymerBuildArtifactRef>) {
  // Only "build_manifest" is registered without kDefault; the four other paths carry it.
  static const auto d = RecordBuilder<PolymerBuildArtifactRef>("PolymerBuildArtifactRef")
                            .field("build_manifest", &PolymerBuildArtifactRef::build_manifest)
                            .field("coordinates", &PolymerBuildArtifactRef::coordinates, kDefault)
                            .field("charge_manifest", &PolymerBuildArtifactRef::charge_manifest, kDefault)
                            .field("topology", &PolymerBuildArtifactRef::topology, kDefault)
                            .field("topology_graph", &PolymerBuildArtifactRef::topology_graph, kDefault)
                            .build();
  return d;
}

const RecordDesc<ComponentSourceArtifact>& json_record(Tag<ComponentSourceArtifact>) {
  // The single key of this alternative, "artifact", is the same text as its tag, so the held
  // record sits under the key the tag names.
  static const auto d = RecordBuilder<ComponentSourceArtifact>("ComponentSource::Artifact", "struct variant")
                            .field("artifact", &ComponentSourceArtifact::artifact)
                            .build();
  return d;
}

const RecordDesc<ComponentSourcePolymerBuild>& json_record(Tag<ComponentSourcePolymerBuild>) {
  static const auto d = RecordBuilder<ComponentSourcePolymerBuild>("ComponentSource::PolymerBuild", "struct variant")
                            .field("polymer_build", &ComponentSourcePolymerBuild::polymer_build)
                            .build();
  return d;
}

const vorn_json::VariantDesc<ComponentSource>& json_variant(Tag<ComponentSource>) {
  // The tag names follow the alternatives of the std::variant in order: "artifact" is index 0
  // (ComponentSourceArtifact) and "polymer_build" is index 1 (ComponentSourcePolymerBuild).
  // Reordering either list alone would pair each tag with the wrong record.
  static const vorn_json::VariantDesc<ComponentSource> d{"ComponentSource", "kind", {"artifact", "polymer_build"}};
  return d;
}

const RecordDesc<OutputRequest>& json_record(Tag<OutputRequest>) {
  // "coordinates" and "manifest" are the two fields without kDefault; the two bools keep their
  // in-class default of true.
  static const auto d = RecordBuilder<OutputRequest>("OutputRequest")
                            .field("coordinates", &OutputRequest::coordinates)
                            .field("manifest", &OutputRequest::manifest)
                            .field("md_package", &OutputRequest::md_package, kDefault)
                            .field("format", &OutputRequest::format, kDefault)
                            .field("write_conect", &OutputRequest::write_conect, kDefault)
                            .field("preserve_topology_graph", &OutputRequest::preserve_topology_graph, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_pack::agent
