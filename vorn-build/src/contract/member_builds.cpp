/*
 * Builds the conformers (members) of a run, one after another, and stages each one's coordinate
 * file. For every member it derives the file paths and the seed, runs the graph builder, and may
 * pre-relax and relax the result, re-checking quality after each move. In mode "aligned" it then
 * aligns the chain, checks that it fits the PDB columns, and writes it through StagedOutputs,
 * which decides what is scratch, what is kept and what is staged for the final move. Failures come
 * back as RunFailure values: exit code 4, an error detail, any debug-file warnings, and a flag for
 * the run_failed event. The requested coordinate paths end up holding member 0.
 */
#include "vorn-build/src/contract/member_builds.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/contract/artifact_files.hpp"
#include "vorn-build/src/contract/ensemble_manifest.hpp"
#include "vorn-build/src/contract/phase_timer.hpp"
#include "vorn-build/src/contract/relax.hpp"
#include "vorn-build/src/polymer/coordinate_bounds.hpp"
#include "vorn-build/src/polymer/templates.hpp"

namespace vorn_build::contract {

using vorn_support::Err;
using Vec3 = std::array<float, 3>;

// Fields not assigned here keep RelaxSpec's own defaults.
RelaxSpec pre_relaxation_spec() {
  RelaxSpec s;
  s.mode = "graph_spring";
  s.steps = 64;
  s.step_scale = 0.25f;
  s.clash_scale = 0.9f;
  return s;
}

// Any mode other than "inherit" passes through unchanged, so "isotactic" reaches the builder as
// "isotactic".
std::string builder_tacticity(const std::string& mode) { return mode == "inherit" ? std::string("training") : mode; }

std::string derived_member_path(const std::string& path, std::size_t index0) {
  // The member number handed on is one-based: index0 0 becomes member 1, which the header's format
  // writes as ".member_001".
  return vorn_support::unicode::from_utf8_lossy(ensemble_member_path(path, index0 + 1));
}

Vec3 alignment_axis_vector(const std::optional<std::string>& axis) {
  // A missing axis is treated as "z". Trimming and lower-casing make " +X " match "x".
  const std::string a = vorn_support::to_ascii_lower(vorn_support::trim(axis.value_or("z")));
  if (a == "x" || a == "+x") return {1, 0, 0};
  if (a == "-x") return {-1, 0, 0};
  if (a == "y" || a == "+y") return {0, 1, 0};
  if (a == "-y") return {0, -1, 0};
  if (a == "-z") return {0, 0, -1};
  // Reached by "z", "+z" and by any text not matched above, for example "w" or an empty string.
  return {0, 0, 1};
}

namespace {

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed cross product; cross({1,0,0},{0,0,1}) is {0,-1,0}.
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }

}  // namespace

void align_structure(vorn_structure::PackOutput& structure, const Vec3& t) {
  auto& atoms = structure.atoms;
  // Returning early on an empty structure keeps the centroid division below from dividing by zero.
  if (atoms.empty()) return;
  Vec3 c{0, 0, 0};
  for (const auto& a : atoms)
    for (int k = 0; k < 3; ++k) c[k] += a.position[k];
  const float n = static_cast<float>(atoms.size());
  for (float& x : c) x /= n;
  Vec3 d;
  // The chain direction is taken from the first and last atom only, not from a fitted axis.
  for (int k = 0; k < 3; ++k) d[k] = atoms.back().position[k] - atoms.front().position[k];
  if (length(d) <= 1e-6f) d = {1, 0, 0};
  // The denominator is floored at 1e-6 and the cosine clamped to [-1, 1], so rounding can never
  // push acos outside its domain and yield NaN.
  const float cos_angle = std::clamp(dot(d, t) / std::max(length(d) * length(t), 1e-6f), -1.0f, 1.0f);
  const float theta = std::acos(cos_angle);
  Vec3 k = cross(d, t);
  // The normalized cross product is the rotation axis. It is near zero only when the chain already
  // points along or exactly against the target.
  if (length(k) > 1e-6f) {
    const float l = length(k);
    for (float& x : k) x /= l;
  } else {
    // Parallel or opposite: any axis across the chain serves; z unless the
    // chain itself lies along z.
    k = length(cross(d, Vec3{0, 0, 1})) > 1e-6f ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
  }
  // Worked case: d = (1,0,0) and t = (0,0,1) give cos 0, theta pi/2 and k = (0,-1,0), and the
  // offset (1,0,0) is rotated to (0,0,1).
  const float cs = std::cos(theta), sn = std::sin(theta);
  for (auto& a : atoms) {
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = a.position[i] - c[i];
    const Vec3 kv = cross(k, v);
    const float kd = dot(k, v);
    // Rodrigues' rotation of each centroid offset v about unit axis k by theta, then shifted back
    // by the centroid, so the centroid itself does not move.
    for (int i = 0; i < 3; ++i) a.position[i] = c[i] + v[i] * cs + kv[i] * sn + k[i] * kd * (1.0f - cs);
  }
}

