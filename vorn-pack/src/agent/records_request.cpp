/*
 * Defines the descriptors for BuildRequest and its nested box, solvent, morphology, environment
 * and component request records, plus four thin wrappers over vorn_json. Unlike the manifest
 * records, fields here can carry kDefault, one field has an alias, and the request can produce a
 * schema document. read_build_request turns an already parsed Value into a BuildRequest through
 * these descriptors, and the other wrappers turn a request back into compact text or a Value, or
 * build the schema.
 */
#include "vorn-pack/src/agent/records_request.hpp"

namespace vorn_pack::agent {

using vorn_json::kDefault;
using vorn_json::List;
using vorn_json::Opt;
using vorn_json::Rec;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_json::Usize;

const RecordDesc<BoxRequest>& json_record(Tag<BoxRequest>) {
  // mode is the only BoxRequest field listed without kDefault; padding_angstrom, shape and
  // size_angstrom all carry it.
  static const auto d = RecordBuilder<BoxRequest>("BoxRequest")
                            .field("mode", &BoxRequest::mode)
                            .field("padding_angstrom", &BoxRequest::padding_angstrom, kDefault)
                            .field("shape", &BoxRequest::shape, kDefault)
                            .field("size_angstrom", &BoxRequest::size_angstrom, kDefault)
                            .build();
  return d;
}

const RecordDesc<SolventRequest>& json_record(Tag<SolventRequest>) {
  static const auto d = RecordBuilder<SolventRequest>("SolventRequest")
                            .field("mode", &SolventRequest::mode, kDefault)
                            .field("model", &SolventRequest::model, kDefault)
                            .build();
  return d;
}

const RecordDesc<MorphologyRequest>& json_record(Tag<MorphologyRequest>) {
  static const auto d = RecordBuilder<MorphologyRequest>("MorphologyRequest")
                            .field("mode", &MorphologyRequest::mode, kDefault)
                            .field("alignment_axis", &MorphologyRequest::alignment_axis, kDefault)
                            .field("target_density_g_cm3", &MorphologyRequest::target_density_g_cm3, kDefault)
                            .build();
  return d;
}

const RecordDesc<EnvironmentRequest>& json_record(Tag<EnvironmentRequest>) {
  // box is listed without kDefault, unlike solvent, ions and morphology.
  static const auto d = RecordBuilder<EnvironmentRequest>("EnvironmentRequest")
                            .field("box", &EnvironmentRequest::box)
                            .field("solvent", &EnvironmentRequest::solvent, kDefault)
                            .field("ions", &EnvironmentRequest::ions, kDefault)
                            .field("morphology", &EnvironmentRequest::morphology, kDefault)
                            .build();
  return d;
}

const RecordDesc<ComponentRequest>& json_record(Tag<ComponentRequest>) {
  static const auto d = RecordBuilder<ComponentRequest>("ComponentRequest")
                            .field("name", &ComponentRequest::name)
                            .field<Usize>("count", &ComponentRequest::count, kDefault)
                            .field("source", &ComponentRequest::source)
                            .build();
  return d;
}

const RecordDesc<BuildRequest>& json_record(Tag<BuildRequest>) {
  // The alias is chained directly after schema_version, so keep the two together when reordering
  // fields. environment and outputs are the only fields here without kDefault.
  static const auto d = RecordBuilder<BuildRequest>("BuildRequest")
                            .field("schema_version", &BuildRequest::schema_version, kDefault)
                            .alias("version")
                            .field("run_id", &BuildRequest::run_id, kDefault)
                            .field("components", &BuildRequest::components, kDefault)
                            .field("solute", &BuildRequest::solute, kDefault)
                            .field("polymer_build", &BuildRequest::polymer_build, kDefault)
                            .field("environment", &BuildRequest::environment)
                            .field("outputs", &BuildRequest::outputs)
                            .build();
  return d;
}

vorn_json::Result<BuildRequest> read_build_request(const vorn_json::Value& request) {
  // Delegates to read_value using the BuildRequest descriptor above and returns its Result
  // unchanged.
  return vorn_json::read_value<BuildRequest>(request);
}

// Calls to_text with no WriteOptions argument, whereas to_manifest_text passes one.
std::string to_compact_text(const BuildRequest& request) { return vorn_json::to_text(request); }

vorn_json::Value to_json_value(const BuildRequest& request) { return vorn_json::to_value(request); }

vorn_json::Value request_schema() { return vorn_json::schema_document<BuildRequest>(); }

}  // namespace vorn_pack::agent
