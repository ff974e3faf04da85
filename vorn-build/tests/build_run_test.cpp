// Build runs end to end from request text over the PMMA training bundle:
// the artefacts of every conformation mode, the events, the manifest and its
// handoff as the packing side reads them, and the failures after the request
// was accepted.
#include <cmath>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "support/src/digest.hpp"
#include "vorn-build/src/contract/build_run.hpp"
#include "vorn-build/src/contract/member_builds.hpp"
#include "vorn-build/src/polymer/build_summaries.hpp"
#include "vorn-build/tests/build_run_fixtures.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace {

using namespace build_run_test;
using vorn_build::contract::run_request_json;
using vorn_json::Value;

// Outcome of one run through run_request_json. code starts at -1, so a run that never assigns it
// cannot pass for the exit codes 0, 2 or 4 that the tests check. events holds one line per stderr
// line.
struct Answer {
  int code = -1;
  Value envelope;
  std::vector<std::string> events;
};

// Captures everything the run writes to standard error while it handles the request text. stream
// chooses whether event lines are written at all; the ensemble test expects none when it is false.
// The exit code and envelope come from the structured binding inside the lambda.
Answer run(const RequestText& r, bool stream = true) {
  Answer a;
  const std::string err = capture_stderr([&] {
    auto [code, env] = run_request_json(r.text(), stream);
    a.code = code;
    a.envelope = std::move(env);
  });
  // Each captured stderr line is expected to be one JSON event, and event_names parses them in
  // this order.
  a.events = lines_of(err);
  return a;
}

// Reduces each event line to its "event" name. A line that does not parse becomes "?", so a stray
// non-JSON line shows up in the list comparison instead of stopping the test.
std::vector<std::string> event_names(const Answer& a) {
  std::vector<std::string> names;
  for (const std::string& line : a.events) {
    auto v = vorn_json::parse(line);
    names.push_back(v.ok() ? text_at(*v, "/event") : "?");
  }
  return names;
}

// Flattens the envelope's errors into "code@path " pieces, each with a trailing space. An error
// without a path is expected as "CODE@ ", as the failure tests below show.
std::string codes(const Value& envelope) {
  std::string s;
  for (const Value& e : at(envelope, "/errors").as_array())
    s += text_at(e, "/code") + "@" + text_at(e, "/path") + " ";
  return s;
}

// A file that does not parse records a non-fatal failure naming the path and yields an empty
// Value, so the lookups that follow still run and report their own mismatches.
Value read_json(const fs::path& p) {
  auto v = vorn_json::parse(read_text(p));
  EXPECT_TRUE(v.ok()) << p;
  return v.ok() ? *v : Value();
}

// Walks the folder recursively and collects every file whose name contains ".part". An empty
// result means no staged write was left behind.
std::vector<fs::path> partial_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path());
  return out;
}

// Tagged SHA-256 of the file as the library formats it, or "?" when it cannot be computed, so a
// failed digest still compares unequal to the manifest's value.
std::string digest(const fs::path& p) { return vorn_support::digest::sha256_file_tagged(p.string()).value_or("?"); }

// The exact event order of a streamed successful run. Indices 4 and 8, used below, are
// chain_growth_progress and run_completed.
const std::vector<std::string> kSuccessEvents{"run_started",          "source_loaded",          "phase_started",
                                              "chain_growth_started", "chain_growth_progress",  "chain_growth_completed",
                                              "manifest_written",     "phase_completed",        "run_completed"};

