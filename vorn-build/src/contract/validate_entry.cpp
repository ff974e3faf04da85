/*
 * Validates a build request given as JSON text. It parses the request, loads the bundle,
 * normalises the request and resolves its state; the first failure becomes exit code 2 with an
 * error answer. Shallow validation reports the fixed preflight summary. At depth "deep",
 * preflight_build prepares execution and builds the polymer inside a fresh folder under the system
 * temporary directory. It then applies the pre-relaxation and the user's relaxation where they
 * apply, re-running quality checks after each. A ScratchFolder removes that folder on every return
 * path after it has been created.
 */
#include "vorn-build/src/contract/validate_entry.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "support/src/os_error.hpp"
#include "vorn-build/src/contract/member_builds.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/phase_timer.hpp"
#include "vorn-build/src/contract/relax.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/request_validation.hpp"

namespace vorn_build::contract {

using vorn_support::Err;

namespace {

// Every refusal carries exit code 2; warnings are empty unless the caller passes them.
std::pair<int, vorn_json::Value> refusal(std::vector<ErrorDetail> errors, std::vector<ErrorDetail> warnings = {}) {
  ValidateErrorAnswer a;
  a.errors = std::move(errors);
  a.warnings = std::move(warnings);
  return {2, to_json_value(a)};
}

// Removes the folder and everything in it when it goes out of scope.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::filesystem::path p) : path_(std::move(p)) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Uses the error_code overload, so a failed removal is ignored rather than thrown from the
  // destructor.
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Joins a file name onto the folder; nothing is created until a caller writes the file.
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Reports a build or quality-check failure against /source_ref/bundle_path, with the caller's
// prefix followed by the pack error's text.
ErrorDetail geometry_failure(const std::string& what, const vorn_pack::PackError& e) {
  return error_detail("E_SOURCE_GEOMETRY", std::string("/source_ref/bundle_path"), what + e.to_string());
}

}  // namespace

PreflightSummary shallow_preflight_summary() {
  return shallow_preflight<polymer::BuildQcReport, polymer::BuildSolverReport>();
}

// Each ASCII letter or digit is kept and every other byte becomes "_". Continuation bytes are
// skipped, so a multi-byte character turns into a single "_" from its lead byte. For example,
// request id "ab-é" with pid 42 and ns 7 gives "vorn_build_preflight_ab___42_7".
std::string preflight_folder_name(std::string_view request_id, long pid, std::uint64_t epoch_ns) {
  std::string name = "vorn_build_preflight_";
  for (unsigned char c : request_id) {
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    name += keep ? static_cast<char>(c) : '_';
  }
  return name + "_" + std::to_string(pid) + "_" + std::to_string(epoch_ns);
}

vorn_support::Result<PreflightSummary, std::vector<ErrorDetail>> preflight_build(const BuildRequest& request,
                                                                                 const SourceBundle& bundle,
                                                                                 const RequestState& state) {
  // Wraps a single error as the one-element error list this function returns.
  auto one = [](ErrorDetail e) { return Err(std::vector<ErrorDetail>{std::move(e)}); };
  auto prepared = prepare_build_execution(request, bundle, state.seed);
  if (!prepared.ok()) return one(prepared.error());

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock reading at or before the epoch gives 0, so the cast to unsigned never sees a negative
  // count.
  const std::uint64_t ns =
      since_epoch.count() > 0 ? static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count())
                              : 0;
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) return one(error_detail("E_OUTPUT_WRITE", std::nullopt, vorn_support::os::error_text(ec.value())));
  // Its error is not checked; a root that could not be made shows up as the mkdir failure below.
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path folder = root / preflight_folder_name(request.request_id, ::getpid(), ns);
  // Made here and nowhere else: a folder that already exists is refused.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return one(error_detail("E_OUTPUT_WRITE", std::nullopt, vorn_support::os::error_text(errno)));
  // Created only after mkdir succeeds, so the destructor removes only a folder this call made.
  // Every later return, including the error returns, removes it.
  const ScratchFolder scratch(folder);

  PreflightSummary p;
  p.executed = true;
  p.base_conformation_mode = prepared->base_conformation_mode;
  p.target_residue_count = prepared->plan.nodes.size();
  p.applied_junctions = prepared->applied_junctions;
  p.timings_ms = prepared->timings_ms;

  PhaseTimer build;
  // The builder writes its coordinate file into the scratch folder, so that file disappears with
  // the folder.
  auto built = polymer::build_polymer_graph(
      state.source_coordinates, state.source_charge_manifest, state.source_topology,
      bundle.training_context.training_oligomer_n, prepared->graph_nodes, prepared->graph_edges,
      prepared->root_node_index, prepared->base_conformation_mode,
      builder_tacticity(request.target.stereochemistry.mode), state.seed, scratch.file("preflight_coordinates.pdb"));
  p.timings_ms.build_graph = build.elapsed_ms();
  if (!built.ok()) return one(geometry_failure("preflight build failed: ", built.error()));
  polymer::PolymerBuiltArtifact& art = *built;

  const std::string& mode = request.realization.conformation_mode;
  // The graph-spring pre-relaxation runs only for these two conformation modes. Its report is
  // stored as solver_cleanup, and it writes no raw-coordinate file.
  if (mode == "random_walk" || mode == "ensemble") {
    PhaseTimer t;
    p.solver_cleanup =
        relax_built_output(art.structure, prepared->plan, pre_relaxation_spec(), std::nullopt, art.centroid_spacing);
    p.timings_ms.solver_cleanup = t.elapsed_ms();
    // The non-finite check comes before quality checking, so a structure with invalid coordinates
    // is refused with that failure rather than a QC one.
    if (auto failure = non_finite_failure(art.structure, "the graph-spring pre-relaxation")) return one(*failure);
    // QC is recomputed because relaxation has moved atoms, and the report from before relaxation
    // would be stale.
    art.qc = polymer::recompute_build_qc_report(art.structure, art.qc_context);
    if (auto st = polymer::ensure_build_qc_passes(art.qc); !st.ok())
      return one(geometry_failure("preflight QC failed: ", st.error()));
  }
  if (request.realization.relax) {
    PhaseTimer t;
    // The raw-coordinate file of the user relaxation also goes into the scratch folder and is
    // removed on return.
    p.relax = relax_built_output(art.structure, prepared->plan, *request.realization.relax,
                                 scratch.file("preflight_raw_coordinates.pdb"), art.centroid_spacing);
    p.timings_ms.user_relax = t.elapsed_ms();
    if (auto failure = non_finite_failure(art.structure, "relaxation '" + request.realization.relax->mode + "'"))
      return one(*failure);
    art.qc = polymer::recompute_build_qc_report(art.structure, art.qc_context);
    if (auto st = polymer::ensure_build_qc_passes(art.qc); !st.ok())
      return one(geometry_failure("preflight QC failed after relax: ", st.error()));
  }
  // Overlap status is judged from the final structure together with both relaxation reports,
  // either of which may be absent.
  p.overlap_status = overlap_status_summary(&art.structure, p.solver_cleanup, p.relax);
  p.qc = art.qc;
  p.solver = art.solver;
  return p;
}

