/*
 * Runs one build request end to end and answers with an exit code and a JSON envelope. The code is
 * 0 with a success envelope, 2 when the request, bundle or plan is refused, 4 when preparing
 * targets or writing files fails, or the member builds' own code. run_request_json parses the text
 * and hands it to a Run. go() loads the bundle, normalises the request, resolves its state,
 * prepares the plan, makes output folders and builds members. It then writes shared files, the
 * charge manifest and the build manifest, all to staged names. Only when all of that succeeds does
 * commit give every file its name, and the folders are kept.
 */
#include "vorn-build/src/contract/build_run.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/src/file_write.hpp"
#include "support/src/os_error.hpp"

#include "vorn-build/src/contract/artifact_files.hpp"
#include "vorn-build/src/contract/ensemble_manifest.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/manifest_assembly.hpp"
#include "vorn-build/src/contract/member_builds.hpp"
#include "vorn-build/src/contract/phase_timer.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/request_state.hpp"
#include "vorn-build/src/contract/topology_graph_assembly.hpp"
#include "vorn-build/src/polymer/build_summaries.hpp"
#include "vorn-build/src/polymer/prmtop_transfer.hpp"

namespace vorn_build::contract {

// When streaming is off, events are dropped rather than buffered; when it is on, each event is one
// line on standard error.
void emit(const RunEvent& event, bool stream) {
  if (stream) write_event_line(stderr, event);
}

namespace {

// Exit code for a request refused before any output folder is made.
constexpr int kRejected = 2;
// Exit code for a run that failed while preparing targets or writing files.
constexpr int kFailed = 4;

// Warnings default to none; only a member build failure passes any here.
std::pair<int, vorn_json::Value> error_answer(int exit_code, std::string request_id, std::vector<ErrorDetail> errors,
                                              std::vector<ErrorDetail> warnings = {}) {
  ErrorEnvelope e;
  e.request_id = std::move(request_id);
  e.errors = std::move(errors);
  e.warnings = std::move(warnings);
  return {exit_code, to_json_value(e)};
}

// The artefact steps, which fail with E_OUTPUT_WRITE (at `pointer`, when
// given) and exit code 4, naming the file.
ErrorDetail output_write(std::optional<std::string> pointer, const std::string& target, const std::string& reason) {
  return error_detail("E_OUTPUT_WRITE", std::move(pointer), cannot_write(target, reason));
}

// One run, its request parsed.
class Run {
 public:
  // `parsed` is held by reference, so the request must outlive the Run; run_request_json keeps it
  // alive for the whole go() call.
  Run(const BuildRequest& parsed, bool stream, PhaseTimer clock)
      : clock_(clock), request_id_(parsed.request_id), parsed_(parsed), stream_(stream) {}