// Default request in extended mode: checks the envelope, the streamed events, the manifest with
// its paths and digests, the charge manifest, the handoff the packing pipeline resolves, and
// rebuild reproducibility.
TEST(BuildRun, ExtendedChainWritesEveryArtefactWithItsDigest) {
  RequestText r;
  r.out = scratch("extended");
  const Answer a = run(r);
  // ASSERT rather than EXPECT, so a failed run does not go on to index events that are not there;
  // the pretty envelope shows its errors.
  ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
  EXPECT_EQ(text_at(a.envelope, "/status"), "ok");
  EXPECT_EQ(event_names(a), kSuccessEvents);
  // Each event line must open with the event key, before request_id or any other field.
  for (const std::string& line : a.events) EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
  // The progress event reports full completion as the literal 100.0.
  EXPECT_NE(a.events[4].find("\"progress_pct\":100.0"), std::string::npos) << a.events[4];
  // Extended mode writes no raw coordinates and no ensemble manifest. run_completed still lists
  // both keys, with null values.
  EXPECT_NE(a.events[8].find("\"raw_coordinates\":null"), std::string::npos) << a.events[8];
  EXPECT_NE(a.events[8].find("\"ensemble_manifest\":null"), std::string::npos) << a.events[8];

  // The homopolymer of A was promoted to H A A A T; the summary counts the
  // requested repeats and the compiled residues.
  const Value& summary = at(a.envelope, "/summary");
  EXPECT_EQ(text_at(summary, "/build_mode"), "linear_sequence_polymer");
  // With three requested repeats, the five compiled residues are the three repeats plus the head
  // and tail added by promotion (3 + 2 = 5).
  EXPECT_EQ(at(summary, "/n_repeat").as_u64(), 3u);
  EXPECT_EQ(at(summary, "/total_residues").as_u64(), 5u);
  EXPECT_EQ(at(summary, "/atom_count").as_u64(), 50u);
  // Extended mode runs neither the solver cleanup nor a relaxation: both timings are zero and the
  // cleanup record is null.
  EXPECT_EQ(at(summary, "/timings_ms/solver_cleanup").as_u64(), 0u);
  EXPECT_EQ(at(summary, "/timings_ms/user_relax").as_u64(), 0u);
  EXPECT_TRUE(at(summary, "/solver_cleanup").is_null());
  EXPECT_EQ(at(a.envelope, "/warnings").as_array().size(), 3u);  // promotion, then both termini

  const fs::path dir = r.out;
  const Value manifest = read_json(dir / "chain.manifest.json");
  const std::string manifest_text = read_text(dir / "chain.manifest.json");
  // The raw text must begin with schema_version and then request_id, in two-space pretty form.
  // This pins the key order, which a parsed Value would not show.
  EXPECT_EQ(manifest_text.rfind("{\n  \"schema_version\": \"vorn-build.manifest.v1\",\n  \"request_id\"", 0), 0u);
  // There is no top-level "version" key; the builder and algorithm versions live under provenance.
  EXPECT_EQ(manifest.find("version"), nullptr);
  EXPECT_EQ(text_at(manifest, "/provenance/algorithm_version"), "extended.v1");
  EXPECT_EQ(text_at(manifest, "/provenance/builder_version"), "0.3.9");
  EXPECT_EQ(text_at(manifest, "/provenance/topology_transfer_mode"), "residue_filtered_with_bonds");
  // Without recorded build metadata, each of these three fields is present and null rather than
  // missing.
  for (const char* k : {"git_commit", "build_timestamp", "target_triple"})
    EXPECT_TRUE(at(manifest, std::string("/provenance/build_metadata/") + k).is_null());
  // The envelope's artifact_write time must be at least the value recorded inside the manifest.
  EXPECT_LE(at(manifest, "/summary/timings_ms/artifact_write").as_u64(),
            at(summary, "/timings_ms/artifact_write").as_u64());
  // Each of the five written artefacts appears in the manifest under its key, with the full path
  // under dir and the digest of the file as written.
  for (const auto& [key, file] : std::vector<std::pair<std::string, std::string>>{
           {"coordinates", "chain.pdb"}, {"charge_manifest", "chain.charges.json"}, {"inpcrd", "chain.inpcrd"},
           {"topology", "chain.prmtop"}, {"topology_graph", "chain.topology.json"}}) {
    EXPECT_EQ(text_at(manifest, "/artifacts/" + key), (dir / file).string());
    EXPECT_EQ(text_at(manifest, "/artifact_digests/" + key), digest(dir / file)) << key;
  }
  // Optional artefacts that were not written keep a null digest entry.
  EXPECT_TRUE(at(manifest, "/artifact_digests/raw_coordinates").is_null());
  EXPECT_TRUE(at(manifest, "/artifact_digests/ensemble_manifest").is_null());
  EXPECT_EQ(text_at(manifest, "/md_ready_handoff/coordinates/format"), "pdb-strict");
  EXPECT_EQ(text_at(manifest, "/md_ready_handoff/topology_graph"), (dir / "chain.topology.json").string());
  // The handoff points back to the training bundle's own prmtop as the source topology.
  EXPECT_EQ(text_at(manifest, "/md_ready_handoff/source_topology_path"), kPolymerData + "pmma_training.prmtop");

  const Value charges = read_json(dir / "chain.charges.json");
  // Names how the charges were derived: per-atom charges from the prmtop, mapped through the
  // sequence template.
  EXPECT_EQ(text_at(charges, "/charge_derivation"), "prmtop.atom_charges.sequence_template_map");
  EXPECT_EQ(at(charges, "/atom_count").as_u64(), 50u);
  EXPECT_NEAR(at(charges, "/net_charge_e").number(), 0.0, 1e-4);  // a neutral oligomer's residues
  // The summary's net charge and the charge manifest's must agree at single precision, so a
  // double-level difference below float resolution does not fail.
  EXPECT_EQ(static_cast<float>(at(manifest, "/summary/net_charge_e").number()),
            static_cast<float>(at(charges, "/net_charge_e").number()));

  // The handoff as the packing pipeline reads it: manifest, coordinates,
  // topology, charge manifest and topology graph, the graph's identity and
  // atom and residue counts checked against the manifest and the coordinates.
  vorn_pack::agent::PolymerBuildArtifactRef ref;
  // Only the manifest is named; the resolver must find coordinates, topology, charges and graph
  // through it.
  ref.build_manifest = (dir / "chain.manifest.json").string();
  auto component = vorn_pack::agent::resolve_polymer_build_component("pmma", 2, ref);
  ASSERT_TRUE(component.ok()) << component.error().to_string();
  EXPECT_EQ(component->path, (dir / "chain.pdb").string());
  EXPECT_EQ(component->topology, (dir / "chain.prmtop").string());
  EXPECT_EQ(component->charge_manifest, (dir / "chain.charges.json").string());
  ASSERT_TRUE(component->topology_graph_record);
  ASSERT_TRUE(component->per_instance_net_charge_e);
  // The per-instance charge the resolver reports must match the charge manifest to within 1e-5 e.
  EXPECT_NEAR(*component->per_instance_net_charge_e, at(charges, "/net_charge_e").number(), 1e-5);
  const auto graph = component->topology_graph_record;
  // The graph's sequence is the build plan's resolved sequence, so the promoted residues are
  // recorded, not the requested repeat unit alone.
  EXPECT_EQ(graph->sequence, graph->build_plan.resolved_sequence);
  // Extended mode has no relaxation, so the graph carries no relax metadata.
  EXPECT_FALSE(graph->relax_metadata);
  // Compact text fixes both the key order and the exact values of the graph metadata.
  EXPECT_EQ(vorn_json::to_compact(graph->metadata), R"({"motif_library_size":0,"token_junction_count":3})");
  // A successful run leaves no staged ".part" file anywhere under the output folder.
  EXPECT_TRUE(partial_files(dir).empty());

  // The same request builds the same files.
  RequestText again = r;
  // A fresh folder, and no streaming this time: the event stream must not change the files.
  again.out = scratch("extended_again");
  ASSERT_EQ(run(again, false).code, 0);
  // Byte-for-byte equality, so any nondeterminism in coordinates or topology output fails here.
  EXPECT_EQ(read_text(again.out / "chain.pdb"), read_text(dir / "chain.pdb"));
  EXPECT_EQ(read_text(again.out / "chain.prmtop"), read_text(dir / "chain.prmtop"));
}

