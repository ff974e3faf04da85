// One packing request end to end: load and check, build the packer
// configuration, pack, write the coordinates, the MD-ready package and the
// system manifest, with phase events on the way and an envelope at the end.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <new>
#include <optional>
#include <stdexcept>

#include "support/src/file_write.hpp"
#include "support/src/number_text.hpp"
#include "support/src/path.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-pack/src/pack.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/pdbx.hpp"

namespace vorn_pack::agent {

namespace {

namespace path = vorn_support::path;
namespace files = vorn_support::files;

// A failure of a run, whether it happened while reading the request's
// inputs (structure files, templates, manifests) rather than writing outputs,
// and the warnings of a run that wrote its outputs and then failed.
struct RunFailure {
  PackError error;
  bool reading_inputs = false;
  std::vector<ErrorDetail> warnings;
  // A coded error: a plan refused before packing (exit code 2), or a
  // packing that did not converge (exit code 4).
  std::optional<ErrorDetail> refusal = std::nullopt;
  std::int32_t refusal_exit_code = 2;
  // The files the failed run wrote.
  std::optional<ArtifactEnvelope> artifacts = std::nullopt;
};

// The request fields that name the outputs.
constexpr const char* kCoordinatesField = "/outputs/coordinates";
constexpr const char* kPackageField = "/outputs/md_package";
constexpr const char* kManifestField = "/outputs/manifest";

PackError io_error(const vorn_support::os::OsError& e) { return PackError::Io(zodi_core::IoError::from_errno(e.code)); }

RunErrorEnvelope failure_envelope(std::optional<std::string> run_id, const RunFailure& f) {
  RunErrorEnvelope env = f.refusal          ? error_to_envelope(std::move(run_id), *f.refusal, f.refusal_exit_code)
                         : f.reading_inputs ? input_error_to_envelope(std::move(run_id), f.error)
                                            : error_to_envelope(std::move(run_id), f.error);
  env.warnings = f.warnings;
  env.artifacts = f.artifacts;
  return env;
}

std::string parent_text(std::string_view p) {
  const auto parent = path::parent(p);
  return std::string(parent ? *parent : std::string_view("."));
}

std::vector<std::string_view> components_of(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string common_output_dir(const std::string& coordinates, const std::string& manifest) {
  const std::string a = parent_text(coordinates), b = parent_text(manifest);
  const bool same = components_of(a) == components_of(b) && (!a.empty() && a.front() == '/') == (!b.empty() && b.front() == '/');
  return vorn_support::unicode::from_utf8_lossy(same ? a : b);
}

// The outputs of a run, each first written to a temporary file beside its
// target; none takes its place before all are written, and whatever is not
// committed is removed when this goes out of scope.
class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  ~StagedOutputs() {
    for (const Entry& e : entries_) std::remove(e.staged.c_str());
  }

  // Folder made and target free to take a file (an existing folder there
  // would refuse the rename after the other outputs had moved in). `field`
  // is the request field that names the target.
  static PStatus prepare(const std::string& target, const char* field, files::FoldersMade& folders) {
    if (auto ready = folders.prepare_target(target); !ready.ok())
      return Err(cannot_write(io_error(ready.error()), target, field));
    return {};
  }

  // A file already written beside `target`, listed for the commit.
  void adopt(std::string staged, const std::string& target, const char* field) {
    entries_.push_back({std::move(staged), target, field});
  }

  // The temporary file for `target`, listed for the commit.
  std::string stage(const std::string& target, const char* field) {
    adopt(files::temporary_beside(target), target, field);
    return entries_.back().staged;
  }

  // The text written to the staged file of `target`, whose path is returned.
  PResult<std::string> write_text(const std::string& target, const char* field, std::string_view text) {
    const std::string tmp = stage(target, field);
    auto written = files::write_file_replacing(tmp, text);
    if (!written.ok()) return Err(cannot_write(io_error(written.error()), target, field));
    return tmp;
  }

  // Every staged file renamed onto its target, in the order staged.
  PStatus commit() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      auto moved = files::rename_replacing(entries_[i].staged, entries_[i].target);
      if (!moved.ok()) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return Err(cannot_write(io_error(moved.error()), entries_.front().target, entries_.front().field));
      }
    }
    entries_.clear();
    return {};
  }

 private:
  struct Entry {
    std::string staged, target;
    const char* field;
  };
  std::vector<Entry> entries_;
};