  std::pair<int, vorn_json::Value> go() {
    emit(event::RunStarted{request_id_}, stream_);

    // The second argument is the field the load error points at.
    auto loaded = load_bundle(parsed_.source_ref.bundle_path, "source_ref.bundle_path");
    if (!loaded.ok()) return refuse_with_event({loaded.error()});
    bundle_ = std::move(*loaded);

    auto normalized = normalize_request_for_execution(parsed_, bundle_);
    if (!normalized.ok()) return refuse_with_event(normalized.error());
    request_ = std::move(normalized->request);

    // The normaliser's warnings and target normalization move into the state, and the success
    // envelope reads them back from there.
    auto state = resolve_request_state(request_, bundle_, std::move(normalized->warnings),
                                       std::move(normalized->target_normalization));
    if (!state.ok()) return refuse_with_event(state.error());
    state_ = std::move(*state);

    emit(event::SourceLoaded{request_id_, bundle_.training_context.training_oligomer_n, bundle_.bundle_id}, stream_);
    emit(event::PhaseStarted{request_id_, "chain_growth"}, stream_);

    auto prepared = prepare_build_execution(request_, bundle_, state_.seed);
    // A refused plan returns without a RunFailed event, unlike the three refusals before it.
    if (!prepared.ok()) return error_answer(kRejected, request_id_, {prepared.error()});
    prepared_ = std::move(*prepared);
    // Timings start from the preparation's phase times; the member builds and later writes add to
    // this copy.
    timings_ = prepared_.timings_ms;
    const std::size_t node_count = prepared_.sequence_tokens.size();
    emit(event::ChainGrowthStarted{request_id_, node_count, request_.realization.conformation_mode, state_.seed},
         stream_);

    // Targets are checked only after the plan is prepared, but before any member is built.
    if (auto failure = prepare_targets()) return error_answer(kFailed, request_id_, {std::move(*failure)});
    auto members = build_members(request_, bundle_, state_, prepared_, timings_, outputs_);
    if (!members.ok()) {
      RunFailure& f = members.error();
      // The failure itself decides whether RunFailed is streamed and which exit code is answered.
      if (f.run_failed_event) emit(event::RunFailed{request_id_, f.error}, stream_);
      return error_answer(f.exit_code, request_id_, {std::move(f.error)}, std::move(f.warnings));
    }
    members_ = std::move(*members);

    if (auto failure = write_shared_artifacts()) return error_answer(kFailed, request_id_, {std::move(*failure)});
    // Must come after write_shared_artifacts, which stages the topology, and before the charge and
    // build manifests, which read the pruned paths.
    list_written_artifacts();
    // Progress is reported only once, as complete, after all members and shared files have been
    // staged.
    emit(event::ChainGrowthProgress{request_id_, node_count, node_count, 100.0f}, stream_);
    emit(event::ChainGrowthCompleted{request_id_, node_count, clock_.elapsed_ms()}, stream_);

    auto charge = write_charge_manifest();
    if (!charge.ok()) return error_answer(kFailed, request_id_, {std::move(charge.error())});

    const std::string& manifest_path = state_.artifacts.build_manifest;
    // Built from pointers to the run's own members, which must stay unchanged until the manifest
    // is assembled.
    const BuildManifestSchema manifest = assemble_build_manifest(
        ManifestInputs{&request_, &state_, &bundle_, &prepared_, &members_, timings_, *charge, &outputs_});
    PhaseTimer manifest_write;
    if (auto st = staged_write(manifest_path, [&](const std::string& to) {
          return write_file_replacing(to, build_manifest_text(manifest));
        });
        !st.ok())
      return error_answer(kFailed, request_id_, {output_write("/artifacts/build_manifest", manifest_path, st.error())});
    // Only a successful manifest write adds to artifact_write, because a failure returns first.
    add_phase_time(timings_.artifact_write, manifest_write.elapsed_ms());
    // The whole run succeeded: every file takes its name now, the build manifest last.
    if (auto st = outputs_.commit(); !st.ok())
      return error_answer(kFailed, request_id_,
                          {output_write(artifact_pointer(st.error().first), st.error().first, st.error().second)});
    // Folders are kept only after the commit succeeded; on any earlier return they are removed
    // when empty.
    folders_.keep();

    const ArtifactRequest artifacts = artifact_request_of(state_.artifacts);
    emit(event::ManifestWritten{request_id_, manifest_path}, stream_);
    emit(event::PhaseCompleted{request_id_, "chain_growth"}, stream_);
    emit(event::RunCompleted{request_id_, artifacts}, stream_);
    return {0, to_json_value(success_envelope(artifacts))};
  }

 private:
  std::pair<int, vorn_json::Value> refuse_with_event(std::vector<ErrorDetail> errors) {
    // Streams only the first error, so callers must pass at least one.
    emit(event::RunFailed{request_id_, errors.front()}, stream_);
    return error_answer(kRejected, request_id_, std::move(errors));
  }

  // The pointer of the artifact a file of the run belongs to: the ensemble
  // members' files to the coordinates and raw coordinates they are named after.
  std::string artifact_pointer(const std::string& target) const {
    // An exact text match against the resolved paths: a target equal to the inpcrd path gives
    // "/artifacts/inpcrd".
    for (const auto& [key, path] : artifact_paths_by_key(state_.artifacts))
      if (path && *path == target) return std::string("/artifacts/") + key;
    for (const MemberBuild& m : members_)
      if (m.raw_coordinates && *m.raw_coordinates == target) return "/artifacts/raw_coordinates";
    // Any file that matches nothing, such as an ensemble member's coordinates, is reported at the
    // coordinates artifact.
    return "/artifacts/coordinates";
  }

  // Every output's folder made and every target free to take a file before
  // anything is built, so that a path no file can be written to fails at
  // once, naming the file and its field. The folders made are removed again
  // when the run fails, as far as they are empty.
  std::optional<ErrorDetail> prepare_targets() {
    for (const auto& [key, target] : artifact_paths_by_key(state_.artifacts)) {
      // Artifacts the run does not produce have no path and are skipped.
      if (!target) continue;
      // The failure carries an operating system error code, which is turned into its text for the
      // message.
      if (auto ready = folders_.prepare_target(*target); !ready.ok())
        return output_write(std::string("/artifacts/") + key, *target, vorn_support::os::error_text(ready.error().code));
    }
    return std::nullopt;
  }

  // Adds the time of `write` to artifact_write; its failure text becomes
  // E_OUTPUT_WRITE at `pointer`, naming `target`.
  template <class F>
  std::optional<ErrorDetail> timed_write(std::optional<std::string> pointer, const std::string& target, F&& write) {
    // The time is added whether the write succeeded or not.
    PhaseTimer t;
    WriteStatus st = write();
    add_phase_time(timings_.artifact_write, t.elapsed_ms());
    if (!st.ok()) return output_write(std::move(pointer), target, st.error());
    return std::nullopt;
  }