// Produces zero, one or two warnings: one per path given, the staged one first; both point at
// their artifact JSON location.
std::vector<ErrorDetail> qc_failure_warnings(const std::optional<std::string>& staged,
                                             const std::optional<std::string>& raw) {
  std::vector<ErrorDetail> w;
  if (staged)
    w.push_back(warning_detail("W_DEBUG_ARTIFACT", std::string("/artifacts/coordinates"),
                               "staged debug coordinates retained at '" + *staged +
                                   "' for recovery/debugging; final build artifacts were not written"));
  if (raw)
    w.push_back(warning_detail("W_DEBUG_ARTIFACT", std::string("/artifacts/raw_coordinates"),
                               "raw debug coordinates retained at '" + *raw + "' for recovery/debugging"));
  return w;
}

std::optional<ErrorDetail> non_finite_failure(const vorn_structure::PackOutput& structure, const std::string& step) {
  const auto bad = polymer::non_finite_position(structure);
  // Returns nothing when every coordinate is finite. Otherwise the error names the step and the
  // offending atom, and carries no JSON path.
  if (!bad) return std::nullopt;
  return error_detail("E_RUNTIME_BUILD", std::nullopt, step + " left non-finite coordinates: " + *bad);
}

namespace {

// A file of the artifact `key` that could not be written.
RunFailure write_failure(const char* key, const std::string& target, const std::string& reason) {
  // Write failures always use exit code 4 and E_OUTPUT_WRITE at "/artifacts/<key>", with no
  // warnings and no run_failed event.
  return RunFailure{4, error_detail("E_OUTPUT_WRITE", std::string("/artifacts/") + key, cannot_write(target, reason)), {},
                    false};
}

// The debug files of a member whose relaxation failed, kept on disk and named
// in the warnings: the builder's unrelaxed coordinates and, once copied, the
// raw coordinates. A file that was never written is not named.
std::vector<ErrorDetail> retained_debug_files(StagedOutputs& outputs, const MemberBuild& m) {
  // A path is named in a warning only when outputs.keep accepted it, so files never written are
  // left out.
  const auto kept = [&outputs](const std::string& path) {
    return outputs.keep(path) ? std::optional<std::string>(path) : std::nullopt;
  };
  // The raw path is offered only when the member has one. Otherwise only the builder's unrelaxed
  // file can be named.
  return qc_failure_warnings(kept(m.built.solute_path), m.raw_coordinates ? kept(*m.raw_coordinates) : std::nullopt);
}

// Quality again after a relaxation: every coordinate finite, and the report
// recomputed from the moved coordinates (it replaces the builder's) passing.
vorn_support::Status<RunFailure> recheck_quality(MemberBuild& m, const std::string& step, StagedOutputs& outputs) {
  // The finite check runs first, so the QC recomputation never sees NaN or infinite positions.
  if (auto failure = non_finite_failure(m.built.structure, step))
    return Err(RunFailure{4, std::move(*failure), retained_debug_files(outputs, m), false});
  // The recomputed report overwrites the builder's, so a member that is later written carries the
  // QC of its final, relaxed coordinates.
  m.built.qc = polymer::recompute_build_qc_report(m.built.structure, m.built.qc_context);
  // Both quality failures keep the debug files and report them as warnings, without a run_failed
  // event.
  if (auto st = polymer::ensure_build_qc_passes(m.built.qc); !st.ok())
    return Err(RunFailure{4, error_detail("E_RUNTIME_BUILD", std::nullopt, st.error().to_string()),
                          retained_debug_files(outputs, m), false});
  return {};
}

// Copies the file standing for `from` to the staged file of `to`.
WriteStatus copy_staged(StagedOutputs& outputs, const std::string& from, const std::string& to) {
  // The destination is staged first. A staging error is passed on as the result, and nothing is
  // copied.
  auto staged = outputs.stage(to);
  if (!staged.ok()) return Err(std::move(staged.error()));
  // The source is whatever file currently stands for `from` in outputs, which may be a staged copy
  // rather than the final path.
  return copy_file_replacing(outputs.current(from), *staged);
}

}  // namespace