// The packed system written to a staged file (as mmCIF beside the requested
// path when the PDB writer falls back); the result names the final path.
vorn_support::Result<vorn_structure::io::OutputWriteResult, PackError> write_coordinates(
    const vorn_structure::model::PackOutput& out, const vorn_structure::model::OutputSpec& spec,
    const config::PackConfig& cfg, bool write_conect, StagedOutputs& staged, files::FoldersMade& folders,
    std::string& staged_path) {
  vorn_structure::model::OutputSpec to_stage = spec;
  to_stage.path = files::temporary_beside(spec.path);
  auto written = vorn_structure::io::write_output(out, to_stage, cfg.add_box_sides, write_conect, false,
                                                  cfg.add_box_sides_fix.value_or(0.0f));
  if (!written.ok()) {
    std::remove(to_stage.path.c_str());
    return vorn_support::Err(cannot_write(PackError::from(written.error()), spec.path, kCoordinatesField));
  }
  const std::string final_path = written->fallback_applied
                                     ? vorn_support::unicode::from_utf8_lossy(path::with_extension(spec.path, "cif"))
                                     : spec.path;
  if (final_path != spec.path) {
    if (auto ready = StagedOutputs::prepare(final_path, kCoordinatesField, folders); !ready.ok()) {
      std::remove(written->path.c_str());
      return vorn_support::Err(std::move(ready.error()));
    }
  }
  // The writer's own file is the staged one: renamed with the others or removed.
  staged_path = written->path;
  staged.adopt(written->path, final_path, kCoordinatesField);
  written->path = final_path;
  return std::move(*written);
}

struct Events {
  Clock::time_point start;
  std::string run_id;
  bool stream = false;

  void started(const char* phase) const {
    emit_event(PhaseStartedEvent{std::string(kSchemaVersion), run_id, phase, elapsed_ms_since(start)}, stream);
  }
  void progress(const char* phase, float pct, std::optional<std::string> artifact = std::nullopt) const {
    emit_event(PhaseProgressEvent{std::string(kSchemaVersion), run_id, phase, pct, elapsed_ms_since(start),
                                  eta_ms(start, pct), std::move(artifact)},
               stream);
  }
  void completed(const char* phase, std::optional<std::string> artifact = std::nullopt) const {
    emit_event(PhaseCompletedEvent{std::string(kSchemaVersion), run_id, phase, elapsed_ms_since(start), std::move(artifact)},
               stream);
  }
};

using pack::not_converged_figures;

std::string not_converged_warning(const pack::PackSummary& s) {
  return "packing did not reach the precision " + vorn_support::num::display(s.precision) + ": " +
         not_converged_figures(s);
}

// The error of a packing that did not converge: its figures and the files
// that hold the best box it found, each marked as not converged (the
// coordinates by the note the packer gave them).
std::string not_converged_message(const pack::PackSummary& s, const ArtifactEnvelope& a) {
  return "packing did not converge to the precision " + vorn_support::num::display(s.precision) + ": " +
         not_converged_figures(s) + "; the best box found is kept for inspection in '" + a.coordinates +
         "' (noted in the file as \"packing not converged\"), with the manifest '" + a.manifest +
         "' and the MD package '" + a.md_package.value_or("") +
         "', both marked \"packing_converged\": false; it is not ready for MD as it is";
}