  // Writes `target` through `write` to its staged file.
  template <class F>
  WriteStatus staged_write(const std::string& target, F&& write) {
    // The run writes only to staged names; the target itself changes only at commit.
    auto to = outputs_.stage(target);
    if (!to.ok()) return vorn_support::Err(std::move(to.error()));
    return write(*to);
  }

  // Topology graph, ensemble manifest, AMBER coordinates and topology of member 0.
  std::optional<ErrorDetail> write_shared_artifacts() {
    // Relies on build_members having produced at least one member; every shared file comes from
    // the first.
    const MemberBuild& member0 = members_.front();
    const ResolvedArtifactSummary& paths = state_.artifacts;

    TopologyGraphInputs graph{request_id_,
                              &member0.built,
                              &prepared_.sequence_tokens,
                              &bundle_,
                              request_.target.mode,
                              request_.realization.conformation_mode,
                              &prepared_.applied_junctions,
                              request_.target.termini,
                              &prepared_.plan,
                              std::nullopt};
    // The relaxation report takes precedence over solver cleanup; with neither, relax_metadata
    // stays empty.
    if (const auto& report = member0.relax ? member0.relax : member0.solver_cleanup) {
      graph.relax_metadata = relax_metadata_of(*report);
      // Rewritten relative to the topology graph file, because that document holds the path.
      graph.relax_metadata->raw_coordinates =
          manifest_relative_path(paths.topology_graph, graph.relax_metadata->raw_coordinates);
    }
    const auto record = assemble_topology_graph(graph);
    if (auto e = timed_write("/artifacts/topology_graph", paths.topology_graph,
                             [&] {
                               return staged_write(paths.topology_graph, [&](const std::string& to) {
                                 return write_topology_graph_file(record, to);
                               });
                             }))
      return e;

    // A single-member run writes no ensemble manifest.
    if (members_.size() > 1) {
      // Resolved for every run of several members.
      const std::string& path = *paths.ensemble_manifest;
      // Its paths relative to its own folder, as every document of the run.
      const auto here = [&path](const auto& p) { return manifest_relative_path(path, p); };
      std::vector<EnsembleMember> list;
      for (std::size_t i = 0; i < members_.size(); ++i)
        list.push_back(EnsembleMember{i + 1, members_[i].seed, here(members_[i].coordinates)});
      const std::string text = ensemble_manifest_text(ensemble_manifest_value(
          request_id_, list,
          EnsembleSharedArtifacts{here(paths.charge_manifest), here(paths.topology), here(paths.topology_graph)}));
      if (auto e = timed_write("/artifacts/ensemble_manifest", path,
                               [&] {
                                 return staged_write(path, [&](const std::string& to) {
                                   return write_file_replacing(to, text);
                                 });
                               }))
        return e;
    }

    if (auto e = timed_write("/artifacts/inpcrd", paths.inpcrd, [&] {
          return staged_write(paths.inpcrd,
                              [&](const std::string& to) { return write_inpcrd(member0.built.structure, to); });
        }))
      return e;

    // The topology is written only when the bundle has a source topology and the run resolved a
    // topology path. Otherwise nothing is staged, and a resolved path is cleared from the listing
    // afterwards.
    if (bundle_.artifacts.source_topology_ref && paths.topology) {
      // Resolved against the request's bundle path.
      const std::string source = resolve_relative(request_.source_ref.bundle_path, *bundle_.artifacts.source_topology_ref);
      if (auto e = timed_write("/artifacts/topology", *paths.topology, [&]() -> WriteStatus {
            // A source topology that cannot be read is named as such, not taken for the output's fault.
            if (::access(source.c_str(), R_OK) != 0)
              return vorn_support::Err("the bundle's source_topology_ref '" + source +
                                       "' cannot be read: " + vorn_support::os::OsError::last().text());
            return staged_write(*paths.topology, [&](const std::string& to) -> WriteStatus {
              // The output topology is produced from the source file and member 0; its error is
              // shown through to_string.
              auto st = polymer::write_polymer_prmtop_from_source(member0.built, source, to);
              if (!st.ok()) return vorn_support::Err(st.error().to_string());
              return {};
            });
          }))
        return e;
    }
    return std::nullopt;
  }

  // The resolved artifacts as written: an optional file the run did not
  // write is not listed (raw coordinates without a relaxation). The ensemble
  // manifest is listed from the start only where a run writes one.
  void list_written_artifacts() {
    ResolvedArtifactSummary& paths = state_.artifacts;
    // Each of these two optional artifacts is cleared when nothing was staged under its path;
    // other artifacts are left as resolved.
    for (std::optional<std::string>* optional : {&paths.raw_coordinates, &paths.topology})
      if (*optional && !outputs_.staged(**optional)) optional->reset();
  }