// Works in `dir` until the end of the scope.
class WorkingDirectory {
 public:
  // The previous folder is saved before switching, and the destructor switches back, so the change
  // lasts exactly as long as the object. Copying is deleted so the restore cannot happen twice.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  // Folder that was current at construction, restored by the destructor.
  fs::path saved_;
};

TEST(BuildRun, RelativeOutputsHandOffFromAnotherWorkingDirectory) {
  // A build run from one folder, its outputs named relative to it in a
  // subfolder; a packing run from another folder names the manifest relative
  // to itself. The manifest's paths are relative to the manifest's folder,
  // as the packing pipeline reads them.
  const fs::path build_dir = scratch("relative_build"), pack_dir = scratch("relative_pack");
  {
    // The inner scope ends the build's working directory before the manifest is read through
    // build_dir paths.
    const WorkingDirectory here(build_dir);
    RequestText r;
    // The bundle is named relative to the build folder, so the run must resolve it against the
    // current directory.
    r.bundle_path = fs::relative(kPmmaBundle, build_dir).string();
    // Only three artefacts are named, all under sub/. The topology, inpcrd and topology graph are
    // derived next to the coordinates, as the manifest checks below expect.
    r.artifacts = R"({"coordinates":"sub/chain.pdb","build_manifest":"sub/chain.manifest.json",)"
                  R"("charge_manifest":"sub/chain.charges.json"})";
    const Answer a = run(r, false);
    ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
    EXPECT_EQ(text_at(a.envelope, "/artifacts/topology_graph"), "sub/chain.topology.json");  // as the run used them
  }
  // In the manifest every artefact sits beside it in sub/, so each handoff and artifacts entry
  // must be the bare file name.
  const Value manifest = read_json(build_dir / "sub" / "chain.manifest.json");
  for (const auto& [pointer, file] : std::vector<std::pair<std::string, std::string>>{
           {"/artifacts/coordinates", "chain.pdb"},
           {"/artifacts/charge_manifest", "chain.charges.json"},
           {"/artifacts/inpcrd", "chain.inpcrd"},
           {"/artifacts/topology", "chain.prmtop"},
           {"/artifacts/topology_graph", "chain.topology.json"},
           {"/md_ready_handoff/coordinates/path", "chain.pdb"},
           {"/md_ready_handoff/topology_graph", "chain.topology.json"},
           {"/md_ready_handoff/topology", "chain.prmtop"},
           {"/md_ready_handoff/charge_manifest", "chain.charges.json"}})
    EXPECT_EQ(text_at(manifest, pointer), file) << pointer;
  // The source structure path is relative to the manifest's folder; fs::equivalent compares the
  // files themselves, since the texts differ.
  const fs::path source = build_dir / "sub" / text_at(manifest, "/md_ready_handoff/source_structure_path");
  EXPECT_TRUE(fs::equivalent(source, kPolymerData + "pmma_training.pdb")) << source;
  // So are the records of the request: one convention for the whole document.
  EXPECT_EQ(text_at(manifest, "/normalized_request/artifacts/coordinates"), "chain.pdb");
  // Resolved artefact paths follow the same manifest-relative rule as the artifacts section.
  EXPECT_EQ(text_at(manifest, "/resolved_inputs/resolved_artifacts/topology_graph"), "chain.topology.json");
  // All four bundle references are rewritten relative to sub/. Resolving each from there must
  // reach the same bundle file.
  for (const char* bundle : {"/source_bundle/bundle_path", "/provenance/source_bundle_path",
                             "/normalized_request/source_ref/bundle_path", "/resolved_inputs/source_bundle_path"})
    EXPECT_TRUE(fs::equivalent(build_dir / "sub" / text_at(manifest, bundle), kPmmaBundle)) << bundle;

  // This working directory lasts until the end of the test, so the packing run resolves everything
  // from pack_dir.
  const WorkingDirectory there(pack_dir);
  // The packing request names the build manifest relative to pack_dir, not to the build folder.
  // Solvent, ions and neutralisation are off, so only the built chain is packed.
  const std::string request =
      R"({"schema_version":"vorn-pack.agent.v1","run_id":"relative-handoff",)"
      R"("polymer_build":{"build_manifest":")" + fs::relative(build_dir / "sub" / "chain.manifest.json", pack_dir).string() +
      R"("},"environment":{"box":{"mode":"padding","padding_angstrom":6.0,"shape":"cubic"},"solvent":{"mode":"none"},)"
      R"("ions":{"neutralize":{"enabled":false}},"morphology":{"mode":"single_chain_solution"}},)"
      R"("outputs":{"coordinates":"packed/system.pdb","manifest":"packed/system_manifest.json",)"
      R"("md_package":"packed/system.md-ready.json","format":"pdb-strict","write_conect":true,"preserve_topology_graph":true}})";
  // Packing exits 0 only if every manifest-relative path resolves from the manifest's own folder,
  // whatever the current directory.
  const auto [code, envelope] = vorn_pack::agent::run_request_json(request, false);
  ASSERT_EQ(code, 0) << vorn_json::to_pretty(envelope);
  const Value packed = read_json(pack_dir / "packed" / "system_manifest.json");
  const Value& built = at(packed, "/built_solute_artifact");
  // Named from the packing manifest's folder, as every path of that document.
  EXPECT_TRUE(fs::equivalent(pack_dir / "packed" / text_at(built, "/path"), build_dir / "sub" / "chain.pdb"));
  EXPECT_EQ(text_at(built, "/build_mode"), "linear_sequence_polymer");  // from the manifest's normalised target
  // One built chain for single_chain_solution.
  EXPECT_EQ(at(packed, "/polymer_chain_count").as_u64(), 1u);
}

