/*
 * Builds the resolved-inputs record written before a build: the termini policy in force, the
 * output and source artifact paths, and the topology-transfer summary. It also defines the JSON
 * record descriptions for these types and for the applied termini, cap and junction summaries.
 * topology_transferable decides whether a .prmtop can be produced, and that result is passed into
 * resolve_artifact_summary and topology_transfer_summary. Each json_record builds its descriptor
 * once, in a function-local static, and returns a reference to it; keys are registered in the
 * order listed.
 */
#include "vorn-build/src/contract/resolved_inputs.hpp"

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "vorn-build/src/contract/request_input.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

// Only the exact text "default" is rewritten. For example, head "default" and tail "amine" give
// head "source_default" and tail "amine", with one warning pointing at /target/termini/head.
TerminiResolution resolve_termini_policy(const TerminiPolicy& termini) {
  TerminiResolution r;
  // r is captured by reference so that both calls append to the same warnings vector. The policy
  // is returned by value, so the input TerminiPolicy is left untouched.
  auto one = [&r](const std::string& policy, const char* pointer) {
    if (policy != "default") return policy;
    r.warnings.push_back(warning_detail("W_DEFAULT_TERMINI_RESOLVED", std::string(pointer),
                                        "default resolved to source_default"));
    return std::string("source_default");
  };
  // Head is resolved before tail, which is why a head warning always precedes a tail warning when
  // both are "default".
  r.policy.head = one(termini.head, "/target/termini/head");
  r.policy.tail = one(termini.tail, "/target/termini/tail");
  return r;
}

bool topology_transferable(const SourceArtifacts& artifacts) {
  // An absent reference is never transferable, and no extension check is made.
  if (!artifacts.source_topology_ref) return false;
  // extension yields an empty optional when the path has none; the ext check turns that case into
  // false. A reference ending in ".PRMTOP" passes, because the comparison ignores ASCII case.
  const auto ext = vorn_support::path::extension(*artifacts.source_topology_ref);
  return ext && vorn_support::eq_ignore_ascii_case(*ext, "prmtop");
}

ResolvedArtifactSummary resolve_artifact_summary(const ArtifactRequest& req, const Realization& realization,
                                                 bool topology_transfer_supported) {
  // Each path uses the request's value when one was given and otherwise a path derived from
  // req.coordinates. Paths that are not applicable stay as empty optionals.
  ResolvedArtifactSummary s;
  s.coordinates = req.coordinates;
  // raw_coordinates is set only when the realization relaxes. Without relaxation it stays none,
  // even if the request named a path.
  if (realization.relax)
    s.raw_coordinates = req.raw_coordinates ? *req.raw_coordinates : derived_output_path(req.coordinates, ".raw.pdb");
  s.build_manifest = req.build_manifest;
  s.charge_manifest = req.charge_manifest;
  // inpcrd always receives a path, whether or not topology transfer is supported.
  s.inpcrd = req.inpcrd ? *req.inpcrd : derived_output_path(req.coordinates, ".inpcrd");
  // A requested topology is kept even when transfer is unsupported. With no request it is derived
  // only when transfer is supported; otherwise it stays none.
  if (req.topology) s.topology = req.topology;
  else if (topology_transfer_supported) s.topology = derived_output_path(req.coordinates, ".prmtop");
  // topology_graph, like inpcrd, always ends up with a path.
  s.topology_graph = req.topology_graph ? *req.topology_graph : derived_output_path(req.coordinates, ".topology.json");
  // Only an ensemble of several members has an ensemble manifest: a run of
  // one writes none, so none is listed (whatever path the request named).
  if (member_count(realization) > 1)
    s.ensemble_manifest = req.ensemble_manifest ? *req.ensemble_manifest : default_ensemble_manifest_path(req.coordinates);
  return s;
}

// Pairs are listed in the record's field order. Plain string members convert to engaged optionals,
// so only raw_coordinates, topology and ensemble_manifest can be none. The array size of 8 must
// match the number of entries.
std::array<std::pair<const char*, std::optional<std::string>>, 8> artifact_paths_by_key(const ResolvedArtifactSummary& s) {
  return {{{"coordinates", s.coordinates},       {"raw_coordinates", s.raw_coordinates},
           {"build_manifest", s.build_manifest}, {"charge_manifest", s.charge_manifest},
           {"inpcrd", s.inpcrd},                 {"topology", s.topology},
           {"topology_graph", s.topology_graph}, {"ensemble_manifest", s.ensemble_manifest}}};
}