std::pair<int, vorn_json::Value> validate_request_json(std::string_view json) {
  auto parsed = parse_json(json);
  if (!parsed.ok()) return refusal({parsed.error()});
  auto bundle = load_bundle(parsed->source_ref.bundle_path, "source_ref.bundle_path");
  if (!bundle.ok()) return refusal({bundle.error()});
  auto normalized = normalize_request_for_execution(*parsed, *bundle);
  if (!normalized.ok()) return refusal(normalized.error());
  const BuildRequest& request = normalized->request;
  auto state = resolve_request_state(request, *bundle, std::move(normalized->warnings),
                                     std::move(normalized->target_normalization));
  if (!state.ok()) return refusal(state.error());
  // Validation has refused every other depth already.
  PreflightSummary preflight = shallow_preflight_summary();
  // A missing or unrecognised depth yields "" through value_or, so validation stays shallow.
  if (validation_depth(request.validation.depth).value_or("") == "deep") {
    auto deep = preflight_build(request, *bundle, *state);
    // Only a deep-preflight refusal carries the resolved state's warnings; refusals before state
    // resolution carry none.
    if (!deep.ok()) return refusal(deep.error(), state->warnings);
    preflight = std::move(*deep);
  }
  ValidateEnvelope envelope;
  envelope.normalized_request = state->normalized_request;
  envelope.resolved_inputs = state->resolved_inputs;
  envelope.preflight = std::move(preflight);
  envelope.warnings = state->warnings;
  return {0, to_json_value(envelope)};
}

}  // namespace vorn_build::contract
