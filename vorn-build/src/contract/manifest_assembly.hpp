#pragma once
// The build manifest of a finished run: what was asked and resolved, every
// artefact path with its digest, the MD handoff a molecular-dynamics setup
// (the packing pipeline among them) loads, a summary of member 0, the
// provenance of the build and the run's warnings.
//
// Paths in the manifest's "artifacts" and "md_ready_handoff" say where the
// files are for whoever reads the manifest, wherever it is read from: an
// absolute path stays as the request wrote it, a relative one (which the run
// used against its working directory) is written relative to the manifest's
// own folder, the form in which the packing pipeline resolves them. The
// normalised request and the resolved inputs keep the paths as the request
// wrote them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/artifact_files.hpp"
#include "vorn-build/src/contract/builder_version.hpp"
#include "vorn-build/src/contract/member_builds.hpp"
#include "vorn-build/src/contract/staged_outputs.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/request_state.hpp"
#include "vorn-build/src/polymer/build_summaries.hpp"

namespace vorn_build::contract {

struct ManifestInputs {
  const BuildRequest* request = nullptr;  // as normalised for execution
  const RequestState* state = nullptr;
  const SourceBundle* bundle = nullptr;
  const PreparedBuildExecution* prepared = nullptr;
  const std::vector<MemberBuild>* members = nullptr;  // member 0 first
  BuildPhaseTimingsMs timings;                        // as they stand before the manifest is written
  std::optional<float> net_charge_e;
  const StagedOutputs* outputs = nullptr;  // where the artifacts stand until the run commits them
};

// The manifest record; digests are taken of the files as they are now, staged
// ones included (a file that cannot be read has none).
BuildManifestSchema assemble_build_manifest(const ManifestInputs& in);

// The applied junctions of a prepared build, in byte order of their tokens.
std::map<std::string, AppliedJunctionSummary> applied_junctions_value(
    const std::map<std::string, AppliedJunctionSummary>& applied);

// `path` as the document (manifest, topology graph) at `manifest` writes it:
// unchanged when absolute, otherwise relative to the document's folder (both
// taken against the working directory, symbolic links resolved), or absolute
// when no relative form exists. Every path a build writes into a document
// follows this one convention, so a reader joins it to the document's folder
// wherever the build ran.
std::string manifest_relative_path(const std::string& manifest, const std::string& path);
std::optional<std::string> manifest_relative_path(const std::string& manifest, const std::optional<std::string>& path);
ResolvedArtifactSummary manifest_relative_paths(const std::string& manifest, const ResolvedArtifactSummary& paths);

// A file the source bundle names (its force field, its training topology),
// given relative to the bundle's folder, as the document at `document` names
// it: relative to the document's folder, absolute when the bundle gave it so;
// none when no file is there, so that every path a document lists exists.
std::optional<std::string> bundle_file_reference(const std::string& document, const std::string& bundle_path,
                                                 const std::optional<std::string>& reference);

// The eight resolved output paths in the request's artefact record.
ArtifactRequest artifact_request_of(const ResolvedArtifactSummary& paths);

}  // namespace vorn_build::contract
