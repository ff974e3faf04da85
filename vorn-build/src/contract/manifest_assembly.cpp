/*
 * Assembles the build manifest of a finished run from the request, its state, the source bundle,
 * the prepared plan and the member builds, and holds the helpers that rewrite paths for a
 * document. Every path written into the manifest passes through manifest_relative_path with the
 * manifest's own path as base, while digests open the files where they stand on disk, through the
 * staged outputs when a run has them. Only member 0 supplies the structure, sequences and relax
 * reports of the summary; the other members count only toward the ensemble size.
 */
#include "vorn-build/src/contract/manifest_assembly.hpp"

#include <sys/stat.h>

#include "support/src/document_path.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/request_input.hpp"

namespace vorn_build::contract {

std::map<std::string, AppliedJunctionSummary> applied_junctions_value(
    const std::map<std::string, AppliedJunctionSummary>& applied) {
  // std::map already orders its keys by std::less on the strings, which is byte order, so a copy
  // is the answer.
  return applied;
}

ArtifactRequest artifact_request_of(const ResolvedArtifactSummary& p) {
  // Positional, so it relies on ArtifactRequest declaring its eight members in this same order.
  return ArtifactRequest{p.coordinates, p.raw_coordinates, p.build_manifest, p.charge_manifest,
                         p.inpcrd,      p.topology,        p.topology_graph, p.ensemble_manifest};
}

std::string manifest_relative_path(const std::string& manifest, const std::string& path) {
  return vorn_support::document_path::relative_to(manifest, path);
}

std::optional<std::string> manifest_relative_path(const std::string& manifest, const std::optional<std::string>& path) {
  // An absent path stays absent rather than becoming an empty string.
  return path ? std::optional<std::string>(manifest_relative_path(manifest, *path)) : std::nullopt;
}

std::optional<std::string> bundle_file_reference(const std::string& document, const std::string& bundle_path,
                                                 const std::optional<std::string>& reference) {
  if (!reference) return std::nullopt;
  const std::string file = resolve_relative(bundle_path, *reference);
  // Only whether stat succeeds matters; any failure, a missing file or an unsearchable folder
  // alike, leaves the reference out, and st is never read.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return manifest_relative_path(document, file);
}

ResolvedArtifactSummary manifest_relative_paths(const std::string& manifest, const ResolvedArtifactSummary& p) {
  // Generic, so each field goes to the string or the optional overload by its own type; the
  // positional list below must follow the struct's member order.
  const auto here = [&manifest](const auto& path) { return manifest_relative_path(manifest, path); };
  return ResolvedArtifactSummary{here(p.coordinates),    here(p.raw_coordinates), here(p.build_manifest),
                                 here(p.charge_manifest), here(p.inpcrd),         here(p.topology),
                                 here(p.topology_graph),  here(p.ensemble_manifest)};
}

namespace {

std::optional<std::string> digest_of(const std::string& path) {
  auto d = sha256_file(path);
  // A file that cannot be hashed gets no digest rather than failing the manifest.
  return d.ok() ? std::optional<std::string>(std::move(*d)) : std::nullopt;
}

template <class T>
std::optional<T> front_of(const std::vector<T>& v) {
  // Returns a copy of the element; an empty vector gives none.
  return v.empty() ? std::nullopt : std::optional<T>(v.front());
}
template <class T>
std::optional<T> back_of(const std::vector<T>& v) {
  return v.empty() ? std::nullopt : std::optional<T>(v.back());
}

}  // namespace

BuildManifestSchema assemble_build_manifest(const ManifestInputs& in) {
  // Every pointer in `in` except outputs is dereferenced without a check, and members must hold at
  // least one build because front() is taken.
  const BuildRequest& request = *in.request;
  const RequestState& state = *in.state;
  const SourceBundle& bundle = *in.bundle;
  const PreparedBuildExecution& prepared = *in.prepared;
  const MemberBuild& member0 = in.members->front();
  const polymer::PolymerBuiltArtifact& built = member0.built;
  const ResolvedArtifactSummary& paths = state.artifacts;
  const CompiledBuildPlan& plan = prepared.plan;
  // The residue count is the length of the prepared sequence, not of the built one.
  const std::size_t node_count = prepared.sequence_tokens.size();

  // Every path of the manifest is written relative to the manifest's folder.
  const auto here = [&paths](const std::string& p) { return manifest_relative_path(paths.build_manifest, p); };
  const auto here_opt = [&paths](const std::optional<std::string>& p) {
    return manifest_relative_path(paths.build_manifest, p);
  };

  BuildManifestSchema m;
  m.request_id = request.request_id;
  m.normalized_request = state.normalized_request;
  // The copied request and resolved inputs have their bundle and artifact paths rewritten the same
  // way, so each is read against the manifest's folder.
  m.normalized_request.source_ref.bundle_path = here(m.normalized_request.source_ref.bundle_path);
  m.normalized_request.artifacts = manifest_relative_paths(paths.build_manifest, m.normalized_request.artifacts);
  m.resolved_inputs = state.resolved_inputs;
  ResolvedInputsSummary& inputs = m.resolved_inputs;
  inputs.source_bundle_path = here(inputs.source_bundle_path);
  inputs.resolved_artifacts = manifest_relative_paths(paths.build_manifest, inputs.resolved_artifacts);
  inputs.resolved_source_artifacts.coordinates = here(inputs.resolved_source_artifacts.coordinates);
  inputs.resolved_source_artifacts.charge_manifest = here_opt(inputs.resolved_source_artifacts.charge_manifest);
  inputs.resolved_source_artifacts.topology = here_opt(inputs.resolved_source_artifacts.topology);
  // The bundle's force field, named from this manifest's folder (only when the file is there).
  const std::optional<std::string> forcefield =
      bundle_file_reference(paths.build_manifest, request.source_ref.bundle_path, bundle.artifacts.forcefield_ref);
  // The same reference goes into the resolved inputs, the artifact list and the MD handoff, so all
  // three agree and all are absent together.
  inputs.resolved_source_artifacts.forcefield_ref = forcefield;
  m.source_bundle = BuildManifestSourceBundle{bundle.bundle_id, here(request.source_ref.bundle_path),
                                              state.bundle_digest, bundle.training_context};
  m.target = request.target;
  m.realization = BuildManifestRealization{request.realization.conformation_mode, state.seed, state.seed_policy,
                                           request.realization.relax};
  m.artifacts = BuildManifestArtifacts{here(paths.coordinates),      here_opt(paths.raw_coordinates),
                                       here(paths.charge_manifest),  here(paths.inpcrd),
                                       here_opt(paths.topology),     here(paths.topology_graph),
                                       here_opt(paths.ensemble_manifest), forcefield};

  // Hashes the path as the run knows it, not its manifest-relative form, which would resolve
  // against the manifest's folder rather than the working directory; with staged outputs the file
  // is read where it currently stands.
  const auto digest = [&in](const std::optional<std::string>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return digest_of(in.outputs ? in.outputs->current(*p) : *p);
  };
  BuildArtifactDigests& d = m.artifact_digests;
  d.coordinates = digest(paths.coordinates);
  d.raw_coordinates = digest(paths.raw_coordinates);
  d.charge_manifest = digest(paths.charge_manifest);
  d.inpcrd = digest(paths.inpcrd);
  d.topology = digest(paths.topology);
  d.topology_graph = digest(paths.topology_graph);
  d.ensemble_manifest = digest(paths.ensemble_manifest);

  MdReadyHandoff& h = m.md_ready_handoff;
  h.coordinates.path = here(paths.coordinates);
  h.topology_graph = here(paths.topology_graph);
  h.topology = here_opt(paths.topology);
  h.charge_manifest = here(paths.charge_manifest);
  h.source_structure_path = here(state.source_coordinates);
  h.source_topology_path = here_opt(state.source_topology);
  h.source_charge_manifest_path = here_opt(state.source_charge_manifest);
  h.sequence_tokens = built.sequence_tokens;
  h.template_sequence_resnames = built.template_sequence_resnames;
  h.applied_residue_resnames = built.applied_residue_resnames;
  h.forcefield_ref = forcefield;

  BuildManifestSummary& s = m.summary;
  s.atom_count = built.structure.atoms.size();
  // The requested repeat count wins when normalisation recorded one; otherwise each node counts as
  // a unit, so a twelve-token sequence with no request gives 12.
  s.total_repeat_units = state.target_normalization && state.target_normalization->requested_n_repeat
                             ? *state.target_normalization->requested_n_repeat
                             : node_count;
  s.total_residues = node_count;
  s.net_charge_e = in.net_charge_e;
  s.resolved_sequence = built.sequence_tokens;
  s.template_sequence_resnames = built.template_sequence_resnames;
  s.applied_residue_resnames = built.applied_residue_resnames;
  s.request_root_node_id = plan.request_root_node_id;
  s.expanded_root_node_id = plan.expanded_root_node_id;
  s.graph_has_cycle = plan.graph_has_cycle;
  auto terminus = [](const std::string& policy, std::optional<std::string> token, std::optional<std::string> tmpl,
                     std::optional<std::string> applied) {
    return AppliedTerminusSummary{policy, std::move(token), std::move(tmpl), std::move(applied)};
  };
  // Head takes the first and tail the last entry of each built list, so a one-residue build
  // reports the same residue at both ends and an empty list leaves the fields unset.
  s.applied_termini.head = terminus(request.target.termini.head, front_of(built.sequence_tokens),
                                    front_of(built.template_sequence_resnames), front_of(built.applied_residue_resnames));
  s.applied_termini.tail = terminus(request.target.termini.tail, back_of(built.sequence_tokens),
                                    back_of(built.template_sequence_resnames), back_of(built.applied_residue_resnames));
  for (const CompiledAppliedCap& c : plan.applied_caps)
    s.applied_caps.push_back(
        AppliedCapSummary{c.node_id, c.request_node_id, c.port_name, c.cap, c.application_source, c.cap_node_id});
  s.bond_count = built.structure.bonds.size();
  s.realization_mode = request.realization.conformation_mode;
  s.ensemble_size = in.members->size();
  s.relax = member0.relax;
  s.solver_cleanup = member0.solver_cleanup;
  // Each report that exists has its raw-coordinates path rewritten against the manifest; an absent
  // report is left absent.
  for (std::optional<RelaxReport>* report : {&s.relax, &s.solver_cleanup})
    if (*report) (*report)->raw_coordinates = here_opt((*report)->raw_coordinates);
  s.solver = built.solver;
  s.applied_junctions = applied_junctions_value(prepared.applied_junctions);
  s.timings_ms = in.timings;
  s.qc = built.qc;
  s.overlap_status = overlap_status_summary(&built.structure, member0.solver_cleanup, member0.relax);

  // Whether a topology was requested is judged by the presence of its resolved path.
  m.provenance = build_run_provenance(kBuilderVersion, request.realization.conformation_mode, paths.topology.has_value(),
                                      m.source_bundle, state.target_normalization);
  m.warnings = state.warnings;
  return m;
}

}  // namespace vorn_build::contract