// Ensemble mode with three members: per-member seeds and files, the ensemble manifest and its
// digest, the cleanup record, reproducibility, and the one-member case.
TEST(BuildRun, EnsembleMembersCarryTheirOwnSeedsAndFiles) {
  RequestText r;
  r.out = scratch("ensemble");
  // Seed 11 and three members; the member seeds below are derived from this seed.
  r.realization = R"({"conformation_mode":"ensemble","seed":11,"ensemble_size":3})";
  const Answer a = run(r, false);
  ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
  EXPECT_TRUE(a.events.empty());  // not streamed: nothing on the standard error stream
  const fs::path dir = r.out;
  const Value ensemble = read_json(dir / "chain.ensemble.json");
  EXPECT_EQ(text_at(ensemble, "/schema_version"), "vorn-build.ensemble-manifest.v1");
  EXPECT_EQ(at(ensemble, "/member_count").as_u64(), 3u);
  std::set<std::string> bodies;
  // Member files are numbered from 001, one above the zero-based index k.
  for (std::uint64_t k = 0; k < 3; ++k) {
    const std::string member = (dir / ("chain.member_00" + std::to_string(k + 1) + ".pdb")).string();
    const std::string at_k = "/member_paths/" + std::to_string(k);
    EXPECT_EQ(at(ensemble, at_k + "/member_index").as_u64(), k + 1);
    // Each member's seed steps by 7919 from the base: 11, 7930 and 15849 for k = 0, 1, 2.
    EXPECT_EQ(at(ensemble, at_k + "/seed").as_u64(), 11 + 7919 * k);
    EXPECT_EQ(text_at(ensemble, at_k + "/coordinates"), member);
    // Member bodies go into a set, so identical conformers would collapse and the size check would
    // catch them.
    bodies.insert(read_text(member));
  }
  EXPECT_EQ(bodies.size(), 3u);  // three seeds, three conformers
  // The coordinates path itself holds a copy of the first member.
  EXPECT_EQ(read_text(dir / "chain.pdb"), read_text(dir / "chain.member_001.pdb"));
  // Topology graph and other shared artefacts are written once for all members, not per member.
  EXPECT_EQ(text_at(ensemble, "/shared_artifacts/topology_graph"), (dir / "chain.topology.json").string());
  EXPECT_EQ(at(a.envelope, "/summary/ensemble_size").as_u64(), 3u);
  EXPECT_EQ(text_at(a.envelope, "/artifacts/ensemble_manifest"), (dir / "chain.ensemble.json").string());
  // Ensemble mode runs the graph_spring pre-relaxation as its solver cleanup.
  EXPECT_EQ(text_at(a.envelope, "/summary/solver_cleanup/mode"), "graph_spring");
  const Value manifest = read_json(dir / "chain.manifest.json");
  // The build manifest digests the ensemble manifest like any other artefact.
  EXPECT_EQ(text_at(manifest, "/artifact_digests/ensemble_manifest"), digest(dir / "chain.ensemble.json"));
  // Without a requested relaxation the graph reports the pre-relaxation.
  EXPECT_EQ(text_at(read_json(dir / "chain.topology.json"), "/relax_metadata/mode"), "graph_spring");

  // Reproducible member by member.
  RequestText again = r;
  again.out = scratch("ensemble_again");
  ASSERT_EQ(run(again, false).code, 0);
  // Same seed and size in a new folder: each member must match byte for byte.
  for (const char* m : {"chain.member_001.pdb", "chain.member_002.pdb", "chain.member_003.pdb"})
    EXPECT_EQ(read_text(again.out / m), read_text(dir / m)) << m;

  // One member is built at the coordinates path itself, with no member paths
  // and no ensemble manifest.
  RequestText single = r;
  single.out = scratch("ensemble_single");
  single.realization = R"({"conformation_mode":"ensemble","seed":11,"ensemble_size":1})";
  ASSERT_EQ(run(single, false).code, 0);
  // With one member, neither a numbered member file nor an ensemble manifest is written.
  EXPECT_FALSE(fs::exists(single.out / "chain.member_001.pdb"));
  EXPECT_FALSE(fs::exists(single.out / "chain.ensemble.json"));
  // One member built with seed 11 equals the first member of the three-member run, which also used
  // seed 11.
  EXPECT_EQ(read_text(single.out / "chain.pdb"), read_text(dir / "chain.member_001.pdb"));
}