vorn_support::Result<RunSuccessEnvelope, RunFailure> run_body(const BuildRequest& request, const Events& ev) {
  auto input = [](PackError e) { return vorn_support::Err(RunFailure{std::move(e), true, {}}); };
  auto output = [](PackError e) { return vorn_support::Err(RunFailure{std::move(e), false, {}}); };

  auto catalog = chemistry_catalog_for_request(request.environment.ions);
  if (!catalog.ok()) return input(std::move(catalog.error()));

  ev.started("world_build");
  ev.progress("world_build", 10.0f);
  auto built = build_pack_config(request, *catalog);
  if (!built.ok()) return input(std::move(built.error()));
  PackPlan& plan = *built;
  if (auto refusal = plan_refusal(request, *catalog, plan))
    return vorn_support::Err(RunFailure{PackError(), false, {}, std::move(refusal)});
  ev.completed("world_build", plan.built_solute_artifact ? std::optional<std::string>(plan.built_solute_artifact->path)
                                                         : std::nullopt);

  if (request.environment.solvent.mode == "explicit") {
    ev.started("solvation");
    ev.progress("solvation", 25.0f);
    ev.completed("solvation");
  }
  auto salt = normalized_salt_with(request.environment.ions, *catalog);
  if (!salt.ok()) return input(std::move(salt.error()));
  if (salt->has_value() || neutralize_enabled(request.environment.ions.neutralize)) {
    ev.started("ionization");
    ev.progress("ionization", 40.0f);
    ev.completed("ionization");
  }

  // Every output's folder made and every target free to take a file before
  // anything is packed; the folders this run made are removed again when it
  // fails, as far as they are empty.
  files::FoldersMade folders;
  const std::string& manifest_path = request.outputs.manifest;
  const std::string package_path = resolved_md_package_path(request.outputs);
  const std::pair<const std::string*, const char*> targets[] = {
      {&request.outputs.coordinates, kCoordinatesField}, {&package_path, kPackageField}, {&manifest_path, kManifestField}};
  for (const auto& [target, field] : targets)
    if (auto ready = StagedOutputs::prepare(*target, field, folders); !ready.ok()) return output(std::move(ready.error()));

  ev.started("packing");
  ev.progress("packing", 55.0f);
  const config::PackConfig& cfg = plan.config;
  // Every template (components, water, ions) readable before anything is placed.
  for (const config::StructureSpec& s : cfg.structures)
    if (::access(s.path.c_str(), R_OK) != 0)
      return input(naming_file(io_error(vorn_support::os::OsError::last()), s.path));
  auto packed = pack::run_with_summary(cfg, false);
  if (!packed.ok()) return input(std::move(packed.error()));
  if (!cfg.output) return output(PackError::InvalidConfig("missing output spec"));
  // All outputs are written beside their targets and renamed together, so a
  // failure leaves none of them half there.
  StagedOutputs staged;
  std::string staged_coordinates;
  auto written = write_coordinates(packed->output, *cfg.output, cfg, request.outputs.write_conect, staged, folders,
                                   staged_coordinates);
  if (!written.ok()) return output(std::move(written.error()));
  ev.progress("packing", 85.0f, written->path);
  ev.completed("packing", written->path);

  // A packing that did not converge is a failed run; its outputs are still
  // written for inspection, and the manifest records why.
  std::vector<ErrorDetail> warnings = plan.warnings;
  if (written->fallback_applied)
    warnings.push_back(warning_detail("W_OUTPUT_FORMAT_FALLBACK", std::string("/outputs/coordinates"),
                                      vorn_structure::io::fallback_warning(cfg.output->path, *written)));
  const bool converged = packed->summary.converged;
  if (!converged)
    warnings.push_back(warning_detail("W_PACKING_NOT_CONVERGED", std::nullopt, not_converged_warning(packed->summary)));

  ev.started("manifest");
  ev.progress("manifest", 95.0f, manifest_path);
  // Whether the coordinates file holds the bonds: mmCIF leaves them out when
  // two atoms share an address, and the package and manifest say so.
  const bool mmcif = written->format == "mmcif" || written->format == "cif" || written->format == "pdbx";
  const bool bonds_written = request.outputs.write_conect &&
                             (!mmcif || packed->output.bonds.empty() ||
                              vorn_structure::io::pdbx::bonds_addressable(packed->output));
  MdReadyPackageSchema package =
      build_md_ready_package(request, plan, written->path, written->format, package_path, converged);
  package.coordinates.write_conect = bonds_written;
  auto staged_package = staged.write_text(package_path, kPackageField, to_manifest_text(package) + "\n");
  if (!staged_package.ok()) return output(std::move(staged_package.error()));
  std::optional<std::string> package_digest;
  if (auto d = sha256_file(*staged_package); d.ok()) package_digest = std::move(*d);
  auto manifest = build_manifest(request, *catalog, cfg, plan, packed->output.atoms.size(), written->path,
                                 written->format, package_path, package_digest);
  if (!manifest.ok()) return output(std::move(manifest.error()));
  manifest->warnings = warnings;
  manifest->summary.packing_converged = converged;
  manifest->output_metadata.coordinates.write_conect = bonds_written;
  manifest->artifact_digests.coordinates = std::nullopt;
  if (auto d = sha256_file(staged_coordinates); d.ok()) manifest->artifact_digests.coordinates = std::move(*d);
  if (auto st = staged.write_text(manifest_path, kManifestField, to_manifest_text(*manifest) + "\n"); !st.ok())
    return output(std::move(st.error()));
  if (auto st = staged.commit(); !st.ok()) return output(std::move(st.error()));
  folders.keep();
  ev.completed("manifest", manifest_path);

  ArtifactEnvelope artifacts{written->path, manifest_path, package_path};
  if (!converged) {
    RunFailure f{PackError(), false, std::move(warnings),
                 error_detail("E_RUNTIME_EXEC", std::nullopt, not_converged_message(packed->summary, artifacts)), 4,
                 std::move(artifacts)};
    return vorn_support::Err(std::move(f));
  }
  RunSuccessEnvelope env;
  env.run_id = ev.run_id;
  env.output_dir = common_output_dir(written->path, manifest_path);
  env.artifacts = std::move(artifacts);
  env.summary.component_count = component_count(plan);
  env.summary.total_atoms = packed->output.atoms.size();
  env.summary.water_count = plan.water_count;
  env.summary.ion_counts = plan.ion_counts;
  env.manifest_path = manifest_path;
  env.warnings = std::move(warnings);
  return env;
}