  // Derives the net charge and writes the charge manifest; gives the charge.
  PlanResult<std::optional<float>> write_charge_manifest() {
    const MemberBuild& member0 = members_.front();
    const ResolvedArtifactSummary& paths = state_.artifacts;
    // A failed charge derivation passes out as it is, under E_CHARGE_HANDOFF rather than an output
    // write error.
    NetChargeResult charge = VORN_TRY(derive_net_charge(state_, bundle_, member0.built));
    polymer::WrittenChargeManifest written;
    // The atom count is member 0's, the same member the topology and inpcrd are written from.
    written.atom_count = member0.built.structure.atoms.size();
    written.source = charge.source;
    written.net = charge.net;
    // Paths relative to the charge manifest's folder, the bundle's files among them.
    const std::string& bundle_path = request_.source_ref.bundle_path;
    // Bundle files are referenced from the charge manifest's folder by way of the bundle path.
    written.forcefield_ref = bundle_file_reference(paths.charge_manifest, bundle_path, bundle_.artifacts.forcefield_ref);
    written.solute_path = manifest_relative_path(paths.charge_manifest, paths.coordinates);
    written.source_topology_ref =
        bundle_file_reference(paths.charge_manifest, bundle_path, bundle_.artifacts.source_topology_ref);
    // Runs after list_written_artifacts, so it sees a topology path only when a topology was
    // staged.
    written.target_topology_ref = manifest_relative_path(paths.charge_manifest, paths.topology);
    if (auto st = staged_write(paths.charge_manifest,
                               [&](const std::string& to) {
                                 return write_file_replacing(to, polymer::written_charge_manifest_text(written));
                               });
        !st.ok())
      return vorn_support::Err(output_write("/artifacts/charge_manifest", paths.charge_manifest, st.error()));
    // Returns the derived charge to go into the build manifest.
    return charge.net.net_charge_e;
  }

  SuccessEnvelope success_envelope(const ArtifactRequest& artifacts) const {
    const MemberBuild& member0 = members_.front();
    const std::size_t node_count = prepared_.sequence_tokens.size();
    SuccessEnvelope e;
    e.request_id = request_id_;
    e.artifacts = artifacts;
    RunSummary& s = e.summary;
    s.build_mode = request_.target.mode;
    const auto& normalization = state_.target_normalization;
    // The requested repeat count when normalization recorded one, else the number of expanded
    // tokens: a request of 30 tokens with none recorded reports n_repeat 30.
    s.n_repeat = normalization && normalization->requested_n_repeat ? *normalization->requested_n_repeat : node_count;
    s.atom_count = member0.built.structure.atoms.size();
    // total_repeat_units mirrors n_repeat, while total_residues always counts the expanded tokens.
    s.total_repeat_units = s.n_repeat;
    s.total_residues = node_count;
    s.conformation_mode = request_.realization.conformation_mode;
    s.seed = state_.seed;
    s.ensemble_size = members_.size();
    s.qc = member0.built.qc;
    s.solver = member0.built.solver;
    s.timings_ms = timings_;
    s.solver_cleanup = member0.solver_cleanup;
    s.relax = member0.relax;
    // Overlap status is judged on member 0's structure together with its cleanup and relaxation
    // reports.
    s.overlap_status = overlap_status_summary(&member0.built.structure, member0.solver_cleanup, member0.relax);
    e.warnings = state_.warnings;
    return e;
  }

  PhaseTimer clock_;
  std::string request_id_;
  const BuildRequest& parsed_;
  bool stream_;
  SourceBundle bundle_;
  BuildRequest request_;  // as normalised for execution
  RequestState state_;
  PreparedBuildExecution prepared_;
  BuildPhaseTimingsMs timings_;
  std::vector<MemberBuild> members_;
  // Members are destroyed in reverse order of declaration, which is why this comes before
  // outputs_.
  vorn_support::files::FoldersMade folders_;  // removed when empty after a failure (after the staged files)
  StagedOutputs outputs_;                     // every file of the run until it succeeded
};

}  // namespace

std::pair<int, vorn_json::Value> run_request_json(std::string_view json, bool stream) {
  // Started before parsing, so the reported chain growth time also counts parsing and loading.
  PhaseTimer clock;
  auto parsed = parse_json(json);
  // An unparsable request has no id of its own, so it is answered under kUnreadableRequestId, and
  // no event is emitted.
  if (!parsed.ok()) return error_answer(kRejected, std::string(kUnreadableRequestId), {parsed.error()});
  return Run(*parsed, stream, clock).go();
}

}  // namespace vorn_build::contract