// The smallest distance between two atoms of a written coordinates file that
// its CONECT records do not bond, measured over every pair.
float closest_unbonded(const fs::path& pdb) {
  // On a failed read the function returns 0, so the caller's at-least-1.0 check fails as well as
  // this one.
  auto mol = vorn_structure::io::read_molecule(pdb.string(), std::nullopt, false, false, std::nullopt);
  EXPECT_TRUE(mol.ok()) << pdb;
  if (!mol.ok()) return 0.0f;
  std::set<std::pair<std::size_t, std::size_t>> bonded;
  // Bond pairs are stored as (smaller, larger) to match the i < j order of the loops below.
  for (const auto& [a, b] : mol->bonds) bonded.insert({std::min(a, b), std::max(a, b)});
  // Stays infinite when there are fewer than two atoms or every pair is bonded.
  float closest = INFINITY;
  for (std::size_t i = 0; i < mol->atoms.size(); ++i)
    for (std::size_t j = i + 1; j < mol->atoms.size(); ++j) {
      if (bonded.count({i, j})) continue;
      const auto& p = mol->atoms[i].position;
      const auto& q = mol->atoms[j].position;
      // Three-argument std::hypot gives the Euclidean distance in one call.
      closest = std::min(closest, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
    }
  return closest;
}

TEST(BuildRun, RandomWalksPassQualityAfterTheirPreRelaxation) {
  // The graph-spring pre-relaxation with its targeted-steric fallback keeps
  // bonds and bond angles, so long random walks come out of it as clean as
  // the builder made them (it once folded the hydrogens of one carbon onto
  // each other: 0.44 angstrom at 10 residues, 0.23 at 50).
  struct Case {
    // n_repeat sets the chain length, realization is the request text, and members is how many
    // coordinate files the case writes.
    int n_repeat;
    const char* realization;
    std::size_t members;
  };
  // Three random-walk lengths, each with its own seed, and one three-member ensemble, all checked
  // the same way.
  for (const Case& c : {Case{10, R"({"conformation_mode":"random_walk","seed":5})", 1},
                        Case{20, R"({"conformation_mode":"random_walk","seed":6})", 1},
                        Case{50, R"({"conformation_mode":"random_walk","seed":7})", 1},
                        Case{10, R"({"conformation_mode":"ensemble","seed":3,"ensemble_size":3})", 3}}) {
    SCOPED_TRACE(std::to_string(c.n_repeat) + " " + c.realization);
    RequestText r;
    // The folder name includes the member count, so the ten-repeat walk and the ten-repeat
    // ensemble do not share a folder.
    r.out = scratch("walk" + std::to_string(c.n_repeat) + "_" + std::to_string(c.members));
    r.target = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":)" + std::to_string(c.n_repeat) +
               R"(,"termini":{"head":"default","tail":"default"},"stereochemistry":{"mode":"inherit"}})";
    r.realization = c.realization;
    const Answer a = run(r, false);
    ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
    const Value& summary = at(a.envelope, "/summary");
    // Two termini are added to the repeats: 10 repeats give 12 residues.
    EXPECT_EQ(at(summary, "/total_residues").as_u64(), static_cast<std::uint64_t>(c.n_repeat) + 2);
    EXPECT_EQ(at(summary, "/qc/severe_nonbonded_clash_count").as_u64(), 0u);
    EXPECT_TRUE(at(summary, "/qc/severe_bond_violations").as_array().empty());
    // The builder's own QC must find no severe clash, no bond violation, and no unbonded pair
    // closer than 1.0 angstrom.
    EXPECT_GE(at(summary, "/qc/min_nonbonded_distance_angstrom").number(), 1.0);
    // The pre-relaxation did its work: fewer and shallower overlaps (1-4
    // pairs count, and the passes leave them to the bonds and angles).
    const Value& cleanup = at(summary, "/solver_cleanup");
    EXPECT_EQ(text_at(cleanup, "/mode"), "graph_spring");
    // Both the number of overlapping pairs and the worst clash must strictly fall, so a cleanup
    // that does nothing fails.
    EXPECT_LT(at(cleanup, "/final_overlap_pairs").as_u64(), at(cleanup, "/initial_overlap_pairs").as_u64());
    EXPECT_LT(at(cleanup, "/final_max_clash").number(), at(cleanup, "/initial_max_clash").number());
    // The reported overlap metric leaves out 1-2 and 1-3 pairs, which is why 1-4 pairs still
    // count.
    EXPECT_EQ(text_at(summary, "/overlap_status/metric"), "vdw_overlap_pairs_excluding_1_2_and_1_3");
    // Every written conformer, read back, is clean.
    for (std::size_t k = 0; k < c.members; ++k) {
      // A single conformer lives at chain.pdb; ensemble members are read from their numbered
      // files.
      const fs::path pdb = c.members == 1 ? r.out / "chain.pdb"
                                          : r.out / ("chain.member_00" + std::to_string(k + 1) + ".pdb");
      // Independent of the builder's QC: every written file is reread and measured pair by pair.
      EXPECT_GE(closest_unbonded(pdb), 1.0f) << pdb;
    }
    // The same seed builds the same conformers.
    RequestText again = r;
    // This folder is not made by scratch, so it is created here before the run writes into it.
    again.out = r.out.string() + "_again";
    fs::create_directories(again.out);
    ASSERT_EQ(run(again, false).code, 0);
    // Only chain.pdb is compared; for the ensemble case it is the first member's copy.
    EXPECT_EQ(read_text(again.out / "chain.pdb"), read_text(r.out / "chain.pdb"));
  }
}

// A requested targeted_steric relaxation: unrelaxed coordinates kept in chain.raw.pdb, relax
// records, and no staged builder file left.
TEST(BuildRun, RequestedRelaxationKeepsTheUnrelaxedCoordinates) {
  RequestText r;
  r.out = scratch("relaxed");
  r.realization = R"({"conformation_mode":"random_walk","seed":5,"relax":{"mode":"targeted_steric","steps":40}})";
  const Answer a = run(r, false);
  ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
  const fs::path dir = r.out;
  // A requested relaxation adds chain.raw.pdb with the coordinates before relaxing.
  EXPECT_EQ(text_at(a.envelope, "/artifacts/raw_coordinates"), (dir / "chain.raw.pdb").string());
  EXPECT_EQ(text_at(a.envelope, "/summary/relax/mode"), "targeted_steric");
  // The graph_spring pre-relaxation still runs before the requested relaxation.
  EXPECT_EQ(text_at(a.envelope, "/summary/solver_cleanup/mode"), "graph_spring");
  // Overlap status is taken from the relaxation's report, not from the cleanup.
  EXPECT_EQ(text_at(a.envelope, "/summary/overlap_status/report_source"), "relax");
  // The requested relaxation, not the pre-relaxation, describes the graph.
  const Value graph = read_json(dir / "chain.topology.json");
  EXPECT_EQ(text_at(graph, "/relax_metadata/mode"), "targeted_steric");
  EXPECT_EQ(text_at(graph, "/relax_metadata/raw_coordinates"), (dir / "chain.raw.pdb").string());
  EXPECT_EQ(text_at(graph, "/relax_metadata/overlap_metric"), "vdw_overlap_pairs_excluding_1_2_and_1_3");
  const Value manifest = read_json(dir / "chain.manifest.json");
  EXPECT_EQ(text_at(manifest, "/artifact_digests/raw_coordinates"), digest(dir / "chain.raw.pdb"));
  // The algorithm version follows the conformation mode, so random_walk gives random_walk.v1.
  EXPECT_EQ(text_at(manifest, "/provenance/algorithm_version"), "random_walk.v1");
  // The builder's staged copy is gone once the run succeeded.
  EXPECT_FALSE(fs::exists(dir / "chain_built_solute.pdb"));
}

TEST(BuildRun, AlignedChainPointsAlongItsAxis) {
  RequestText r;
  r.out = scratch("aligned");
  // The axis text has surrounding spaces and a sign, so parsing must trim it and honour the minus.
  r.realization = R"({"conformation_mode":"aligned","alignment_axis":" -Y "})";
  const Answer a = run(r, false);
  ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
  auto coords = vorn_structure::io::read_molecule((r.out / "chain.pdb").string(), std::nullopt, false, false, std::nullopt);
  ASSERT_TRUE(coords.ok());
  const auto& first = coords->atoms.front().position;
  const auto& last = coords->atoms.back().position;
  // First and last atoms stand for the chain's ends; their difference is the end-to-end vector.
  const double dx = last[0] - first[0], dy = last[1] - first[1], dz = last[2] - first[2];
  const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The cosine between that vector and -y must exceed 0.9999, within about 0.8 degrees of the
  // axis.
  EXPECT_GT(-dy / len, 0.9999) << dx << " " << dy << " " << dz;
  EXPECT_EQ(text_at(read_json(r.out / "chain.manifest.json"), "/provenance/algorithm_version"), "aligned.v1");
}

TEST(BuildRun, AlignmentTurnsAboutTheCentroid) {
  using vorn_build::contract::align_structure;
  // Builds a structure whose atoms carry only positions, which is all align_structure is tested
  // on.
  auto chain = [](std::vector<std::array<float, 3>> at) {
    vorn_structure::PackOutput s;
    for (const auto& p : at) s.atoms.push_back(vorn_structure::AtomRecord{.position = p});
    return s;
  };
  // Compares each coordinate within 1e-5 and reports the atom and axis index on a mismatch.
  auto expect_positions = [](const vorn_structure::PackOutput& s, std::vector<std::array<float, 3>> want) {
    for (std::size_t i = 0; i < want.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.atoms[i].position[k], want[i][k], 1e-5f) << i << " " << k;
  };
  struct Case {
    const char* name;
    std::vector<std::array<float, 3>> before;
    std::array<float, 3> axis;
    std::vector<std::array<float, 3>> after;
  };
  // Each case turns the first-to-last direction onto the axis and keeps the centroid fixed. In the
  // first case, (0,0,0) moves to (2, 2/3, 0), i.e. (2 - x, 2/3 - y) about the centroid (1, 1/3).
  for (const Case& c : std::vector<Case>{
           // along +x turned to -x: half a turn about z through the centroid (1, 1/3, 0)
           {"x to -x", {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}}, {-1, 0, 0}, {{2, 2.0f / 3, 0}, {1, -1.0f / 3, 0}, {0, 2.0f / 3, 0}}},
           // ends coincide: taken as +x, turned a quarter onto +y
           {"closed", {{0, 0, 0}, {2, 0, 0}, {0, 0, 0}}, {0, 1, 0}, {{2.0f / 3, -2.0f / 3, 0}, {2.0f / 3, 4.0f / 3, 0}, {2.0f / 3, -2.0f / 3, 0}}},
           // along +z turned to -z: half a turn about x
           {"z to -z", {{0, 0, 0}, {0, 1, 1}, {0, 0, 2}}, {0, 0, -1}, {{0, 2.0f / 3, 2}, {0, -1.0f / 3, 1}, {0, 2.0f / 3, 0}}},
       }) {
    SCOPED_TRACE(c.name);
    auto s = chain(c.before);
    // align_structure changes positions in place.
    align_structure(s, c.axis);
    expect_positions(s, c.after);
  }
  // Axis text is trimmed and case-insensitive: " +X " gives +x.
  EXPECT_EQ(vorn_build::contract::alignment_axis_vector(std::string(" +X ")), (std::array<float, 3>{1, 0, 0}));
  // Unknown text falls back to +z, as does no axis at all on the next line.
  EXPECT_EQ(vorn_build::contract::alignment_axis_vector(std::string("w")), (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(vorn_build::contract::alignment_axis_vector(std::nullopt), (std::array<float, 3>{0, 0, 1}));
}

// derived_member_path: index 0 gives 001 and index 11 gives 012 (index plus one, three digits).
// ".pdb" is added when the path has no extension, and an empty path becomes
// ./polymer.member_001.pdb.
TEST(BuildRun, MemberPathsDeriveFromTheCoordinatesPath) {
  using vorn_build::contract::derived_member_path;
  EXPECT_EQ(derived_member_path("out/chain.pdb", 0), "out/chain.member_001.pdb");
  EXPECT_EQ(derived_member_path("out/chain.pdb", 11), "out/chain.member_012.pdb");
  EXPECT_EQ(derived_member_path("out/chain", 0), "out/chain.member_001.pdb");
  EXPECT_EQ(derived_member_path("chain.pdb", 0), "chain.member_001.pdb");
  EXPECT_EQ(derived_member_path("", 0), "./polymer.member_001.pdb");
}

// Requests that pass validation but fail while running must exit 4, with the error code and, for
// write failures, the path.
TEST(BuildRun, FailuresAfterAcceptanceEndWithExitFour) {
  {
    SCOPED_TRACE("topology graph path is a folder");
    RequestText r;
    r.out = scratch("graph_unwritable");
    // A folder already sits where the topology graph file should go, so writing the graph must
    // fail.
    fs::create_directories(r.out / "graph.json");
    // Coordinates, manifest and charge manifest are all named explicitly so the test can check
    // that none of them appear.
    r.artifacts = R"({"coordinates":")" + (r.out / "chain.pdb").string() + R"(","build_manifest":")" +
                  (r.out / "m.json").string() + R"(","charge_manifest":")" + (r.out / "c.json").string() +
                  R"(","topology_graph":")" + (r.out / "graph.json").string() + "\"}";
    const Answer a = run(r);
    EXPECT_EQ(a.code, 4);
    // The failure is reported with the request pointer of the artefact that could not be written.
    EXPECT_EQ(codes(a.envelope), "E_OUTPUT_WRITE@/artifacts/topology_graph ");
    // The request id from the request is kept in the failure envelope.
    EXPECT_EQ(text_at(a.envelope, "/request_id"), "pmma-run");
    EXPECT_EQ(a.events.size(), 4u);  // no run_failed for a write failure
    // Nothing takes its final name before the whole run succeeded.
    EXPECT_FALSE(fs::exists(r.out / "chain.pdb"));
    EXPECT_FALSE(fs::exists(r.out / "chain_built_solute.pdb"));
    EXPECT_FALSE(fs::exists(r.out / "m.json"));
    EXPECT_TRUE(partial_files(r.out).empty());
  }
  {
    SCOPED_TRACE("training structure missing");
    RequestText r;
    r.out = scratch("no_training");
    std::string bundle = read_text(kPmmaBundle);
    // 19 is the length of "\"pmma_training.pdb\"" with its quotes. The copied bundle then names a
    // training structure that does not exist.
    bundle.replace(bundle.find("\"pmma_training.pdb\""), 19, "\"missing.pdb\"");
    write_text(r.out / "bundle.json", bundle);
    r.bundle_path = (r.out / "bundle.json").string();
    const Answer a = run(r);
    EXPECT_EQ(a.code, 4);
    EXPECT_EQ(codes(a.envelope), "E_RUNTIME_BUILD@ ");
    // Loading succeeds and chain growth starts before the missing structure is hit, so run_failed
    // comes after chain_growth_started.
    const std::vector<std::string> want{"run_started", "source_loaded", "phase_started", "chain_growth_started",
                                        "run_failed"};
    EXPECT_EQ(event_names(a), want);
    EXPECT_NE(a.events.back().find("\"code\":\"E_RUNTIME_BUILD\",\"message\""), std::string::npos)
        << a.events.back();  // no path key for an error without a path
  }
  {
    SCOPED_TRACE("source charge manifest unreadable");
    RequestText r;
    r.out = scratch("charge_missing");
    std::string bundle = read_text(kPmmaBundle);
    // The source charge manifest key is spliced in right after forcefield_ref, and the file it
    // names does not exist.
    const std::string key = "\"forcefield_ref\": \"gaff2\"";
    bundle.replace(bundle.find(key), key.size(), key + ", \"source_charge_manifest\": \"charges_missing.json\"");
    // The copied bundle sits in r.out, so the training structure and topology are rewritten to
    // full kPolymerData paths to stay loadable (19 and 22 are the quoted lengths). Only the charge
    // manifest then fails.
    bundle.replace(bundle.find("\"pmma_training.pdb\""), 19, "\"" + kPolymerData + "pmma_training.pdb\"");
    bundle.replace(bundle.find("\"pmma_training.prmtop\""), 22, "\"" + kPolymerData + "pmma_training.prmtop\"");
    write_text(r.out / "bundle.json", bundle);
    r.bundle_path = (r.out / "bundle.json").string();
    const Answer a = run(r, false);
    EXPECT_EQ(a.code, 4) << vorn_json::to_pretty(a.envelope);
    // Charge handoff failures carry their own code, without a path.
    EXPECT_EQ(codes(a.envelope), "E_CHARGE_HANDOFF@ ");
    // The message names the file that could not be loaded.
    EXPECT_EQ(text_at(a.envelope, "/errors/0/message").rfind("failed to load source charge manifest '" + r.out.string(), 0), 0u);
  }
}

// Requests refused before running exit 2 and stream nothing beyond run_started and run_failed.
TEST(BuildRun, RefusedRequestsStreamAtMostTheirFailure) {
  RequestText r;
  r.out = scratch("refused");
  {
    SCOPED_TRACE("not a request");
    Answer a;
    const std::string err = capture_stderr([&] {
      // "42" parses as JSON but is not a request object, so it is rejected before any event.
      auto [code, env] = run_request_json("42", true);
      a.code = code;
      a.envelope = std::move(env);
    });
    EXPECT_EQ(a.code, 2);
    EXPECT_EQ(err, "");
    // With no readable request id, the envelope uses the fallback id "vorn-build".
    EXPECT_EQ(text_at(a.envelope, "/request_id"), "vorn-build");
    EXPECT_EQ(codes(a.envelope), "E_CONFIG_VALIDATION@ ");
  }
  {
    SCOPED_TRACE("bundle missing");
    RequestText missing = r;
    missing.bundle_path = (r.out / "nowhere.json").string();
    // A missing bundle is a refusal (exit 2), yet run_started was already streamed, so the failure
    // follows it as run_failed.
    const Answer a = run(missing);
    EXPECT_EQ(a.code, 2);
    EXPECT_EQ(event_names(a), (std::vector<std::string>{"run_started", "run_failed"}));
    EXPECT_NE(a.events.back().find("E_SOURCE_LOAD"), std::string::npos);
    // The message quotes the bundle path as given and appends the operating system's error text.
    EXPECT_NE(a.events.back().find("bundle read error: source_ref.bundle_path '" + missing.bundle_path +
                                   "': No such file or directory (os error 2)"),
              std::string::npos);
  }
  // Neither refusal may create anything in the output folder.
  EXPECT_TRUE(fs::is_empty(r.out));
}

}  // namespace

