#pragma once
// The build step of a run: how many conformers (members) a conformation mode
// builds, their seeds and coordinate paths, and each member built, relaxed as
// its mode and the request ask, quality-checked after every relaxation,
// aligned in mode "aligned" and written; the requested coordinates path then
// holds member 0.
//
//   mode          members                     pre-relaxation   alignment
//   extended      1                           no               no
//   random_walk   1                           graph spring     no
//   aligned       1                           no               yes
//   ensemble      ensemble_size (4 if none)   graph spring     no
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/request_state.hpp"
#include "vorn-build/src/contract/staged_outputs.hpp"
#include "vorn-build/src/polymer/graph_build.hpp"

namespace vorn_build::contract {

struct MemberBuild {
  std::string coordinates;
  std::optional<std::string> raw_coordinates;
  polymer::PolymerBuiltArtifact built;
  std::uint64_t seed = 0;
  std::optional<RelaxReport> solver_cleanup;  // the graph-spring pre-relaxation
  std::optional<RelaxReport> relax;           // the requested relaxation
};

// How a failed run ends: exit code, the error, the warnings of the error
// envelope, and whether a run_failed event reports it.
struct RunFailure {
  int exit_code = 4;
  ErrorDetail error;
  std::vector<ErrorDetail> warnings;
  bool run_failed_event = false;
};

// The settings of the graph-spring pre-relaxation of "random_walk" and
// "ensemble": 64 steps, step scale 0.25, clash scale 0.9.
RelaxSpec pre_relaxation_spec();

// The tacticity handed to the builder: the stereochemistry mode, "inherit"
// passed as "training".
std::string builder_tacticity(const std::string& stereochemistry_mode);

// "{parent}/{stem}.member_{index0 + 1:03}.{extension}" ("." for no parent,
// "polymer" for no stem, "pdb" for no extension).
std::string derived_member_path(const std::string& path, std::size_t index0);

// The unit vector of an alignment axis text (trimmed, ASCII lower-cased):
// x/+x, -x, y/+y, -y, z/+z, -z; anything else is +z.
std::array<float, 3> alignment_axis_vector(const std::optional<std::string>& axis);

// Rotates the structure about its centroid so that the direction from its
// first to its last atom points along `axis` (a unit vector). A chain whose
// ends coincide counts as pointing along +x; a chain pointing exactly against
// the axis is turned half about z, or about x when it lies along z.
void align_structure(vorn_structure::PackOutput& structure, const std::array<float, 3>& axis);

// W_DEBUG_ARTIFACT warnings naming the debug files a failed relaxation left
// on disk: the builder's unrelaxed coordinates and the raw coordinates, each
// only when it exists.
std::vector<ErrorDetail> qc_failure_warnings(const std::optional<std::string>& staged,
                                             const std::optional<std::string>& raw);

// E_RUNTIME_BUILD (no path) naming the first atom that `step` left with a
// non-finite position; none when every coordinate is finite.
std::optional<ErrorDetail> non_finite_failure(const vorn_structure::PackOutput& structure, const std::string& step);

// Builds every member in order and stages its coordinate file in `outputs`,
// then stages member 0 at the requested coordinates (and raw coordinates)
// paths when it was written elsewhere. Adds to build_graph, solver_cleanup,
// user_relax and artifact_write of `timings`. Stops at the first failure;
// only the debug files a failed relaxation names are kept.
vorn_support::Result<std::vector<MemberBuild>, RunFailure> build_members(const BuildRequest& request,
                                                                         const SourceBundle& bundle,
                                                                         const RequestState& state,
                                                                         const PreparedBuildExecution& prepared,
                                                                         BuildPhaseTimingsMs& timings,
                                                                         StagedOutputs& outputs);

}  // namespace vorn_build::contract