// A request whose sizes pass every check but outgrow the memory (millions of
// molecules, say) ends as a failed run: nothing when memory ran out.
std::optional<vorn_support::Result<RunSuccessEnvelope, RunFailure>> within_memory(const BuildRequest& request,
                                                                                  const Events& ev) {
  try {
    return run_body(request, ev);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

}  // namespace

RunErrorEnvelope out_of_memory_envelope(std::optional<std::string> run_id) {
  return error_to_envelope(std::move(run_id),
                           error_detail("E_RUNTIME_EXEC", std::nullopt, "out of memory: the request is too large to pack"), 4);
}

std::pair<std::int32_t, vorn_json::Value> run_request_json(std::string_view text, bool stream) {
  const Clock::time_point start = Clock::now();
  auto loaded = load_agent_request(text);
  if (!loaded.ok()) {
    RunErrorEnvelope env = std::move(loaded.error());
    emit_event(RunFailedEvent{std::string(kSchemaVersion), "vorn-pack-run", elapsed_ms_since(start), env}, stream);
    return {env.exit_code, vorn_json::to_value(env)};
  }
  const BuildRequest& request = *loaded;
  std::string run_id;
  if (request.run_id) {
    run_id = *request.run_id;
  } else if (auto h = hash_value(request); h.ok()) {
    run_id = h->substr(0, 12);
  } else {
    run_id = std::string("vorn-pack-run").substr(0, 12);
  }
  const Events ev{start, run_id, stream};
  emit_event(RunStartedEvent{std::string(kSchemaVersion), run_id, 0}, stream);
  auto body = within_memory(request, ev);
  if (!body) {
    RunErrorEnvelope env = out_of_memory_envelope(run_id);
    emit_event(RunFailedEvent{std::string(kSchemaVersion), run_id, elapsed_ms_since(start), env}, stream);
    return {env.exit_code, vorn_json::to_value(env)};
  }
  if (body->ok()) {
    emit_event(RunCompletedEvent{std::string(kSchemaVersion), run_id, elapsed_ms_since(start), **body}, stream);
    return {0, vorn_json::to_value(**body)};
  }
  RunErrorEnvelope env = failure_envelope(run_id, body->error());
  emit_event(RunFailedEvent{std::string(kSchemaVersion), run_id, elapsed_ms_since(start), env}, stream);
  return {env.exit_code, vorn_json::to_value(env)};
}

}  // namespace vorn_pack::agent
