/*
 * Builds the normalized form of a build request and describes its JSON layout.
 * make_normalized_request copies the request's identity, target, realization and policies into a
 * NormalizedBuildRequest, but takes the resolved seed, seed policy, target and artifact paths from
 * the caller. Three json_record overloads register the fields of the source reference, the
 * realization and the whole request, each as a static descriptor built once.
 */
#include "vorn-build/src/contract/normalized_request.hpp"

#include <utility>

namespace vorn_build::contract {

using namespace vorn_json;

// schema_version is not set and keeps the struct default; seed_policy and artifacts are moved in,
// so the caller's copies are consumed.
NormalizedBuildRequest make_normalized_request(const BuildRequest& request, const BuildTarget& normalized_target,
                                               const std::optional<std::string>& file_digest, std::uint64_t seed,
                                               std::string seed_policy, ResolvedArtifactSummary artifacts) {
  NormalizedBuildRequest n;
  n.request_id = request.request_id;
  n.source_ref.bundle_id = request.source_ref.bundle_id;
  n.source_ref.bundle_path = request.source_ref.bundle_path;
  // A digest given in the request wins. The digest computed from the file is used only when the
  // request gave none, and may itself be absent.
  n.source_ref.bundle_digest = request.source_ref.bundle_digest ? request.source_ref.bundle_digest : file_digest;
  // The target comes from the caller's normalized copy, not from request.target.
  n.target = normalized_target;
  n.realization.conformation_mode = request.realization.conformation_mode;
  // The seed is the resolved one passed in, not the request's own, so a normalized request records
  // the seed actually used.
  n.realization.seed = seed;
  n.realization.seed_policy = std::move(seed_policy);
  n.realization.alignment_axis = request.realization.alignment_axis;
  n.realization.ensemble_size = request.realization.ensemble_size;
  n.realization.relax = request.realization.relax;
  n.conformer_policy = request.conformer_policy;
  n.port_cap_overrides = request.port_cap_overrides;
  n.artifacts = std::move(artifacts);
  return n;
}

const RecordDesc<NormalizedSourceRef>& json_record(Tag<NormalizedSourceRef>) {
  using T = NormalizedSourceRef;
  static const auto d = RecordBuilder<T>("NormalizedSourceRef")
                            .field("bundle_id", &T::bundle_id)
                            .field("bundle_path", &T::bundle_path)
                            .field("bundle_digest", &T::bundle_digest)
                            .build();
  return d;
}

const RecordDesc<NormalizedRealization>& json_record(Tag<NormalizedRealization>) {
  using T = NormalizedRealization;
  static const auto d = RecordBuilder<T>("NormalizedRealization")
                            .field("conformation_mode", &T::conformation_mode)
                            .field("seed", &T::seed)
                            .field("seed_policy", &T::seed_policy)
                            .field("alignment_axis", &T::alignment_axis)
                            .field<Opt<Usize>>("ensemble_size", &T::ensemble_size)
                            .field("relax", &T::relax)
                            .build();
  return d;
}

const RecordDesc<NormalizedBuildRequest>& json_record(Tag<NormalizedBuildRequest>) {
  using T = NormalizedBuildRequest;
  // Field order here sets the key order of the normalized request, with schema_version first and
  // artifacts last.
  static const auto d = RecordBuilder<T>("NormalizedBuildRequest")
                            .field("schema_version", &T::schema_version)
                            .field("request_id", &T::request_id)
                            .field("source_ref", &T::source_ref)
                            .field("target", &T::target)
                            .field("realization", &T::realization)
                            .field("conformer_policy", &T::conformer_policy)
                            .field("port_cap_overrides", &T::port_cap_overrides)
                            .field("artifacts", &T::artifacts)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