vorn_support::Result<std::vector<MemberBuild>, RunFailure> build_members(const BuildRequest& request,
                                                                         const SourceBundle& bundle,
                                                                         const RequestState& state,
                                                                         const PreparedBuildExecution& prepared,
                                                                         BuildPhaseTimingsMs& timings,
                                                                         StagedOutputs& outputs) {
  const Realization& realization = request.realization;
  const std::string& mode = realization.conformation_mode;
  const bool ensemble = mode == "ensemble";
  // The graph-spring pre-relaxation runs for "random_walk" and "ensemble" only.
  const bool pre_relax = mode == "random_walk" || ensemble;
  const std::size_t count = member_count(realization);
  const ResolvedArtifactSummary& paths = state.artifacts;
  const std::string tacticity = builder_tacticity(request.target.stereochemistry.mode);

  // Not reserved up front: the count comes from the request unbounded.
  std::vector<MemberBuild> members;
  for (std::size_t i = 0; i < count; ++i) {
    MemberBuild m;
    // A single member writes straight to the requested path. Otherwise each member gets a derived
    // path, and the requested path is filled from member 0 after the loop.
    m.coordinates = count == 1 ? paths.coordinates : derived_member_path(paths.coordinates, i);
    if (paths.raw_coordinates)
      m.raw_coordinates = count == 1 ? *paths.raw_coordinates : derived_member_path(*paths.raw_coordinates, i);
    // Each member's seed is derived from the run seed and its zero-based index, so the same
    // request gives the same members.
    m.seed = ensemble_member_seed(state.seed, i);

    // The builder's own unrelaxed copy beside the member: scratch (even when a
    // failed build left part of it), unless a failed relaxation keeps it for debugging.
    outputs.scratch(vorn_support::unicode::from_utf8_lossy(polymer::stage_polymer_output_path(m.coordinates)));
    PhaseTimer build;
    auto built = polymer::build_polymer_graph(
        state.source_coordinates, state.source_charge_manifest, state.source_topology,
        bundle.training_context.training_oligomer_n, prepared.graph_nodes, prepared.graph_edges,
        prepared.root_node_index, prepared.base_conformation_mode, tacticity, m.seed, m.coordinates);
    add_phase_time(timings.build_graph, build.elapsed_ms());
    if (!built.ok()) {
      // The builder's own copy beside the member could not be written: the coordinates cannot be.
      const vorn_pack::PackError& e = built.error();
      // Only an I/O error that names the failing file is reported as a coordinates write failure.
      // Every other builder error becomes E_RUNTIME_BUILD with a run_failed event.
      if (e.kind() == vorn_pack::PackErrorKind::Io && e.field())
        return Err(write_failure("coordinates", m.coordinates, "its staged copy '" + *e.field() + "': " + e.detail()));
      return Err(RunFailure{4, error_detail("E_RUNTIME_BUILD", std::nullopt, e.to_string()), {}, true});
    }
    m.built = std::move(*built);
    // The builder's solute file is scratch too, unless a later failed relaxation asks to keep it.
    outputs.scratch(m.built.solute_path);

    if (pre_relax) {
      PhaseTimer relax;
      // The pre-relaxation report is stored as solver_cleanup, and no raw coordinates path is
      // passed to it.
      m.solver_cleanup = relax_built_output(m.built.structure, prepared.plan, pre_relaxation_spec(), std::nullopt,
                                            m.built.centroid_spacing);
      add_phase_time(timings.solver_cleanup, relax.elapsed_ms());
      VORN_TRY(recheck_quality(m, "the graph-spring pre-relaxation", outputs));
    }
    if (realization.relax) {
      // The raw copy is taken from the builder's solute file before the requested relaxation runs.
      if (m.raw_coordinates)
        if (auto st = copy_staged(outputs, m.built.solute_path, *m.raw_coordinates); !st.ok())
          return Err(write_failure("raw_coordinates", *m.raw_coordinates, st.error()));
      PhaseTimer relax;
      // The raw path is handed on to the relaxation itself; its report becomes m.relax.
      m.relax = relax_built_output(m.built.structure, prepared.plan, *realization.relax, m.raw_coordinates,
                                   m.built.centroid_spacing);
      add_phase_time(timings.user_relax, relax.elapsed_ms());
      VORN_TRY(recheck_quality(m, "relaxation '" + realization.relax->mode + "'", outputs));
    }
    // Alignment happens after every relaxation, so relaxing cannot undo the orientation.
    if (mode == "aligned") align_structure(m.built.structure, alignment_axis_vector(realization.alignment_axis));
    // Relaxation and alignment move atoms again: the file must still hold every one of them.
    if (auto refused = polymer::fit_into_pdb_columns(m.built.structure, prepared.sequence_tokens.size()))
      return Err(RunFailure{4, error_detail("E_RUNTIME_BUILD", std::nullopt, *refused), {}, false});

    PhaseTimer write;
    auto staged = outputs.stage(m.coordinates);
    // A staging error is turned into a WriteStatus, so staging and writing failures share the one
    // error path below.
    auto st = staged.ok() ? write_coordinates(m.built.structure, *staged) : WriteStatus(Err(std::move(staged.error())));
    add_phase_time(timings.artifact_write, write.elapsed_ms());
    if (!st.ok()) return Err(write_failure("coordinates", m.coordinates, st.error()));
    members.push_back(std::move(m));
  }

  // The requested paths hold member 0 when the members were written elsewhere.
  const MemberBuild& first = members.front();
  // The paths differ only when the members used derived paths, so member 0 is copied to the
  // requested path.
  if (first.coordinates != paths.coordinates) {
    PhaseTimer copy;
    auto st = copy_staged(outputs, first.coordinates, paths.coordinates);
    add_phase_time(timings.artifact_write, copy.elapsed_ms());
    if (!st.ok()) return Err(write_failure("coordinates", paths.coordinates, st.error()));
  }
  // The raw copy runs only when member 0's raw file was actually staged, which happens only when a
  // relaxation ran.
  if (paths.raw_coordinates && first.raw_coordinates && *first.raw_coordinates != *paths.raw_coordinates &&
      outputs.staged(*first.raw_coordinates))
    if (auto st = copy_staged(outputs, *first.raw_coordinates, *paths.raw_coordinates); !st.ok())
      return Err(write_failure("raw_coordinates", *paths.raw_coordinates, st.error()));
  return members;
}

}  // namespace vorn_build::contract