// Writes finished runs for the peer checks of tests/python/test_build_run_peers.py
// (sha256sum, ParmEd, jsonschema) into $VORN_BUILD_RUN_PEER_OUT or a scratch
// folder: one folder per run with its artefacts, its envelope and the schemas
// of the topology graph, the build manifest and the result envelope.
TEST(BuildRunPeerFiles, WritesRunsForPeerChecks) {
  // An environment variable chooses the output root so the Python peer checks can read a known
  // folder; without it, a scratch folder is used.
  const char* env = std::getenv("VORN_BUILD_RUN_PEER_OUT");
  const fs::path root = env ? fs::path(env) : scratch("peer_files");
  struct Case {
    const char* name;
    const char* target;
    const char* realization;
  };
  // Six repeats plus head and tail, so every peer run compiles to 8 residues.
  const char* linear8 = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":6,"stereochemistry":{"mode":"inherit"},
                           "termini":{"head":"default","tail":"default"}})";
  // One run per conformation family: extended, random walk with a graph_spring relaxation, and a
  // two-member ensemble.
  for (const Case& c : {Case{"extended", linear8, R"({"conformation_mode":"extended"})"},
                        Case{"relaxed", linear8, R"({"conformation_mode":"random_walk","seed":21,"relax":{"mode":"graph_spring"}})"},
                        Case{"ensemble", linear8, R"({"conformation_mode":"ensemble","seed":4,"ensemble_size":2})"}}) {
    SCOPED_TRACE(c.name);
    RequestText r;
    r.request_id = std::string("peer-") + c.name;
    r.out = root / c.name;
    // The folder is emptied first, so files from an earlier run under the same root cannot mix
    // with this run's artefacts.
    fs::remove_all(r.out);
    fs::create_directories(r.out);
    r.target = c.target;
    r.realization = c.realization;
    const Answer a = run(r, false);
    ASSERT_EQ(a.code, 0) << vorn_json::to_pretty(a.envelope);
    // The envelope is saved beside the artefacts, with a trailing newline, for the schema check.
    write_text(r.out / "envelope.json", vorn_json::to_pretty(a.envelope) + "\n");
  }
  // The three schemas are written once at the root, shared by every run folder.
  write_text(root / "topology_graph.schema.json", vorn_topology_graph::topology_graph_schema_text() + "\n");
  write_text(root / "build_manifest.schema.json",
             vorn_json::to_pretty(vorn_json::schema_document<vorn_build::contract::BuildManifestSchema>()) + "\n");
  write_text(root / "result_envelope.schema.json",
             vorn_json::to_pretty(vorn_json::schema_document<vorn_build::contract::ResultEnvelopeSchema>()) + "\n");
}
