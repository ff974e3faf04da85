/*
 * Turns a normalised request into a RequestState once validation has passed. It resolves the seed,
 * places the bundle's source files and refuses special files among them. It then computes output
 * paths and topology transfer, merges warnings and digests the bundle file. The normalised request
 * and the resolved-inputs summary are both filled from these settled values.
 */
#include "vorn-build/src/contract/request_state.hpp"

#include <utility>

#include "support/src/file_read.hpp"
#include "vorn-build/src/contract/build_seed.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/request_validation.hpp"

namespace vorn_build::contract {

vorn_support::Result<RequestState, std::vector<ErrorDetail>> resolve_request_state(
    const BuildRequest& request, const SourceBundle& bundle, std::vector<ErrorDetail> warnings,
    std::optional<TargetNormalizationSummary> target_normalization) {
  // Validation runs first and its whole error list is returned as it is; nothing else is resolved
  // for an invalid request.
  if (std::vector<ErrorDetail> errors = validate_request(request, bundle); !errors.empty())
    return vorn_support::Err(std::move(errors));

  RequestState s;
  // Validation has already refused a request whose seed cannot be resolved.
  const ResolvedSeed seed = resolve_seed(request).value_or(ResolvedSeed{});
  s.seed = seed.seed;
  s.seed_policy = seed.policy;

  const ResolvedSourceArtifacts sources = resolve_source_artifacts(bundle.artifacts, request.source_ref.bundle_path);
  s.source_coordinates = sources.coordinates;
  s.source_charge_manifest = sources.charge_manifest;
  s.source_topology = sources.topology;
  // The source files are read whole by the build: a device or a FIFO would never end.
  std::vector<ErrorDetail> unreadable;
  // The coordinates are always checked, while the charge manifest and topology are checked only
  // when the bundle names them; all special files are reported together.
  for (const std::optional<std::string>& source :
       {std::optional<std::string>(sources.coordinates), sources.charge_manifest, sources.topology})
    if (source && vorn_support::files::is_special_file(*source))
      unreadable.push_back(error_detail("E_SOURCE_LOAD", std::string("/source_ref/bundle_path"),
                                        "source artifact read error: " + vorn_support::files::not_regular_text(*source)));
  if (!unreadable.empty()) return vorn_support::Err(std::move(unreadable));

  const bool transfer = topology_transfer_supported(bundle);
  s.artifacts = resolve_artifact_summary(request.artifacts, request.realization, transfer);

  TerminiResolution termini = resolve_termini_policy(request.target.termini);
  s.warnings = std::move(warnings);
  // The caller's warnings come first, then the termini warnings in the order
  // resolve_termini_policy returns them.
  for (ErrorDetail& w : termini.warnings) s.warnings.push_back(std::move(w));

  // A digest failure is not an error here: bundle_digest stays empty and is passed on empty to the
  // normalised request and the summary.
  if (auto digest = sha256_file(request.source_ref.bundle_path); digest.ok()) s.bundle_digest = std::move(*digest);

  // This call comes after the seed, artifacts and digest are settled, because it takes all three.
  s.normalized_request =
      make_normalized_request(request, request.target, s.bundle_digest, s.seed, s.seed_policy, s.artifacts);

  ResolvedInputsSummary& r = s.resolved_inputs;
  r.source_bundle_id = bundle.bundle_id;
  r.source_bundle_path = request.source_ref.bundle_path;
  r.source_bundle_digest = s.bundle_digest;
  r.target_mode = request.target.mode;
  r.realization_mode = request.realization.conformation_mode;
  r.validation.requested_depth = request.validation.depth;
  r.resolved_termini_policy = std::move(termini.policy);
  r.resolved_seed = s.seed;
  r.seed_policy = s.seed_policy;
  r.target_normalization = target_normalization;
  r.resolved_artifacts = s.artifacts;
  r.resolved_source_artifacts = sources;
  r.topology_transfer = topology_transfer_summary(transfer, request.artifacts);

  s.target_normalization = std::move(target_normalization);
  return s;
}

}  // namespace vorn_build::contract