ResolvedSourceArtifacts resolve_source_artifacts(const SourceArtifacts& a, std::string_view bundle_path) {
  // Every path goes through resolve_relative against the same bundle_path. The lambda captures the
  // string_view, so the caller's bundle path must outlive this call.
  auto resolve = [bundle_path](const std::string& p) { return resolve_relative(bundle_path, p); };
  ResolvedSourceArtifacts r;
  r.coordinates = resolve(a.source_coordinates);
  // The optional charge manifest and topology are resolved only when present; absent ones stay
  // none.
  if (a.source_charge_manifest) r.charge_manifest = resolve(*a.source_charge_manifest);
  if (a.source_topology_ref) r.topology = resolve(*a.source_topology_ref);
  // forcefield_ref is copied as is, because it is a reference rather than a file path.
  r.forcefield_ref = a.forcefield_ref;
  return r;
}

// requirements keeps its default explanatory texts, and supported is passed through unchanged.
TopologyTransferSummary topology_transfer_summary(bool supported, const ArtifactRequest& requested) {
  TopologyTransferSummary s;
  s.supported = supported;
  // These flags record whether the request itself named each output, not whether a path was
  // resolved. A derived inpcrd therefore leaves inpcrd false here.
  s.requested_outputs.inpcrd = requested.inpcrd.has_value();
  s.requested_outputs.topology = requested.topology.has_value();
  return s;
}

// The static is initialised on first call, and C++ guarantees that initialisation happens once
// even with concurrent callers.
const RecordDesc<ValidationDepthSummary>& json_record(Tag<ValidationDepthSummary>) {
  static const auto d = RecordBuilder<ValidationDepthSummary>("ValidationDepthSummary")
                            .field("requested_depth", &ValidationDepthSummary::requested_depth)
                            .field("default_depth", &ValidationDepthSummary::default_depth)
                            .build();
  return d;
}

const RecordDesc<ResolvedTerminiPolicy>& json_record(Tag<ResolvedTerminiPolicy>) {
  static const auto d = RecordBuilder<ResolvedTerminiPolicy>("ResolvedTerminiPolicy")
                            .field("head", &ResolvedTerminiPolicy::head)
                            .field("tail", &ResolvedTerminiPolicy::tail)
                            .build();
  return d;
}

const RecordDesc<TargetNormalizationSummary>& json_record(Tag<TargetNormalizationSummary>) {
  using T = TargetNormalizationSummary;
  // requested_n_repeat names its field codec explicitly as Opt<Usize> for the optional size_t.
  static const auto d = RecordBuilder<T>("TargetNormalizationSummary")
                            .field("applied", &T::applied)
                            .field("reason", &T::reason)
                            .field("head_token", &T::head_token)
                            .field("tail_token", &T::tail_token)
                            .field("sequence", &T::sequence)
                            .field("requested_mode", &T::requested_mode)
                            .field("requested_repeat_unit", &T::requested_repeat_unit)
                            .field<Opt<Usize>>("requested_n_repeat", &T::requested_n_repeat)
                            .build();
  return d;
}

const RecordDesc<ResolvedArtifactSummary>& json_record(Tag<ResolvedArtifactSummary>) {
  using T = ResolvedArtifactSummary;
  static const auto d = RecordBuilder<T>("ResolvedArtifactSummary")
                            .field("coordinates", &T::coordinates)
                            .field("raw_coordinates", &T::raw_coordinates)
                            .field("build_manifest", &T::build_manifest)
                            .field("charge_manifest", &T::charge_manifest)
                            .field("inpcrd", &T::inpcrd)
                            .field("topology", &T::topology)
                            .field("topology_graph", &T::topology_graph)
                            .field("ensemble_manifest", &T::ensemble_manifest)
                            .build();
  return d;
}

const RecordDesc<ResolvedSourceArtifacts>& json_record(Tag<ResolvedSourceArtifacts>) {
  using T = ResolvedSourceArtifacts;
  static const auto d = RecordBuilder<T>("ResolvedSourceArtifacts")
                            .field("coordinates", &T::coordinates)
                            .field("charge_manifest", &T::charge_manifest)
                            .field("topology", &T::topology)
                            .field("forcefield_ref", &T::forcefield_ref)
                            .build();
  return d;
}

