/*
 * Writes the files of a build run and derives the polymer's net charge for the charge manifest.
 * Plain text goes through the support library's replacing writer. Structure files go through a
 * template: the structure writer fills a temporary file beside the target, that file is renamed
 * over the target, and the temporary is deleted if either step fails. Every writer reports failure
 * as a bare text, which callers wrap with cannot_write. derive_net_charge reads the first built
 * member and the request state, and prefers a charge manifest over the bundle's source topology.
 */
#include "vorn-build/src/contract/artifact_files.hpp"

#include <cstdio>

#include "support/src/file_write.hpp"
#include "support/src/os_error.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-pack/src/file_text.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/src/io/pdb.hpp"

namespace vorn_build::contract {

using vorn_support::Err;

// For target out/a.pdb and reason R this gives "cannot write 'out/a.pdb': R"; the target is quoted
// exactly as passed, not resolved.
std::string cannot_write(const std::string& target, const std::string& reason) {
  return "cannot write '" + target + "': " + reason;
}

WriteStatus write_file_replacing(const std::string& path, const std::string& text) {
  // Keeps only the error's text and drops the rest of the support error, so WriteStatus stays a
  // plain string.
  if (auto st = vorn_support::files::write_file_replacing(path, text); !st.ok()) return Err(st.error().text());
  return {};
}

WriteStatus copy_file_replacing(const std::string& from, const std::string& to) {
  // The whole source is read into memory before the target is touched, so a failed read leaves
  // `to` as it was.
  auto bytes = vorn_pack::file_text::read_all(from);
  if (!bytes.ok()) return Err(bytes.error().text());
  return write_file_replacing(to, *bytes);
}

namespace {

// Writes through `write` to a file beside `path` and renames it over `path`;
// the temporary file is gone afterwards whatever happens.
template <class Write>
WriteStatus write_structure_replacing(const std::string& path, Write&& write) {
  // The staged name is in the same folder as `path`, so the later rename only changes the file's
  // name.
  const std::string staged = vorn_support::files::temporary_beside(path);
  auto st = write(staged);
  // A writer that failed midway may have left a partial file, so that file is removed before the
  // error is returned, shown through to_string.
  if (!st.ok()) {
    std::remove(staged.c_str());
    return Err(st.error().to_string());
  }
  // When the rename fails, the target keeps its earlier content and only the staged file is
  // deleted.
  if (auto moved = vorn_support::files::rename_replacing(staged, path); !moved.ok()) {
    std::remove(staged.c_str());
    return Err(moved.error().text());
  }
  return {};
}

}  // namespace

WriteStatus write_coordinates(const vorn_structure::PackOutput& structure, const std::string& path) {
  // PDB only: a structure the columns cannot hold is an error naming why,
  // never an mmCIF file beside the staging file.
  return write_structure_replacing(path, [&](const std::string& staged) {
    // Only the fourth argument varies: it is on exactly when the structure has bonds. The other
    // flags and numbers are the same for every run.
    return vorn_structure::io::pdb::write_pdb(structure, staged, false, !structure.bonds.empty(), 1.0f, 0.0f, false,
                                              false);
  });
}

WriteStatus write_inpcrd(const vorn_structure::PackOutput& structure, const std::string& path) {
  return write_structure_replacing(path, [&](const std::string& staged) {
    // Staged like the PDB file, so a failed write never leaves a partial inpcrd at `path`.
    return vorn_structure::io::amber::write_amber_inpcrd(structure, staged, 1.0f);
  });
}

WriteStatus write_topology_graph_file(const std::optional<vorn_topology_graph::TopologyGraph>& graph,
                                      const std::string& path) {
  // With no graph the file is still written, holding "{}" and a newline, so the path holds a JSON
  // object either way.
  return write_file_replacing(path, graph ? vorn_topology_graph::topology_graph_text(*graph) : std::string("{}\n"));
}

PlanResult<NetChargeResult> derive_net_charge(const RequestState& state, const SourceBundle& bundle,
                                              const polymer::PolymerBuiltArtifact& member0) {
  // Every failure below uses this code with no pointer and carries only the message.
  auto handoff_error = [](std::string message) {
    return error_detail("E_CHARGE_HANDOFF", std::nullopt, std::move(message));
  };
  // The training oligomer length is passed unchanged to both charge computations.
  const std::uint64_t n = bundle.training_context.training_oligomer_n;
  NetChargeResult r;
  // The training structure and charge manifest as the builder resolved them:
  // a folder or a parameter bundle names its files only there.
  const std::string& training = member0.source_structure_path;
  // The member's own manifest path wins and the request state's is the fallback; the reference
  // binds to whichever optional is chosen.
  const std::optional<std::string>& charges =
      member0.source_charge_manifest_path ? member0.source_charge_manifest_path : state.source_charge_manifest;
  if (charges) {
    r.source = polymer::NetChargeSource::SourceChargeManifest;
    auto manifest = polymer::load_charge_manifest(*charges);
    if (!manifest.ok())
      return Err(handoff_error("failed to load source charge manifest '" + *charges + "': " + manifest.error().to_string()));
    auto net = polymer::compute_sequence_polymer_net_charge_from_source(*manifest, training,
                                                                        member0.template_sequence_resnames, n);
    if (!net.ok()) return Err(handoff_error(net.error().to_string()));
    r.net = std::move(*net);
  } else if (bundle.artifacts.source_topology_ref) {
    r.source = polymer::NetChargeSource::SourceTopology;
    const std::string topology = resolve_relative(state.resolved_inputs.source_bundle_path,
                                                  *bundle.artifacts.source_topology_ref);
    auto net = polymer::compute_sequence_polymer_net_charge_from_prmtop(training,
                                                                        member0.template_sequence_resnames, topology, n);
    if (!net.ok()) return Err(handoff_error(net.error().to_string()));
    r.net = std::move(*net);
  }
  // With neither source, r keeps source None and a default-constructed net charge, and this is not
  // an error.
  return r;
}

}  // namespace vorn_build::contract
