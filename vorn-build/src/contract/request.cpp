/*
 * Holds the build request's defaults and its JSON record descriptions. deterministic_default_seed
 * folds the SHA-256 digest of the request's compact text into a 64-bit seed. derived_output_path
 * builds sibling output names from the coordinates path. Each json_record overload builds its
 * descriptor once, on first call, and returns that same object by reference on every later call.
 */
#include "vorn-build/src/contract/request.hpp"

#include "support/src/digest.hpp"
#include "support/src/path.hpp"
#include "vorn-build/src/contract/reading.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

std::string default_validation_depth() { return "shallow"; }

std::uint64_t deterministic_default_seed(const BuildRequest& request) {
  const auto digest = vorn_support::digest::sha256(to_compact_text(request));
  std::uint64_t seed = 0;
  // Folds the first 8 digest bytes big-endian: each step shifts the seed left one byte and ORs in
  // the next, so byte 0 ends up in the top 8 bits. Digest bytes 01 02 03 04 05 06 07 08 give
  // 0x0102030405060708. Any change to the compact text, a normalised target included, changes the
  // seed.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[static_cast<std::size_t>(i)];
  return seed;
}

std::string derived_output_path(std::string_view coordinates, std::string_view suffix) {
  namespace P = vorn_support::path;
  const std::optional<std::string_view> dir = P::parent(coordinates);
  const std::optional<std::string_view> stem = P::file_stem(coordinates);
  // A missing stem becomes 'polymer'; if the stem is 'poly', the suffix '.ensemble.json' gives the
  // name 'poly.ensemble.json'.
  std::string name = stem ? std::string(*stem) : std::string("polymer");
  name += suffix;
  // A missing directory becomes '.', giving './name', while a directory part that is present but
  // empty returns the bare name with no separator.
  const std::string_view d = dir ? *dir : std::string_view(".");
  if (d.empty()) return name;
  std::string out(d);
  // A separator is added only when the directory does not already end in '/', so 'out/' and 'out'
  // both give 'out/name'.
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string default_ensemble_manifest_path(std::string_view coordinates) {
  return derived_output_path(coordinates, ".ensemble.json");
}

const RecordDesc<SourceRef>& json_record(Tag<SourceRef>) {
  // Only bundle_digest is passed kDefault, and it is the one optional member of SourceRef; the
  // strings are the JSON keys.
  static const auto d = RecordBuilder<SourceRef>("SourceRef")
                            .field("bundle_id", &SourceRef::bundle_id)
                            .field("bundle_path", &SourceRef::bundle_path)
                            .field("bundle_digest", &SourceRef::bundle_digest, kDefault)
                            .build();
  return d;
}

const RecordDesc<ValidationSpec>& json_record(Tag<ValidationSpec>) {
  // A single-field record: depth carries kDefault, and its in-struct value comes from
  // default_validation_depth().
  static const auto d =
      RecordBuilder<ValidationSpec>("ValidationSpec").field("depth", &ValidationSpec::depth, kDefault).build();
  return d;
}

const RecordDesc<PortCapOverride>& json_record(Tag<PortCapOverride>) {
  // No field carries kDefault here, unlike the other records in this file.
  static const auto d = RecordBuilder<PortCapOverride>("PortCapOverride")
                            .field("node_id", &PortCapOverride::node_id)
                            .field("port", &PortCapOverride::port)
                            .field("cap", &PortCapOverride::cap)
                            .build();
  return d;
}

const RecordDesc<ArtifactRequest>& json_record(Tag<ArtifactRequest>) {
  using A = ArtifactRequest;
  // coordinates, build_manifest and charge_manifest are the three fields without kDefault; the
  // five optional paths carry it.
  static const auto d = RecordBuilder<A>("ArtifactRequest")
                            .field("coordinates", &A::coordinates)
                            .field("raw_coordinates", &A::raw_coordinates, kDefault)
                            .field("build_manifest", &A::build_manifest)
                            .field("charge_manifest", &A::charge_manifest)
                            .field("inpcrd", &A::inpcrd, kDefault)
                            .field("topology", &A::topology, kDefault)
                            .field("topology_graph", &A::topology_graph, kDefault)
                            .field("ensemble_manifest", &A::ensemble_manifest, kDefault)
                            .build();
  return d;
}

const RecordDesc<BuildRequest>& json_record(Tag<BuildRequest>) {
  using R = BuildRequest;
  // Field order follows BuildRequest's member order; request_id, source_ref, target, realization
  // and artifacts are the fields without kDefault.
  static const auto d = RecordBuilder<R>("BuildRequest")
                            .field("schema_version", &R::schema_version, kDefault)
                            .field("request_id", &R::request_id)
                            .field("source_ref", &R::source_ref)
                            .field("target", &R::target)
                            .field("realization", &R::realization)
                            .field("conformer_policy", &R::conformer_policy, kDefault)
                            .field("port_cap_overrides", &R::port_cap_overrides, kDefault)
                            .field("validation", &R::validation, kDefault)
                            .field("artifacts", &R::artifacts)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