const RecordDesc<TopologyTransferRequestedOutputs>& json_record(Tag<TopologyTransferRequestedOutputs>) {
  using T = TopologyTransferRequestedOutputs;
  static const auto d =
      RecordBuilder<T>("TopologyTransferRequestedOutputs").field("inpcrd", &T::inpcrd).field("topology", &T::topology).build();
  return d;
}

const RecordDesc<TopologyTransferRequirements>& json_record(Tag<TopologyTransferRequirements>) {
  using T = TopologyTransferRequirements;
  static const auto d =
      RecordBuilder<T>("TopologyTransferRequirements").field("topology", &T::topology).field("inpcrd", &T::inpcrd).build();
  return d;
}

// requested_outputs and requirements are nested record types whose descriptors are defined above.
const RecordDesc<TopologyTransferSummary>& json_record(Tag<TopologyTransferSummary>) {
  using T = TopologyTransferSummary;
  static const auto d = RecordBuilder<T>("TopologyTransferSummary")
                            .field("supported", &T::supported)
                            .field("requested_outputs", &T::requested_outputs)
                            .field("requirements", &T::requirements)
                            .build();
  return d;
}

// The keys follow the struct's member order. The nested summaries use the descriptors defined in
// this file.
const RecordDesc<ResolvedInputsSummary>& json_record(Tag<ResolvedInputsSummary>) {
  using T = ResolvedInputsSummary;
  static const auto d = RecordBuilder<T>("ResolvedInputsSummary")
                            .field("source_bundle_id", &T::source_bundle_id)
                            .field("source_bundle_path", &T::source_bundle_path)
                            .field("source_bundle_digest", &T::source_bundle_digest)
                            .field("target_mode", &T::target_mode)
                            .field("realization_mode", &T::realization_mode)
                            .field("validation", &T::validation)
                            .field("resolved_termini_policy", &T::resolved_termini_policy)
                            .field("resolved_seed", &T::resolved_seed)
                            .field("seed_policy", &T::seed_policy)
                            .field("target_normalization", &T::target_normalization)
                            .field("resolved_artifacts", &T::resolved_artifacts)
                            .field("resolved_source_artifacts", &T::resolved_source_artifacts)
                            .field("topology_transfer", &T::topology_transfer)
                            .build();
  return d;
}

const RecordDesc<AppliedTerminusSummary>& json_record(Tag<AppliedTerminusSummary>) {
  using T = AppliedTerminusSummary;
  static const auto d = RecordBuilder<T>("AppliedTerminusSummary")
                            .field("requested_policy", &T::requested_policy)
                            .field("resolved_token", &T::resolved_token)
                            .field("template_resname", &T::template_resname)
                            .field("applied_resname", &T::applied_resname)
                            .build();
  return d;
}

const RecordDesc<AppliedTerminiSummary>& json_record(Tag<AppliedTerminiSummary>) {
  using T = AppliedTerminiSummary;
  static const auto d = RecordBuilder<T>("AppliedTerminiSummary").field("head", &T::head).field("tail", &T::tail).build();
  return d;
}

const RecordDesc<AppliedCapSummary>& json_record(Tag<AppliedCapSummary>) {
  using T = AppliedCapSummary;
  // cap is a CapBinding, so that type's own descriptor determines how it is written.
  static const auto d = RecordBuilder<T>("AppliedCapSummary")
                            .field("node_id", &T::node_id)
                            .field("request_node_id", &T::request_node_id)
                            .field("port_name", &T::port_name)
                            .field("cap", &T::cap)
                            .field("application_source", &T::application_source)
                            .field("cap_node_id", &T::cap_node_id)
                            .build();
  return d;
}

const RecordDesc<AppliedJunctionSummary>& json_record(Tag<AppliedJunctionSummary>) {
  using T = AppliedJunctionSummary;
  static const auto d = RecordBuilder<T>("AppliedJunctionSummary")
                            .field("head_attach_atom", &T::head_attach_atom)
                            .field("head_leaving_atoms", &T::head_leaving_atoms)
                            .field("tail_attach_atom", &T::tail_attach_atom)
                            .field("tail_leaving_atoms", &T::tail_leaving_atoms)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
