// The steps of the build pipeline one by one: paths and digests of its
// inputs, normalisation of terminal-aware homopolymers, the plan-level
// records of the topology graph, and the validate entry's preflight.
#include <cstdlib>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/plan_compiler.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/topology_graph_assembly.hpp"
#include "vorn-build/src/contract/validate_entry.hpp"
#include "vorn-build/tests/build_run_fixtures.hpp"
#include "vorn-build/tests/plan_fixtures.hpp"

namespace {

using namespace build_run_test;
using namespace vorn_build::contract;

// resolve_relative joins a path onto the folder that holds the base file. An absolute path is kept
// as it is. A base with no folder part, "" or "/", gives a "./" prefix. ".." segments are kept and
// not collapsed, so "data/bundle.json" plus "../x/y.pdb" gives "data/../x/y.pdb".
TEST(BuildPipelineInputs, RelativePathsDigestsAndTransferableTopologies) {
  struct Rel { const char* base; const char* path; const char* want; };
  for (const Rel& c : std::vector<Rel>{{"data/bundle.json", "train.pdb", "data/train.pdb"},
                                       {"bundle.json", "train.pdb", "train.pdb"},
                                       {"", "train.pdb", "./train.pdb"},
                                       {"/", "train.pdb", "./train.pdb"},
                                       {"data/bundle.json", "/abs/train.pdb", "/abs/train.pdb"},
                                       {"data/bundle.json", "../x/y.pdb", "data/../x/y.pdb"}})
    EXPECT_EQ(resolve_relative(c.base, c.path), c.want) << c.base << " + " << c.path;

  // Only source_topology_ref is set, so the transfer check cannot be swayed by any other part of
  // the bundle.
  auto bundle_with = [](std::optional<std::string> ref) {
    SourceBundle b;
    b.artifacts.source_topology_ref = std::move(ref);
    return b;
  };
  // The ".prmtop" suffix is matched without regard to case and needs a non-empty stem before it. A
  // bare "prmtop", a lone ".prmtop", another extension or a later suffix such as ".bak" are all
  // refused.
  for (const char* yes : {"train.prmtop", "dir/TRAIN.PRMTOP", "a.b.prmtop"})
    EXPECT_TRUE(topology_transfer_supported(bundle_with(yes))) << yes;
  for (const char* no : {"train.parm7", "prmtop", ".prmtop", "train.prmtop.bak"})
    EXPECT_FALSE(topology_transfer_supported(bundle_with(no))) << no;
  // A bundle that names no source topology cannot have its topology transferred.
  EXPECT_FALSE(topology_transfer_supported(bundle_with(std::nullopt)));

  // scratch() removes and recreates the folder, so files left by an earlier run cannot change the
  // digests.
  const fs::path dir = scratch("inputs");
  write_text(dir / "empty", "");
  // The digest comes back tagged with a "sha256:" prefix. value_or("") turns a failed read into a
  // plain mismatch instead of a throw.
  EXPECT_EQ(sha256_file((dir / "empty").string()).value_or(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Hashing a directory fails. The error text carries the operating system's own message and
  // number.
  auto folder = sha256_file(dir.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().to_string(), "io error: Is a directory (os error 21)");

  // Only the first JSON value of a request counts.
  RequestText r;
  // text() builds the artifact paths from out, so out must be set before the request text is made.
  r.out = dir;
  EXPECT_TRUE(parse_json(r.text() + " {\"second\": true} trailing").ok());
}

TEST(BuildPipelineNormalization, TerminalAwareHomopolymersGetTheirEnds) {
  // Only the allowed adjacencies and the advertised target modes vary. Promotion needs
  // linear_sequence_polymer among the advertised modes, which is the default here.
  auto bundle = [](const std::string& pairs, const std::string& modes = R"("linear_sequence_polymer")") {
    return plan_test::bundle(R"({"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "b",
        "training_context": {"mode": "t", "training_oligomer_n": 3}, "unit_library": {}, "motif_library": {},
        "junction_library": {}, "capabilities": {"supported_target_modes": [)" + modes +
                             R"(], "sequence_token_support": {"tokens": [], "allowed_adjacencies": [)" + pairs +
                             "]}}, \"artifacts\": {\"source_coordinates\": \"t.pdb\"}}");
  };
  // The repeat unit is padded with blanks and still matches token M. Neither the padded head nor
  // the blank tail stops promotion.
  const BuildRequest homopolymer = plan_test::request(
      R"({"mode":"linear_homopolymer","repeat_unit":" M ","n_repeat":3,"termini":{"head":" TRAINING ","tail":""}})");

  // A precedes only M, so it is the head. Z follows only M, so it is the tail. With n_repeat 3
  // this gives A M M M Z.
  auto promoted = normalize_request_for_execution(homopolymer, bundle(R"(["A","M"],["M","M"],["M","Z"])"));
  ASSERT_TRUE(promoted.ok());
  const BuildTarget& t = promoted->request.target;
  EXPECT_EQ(t.mode, "linear_sequence_polymer");
  // The full sequence replaces the repeat fields: repeat_count becomes 1, n_repeat and repeat_unit
  // are cleared, and the termini stay as they were requested.
  EXPECT_EQ(t.sequence, (std::vector<std::string>{"A", "M", "M", "M", "Z"}));
  EXPECT_EQ(t.repeat_count, 1u);
  EXPECT_FALSE(t.n_repeat);
  EXPECT_FALSE(t.repeat_unit);
  EXPECT_EQ(t.termini, homopolymer.target.termini);
  // Exactly one warning is given, and it names the head and tail that were chosen.
  ASSERT_EQ(promoted->warnings.size(), 1u);
  EXPECT_EQ(promoted->warnings[0].message,
            "terminal-aware source bundle auto-promoted linear_homopolymer to linear_sequence_polymer with explicit "
            "termini sequence [A, ..., Z]");
  // The record keeps the values that were asked for, blanks included, so the rewrite can be traced
  // back.
  ASSERT_TRUE(promoted->target_normalization);
  EXPECT_EQ(promoted->target_normalization->requested_repeat_unit, " M ");
  EXPECT_EQ(promoted->target_normalization->requested_n_repeat, 3u);

  // Z both follows and precedes M: no tail candidate, one head candidate.
  auto ambiguous = normalize_request_for_execution(homopolymer, bundle(R"(["A","M"],["M","M"],["M","Z"],["Z","M"])"));
  // The refusal suggests a sequence with the one head that was found and the repeats, and no tail.
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().at(0).code, "E_TERMINAL_SEQUENCE_REQUIRED");
  EXPECT_NE(ambiguous.error().at(0).message.find(R"(sequence like ["A", "M", "M", "M"])"), std::string::npos);

  // In both cases nothing is promoted: a bundle with only M→M pairs offers no end units, and a
  // bundle that does not advertise linear_sequence_polymer cannot take the promoted mode. The
  // request comes back unchanged and there are no warnings.
  for (const auto& [name, b] : std::vector<std::pair<const char*, SourceBundle>>{
           {"self pairs only", bundle(R"(["M","M"])")},
           {"mode not advertised", bundle(R"(["A","M"],["M","Z"])", R"("linear_homopolymer")")}}) {
    auto same = normalize_request_for_execution(homopolymer, b);
    ASSERT_TRUE(same.ok()) << name;
    EXPECT_EQ(same->request, homopolymer) << name;
    EXPECT_TRUE(same->warnings.empty()) << name;
  }
  // An explicit head "A" keeps the request as a homopolymer even though the bundle's ends are
  // clear.
  BuildRequest capped = homopolymer;
  capped.target.termini.head = "A";
  EXPECT_EQ(normalize_request_for_execution(capped, bundle(R"(["A","M"],["M","Z"])"))->request, capped);

  // aligned builds on extended and ensemble builds on random_walk. The two base modes map to
  // themselves.
  for (const auto& [mode, base] : std::vector<std::pair<std::string, std::string>>{
           {"extended", "extended"}, {"aligned", "extended"}, {"random_walk", "random_walk"}, {"ensemble", "random_walk"}})
    EXPECT_EQ(base_conformation_mode(mode).value_or(""), base);
  // Mode names are compared exactly, so a capitalised name is refused.
  EXPECT_EQ(base_conformation_mode("Extended").error().code, "E_UNSUPPORTED_REALIZATION");
}

TEST(TopologyGraphAssembly, MotifInstancesPortsAndResidues) {
  // Two MS motif nodes joined right to left; both open "arm" ports take the
  // default cap T. Instance ids sort as bytes: x10 before x9.
  const SourceBundle bundle = plan_test::bundle();
  // One edge joins x9's right junction to x10's left junction.
  const BuildRequest request = plan_test::request(
      R"({"mode":"polymer_graph","termini":{},"graph_nodes":[{"id":"x9","token":"MS"},{"id":"x10","token":"MS"}],)"
      R"("graph_edges":[{"from":"x9","to":"x10","from_junction":"right","to_junction":"left"}]})");
  auto compiled = compile_build_plan(request, bundle, 1);
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const CompiledBuildPlan plan = **compiled;
  // The plan has four nodes: one per motif instance and one cap for each arm port.
  ASSERT_EQ(plan.nodes.size(), 4u);

  vorn_build::polymer::PolymerBuiltArtifact built;
  // The built artifact is made by hand, so the resnames, atoms and junctions below fully decide
  // the records.
  built.applied_residue_resnames = {"B", "B", "T", "T", "XTR"};  // one more than the plan has nodes
  built.template_sequence_resnames = {"B", "B", "T", "T", "XTR"};
  // Atom indices count from 1 in atom order. Resid 1 gets atoms 1 and 2, resid 5 gets atom 6, and
  // atom 7, with resid 0, belongs to no residue.
  for (std::int32_t resid : {1, 1, 2, 3, 4, 5, 0}) built.structure.atoms.push_back(vorn_structure::AtomRecord{.resid = resid});
  std::vector<std::string> tokens;
  for (const auto& n : plan.nodes) tokens.push_back(n.sequence_token);
  // Junctions are recorded only for resname B: N1 at the head, leaving HN, and C1 at the tail,
  // leaving HC1 and HC2.
  const std::map<std::string, AppliedJunctionSummary> junctions{{"B", {"N1", {"HN"}, "C1", {"HC1", "HC2"}}}};
  // The inputs hold raw pointers to the locals above, so those locals must stay alive while in is
  // used.
  TopologyGraphInputs in{"r1", &built, &tokens, &bundle, "polymer_graph", "extended", &junctions,
                         request.target.termini, &plan, std::nullopt};
  const auto graph = assemble_topology_graph(in);
  ASSERT_TRUE(graph);

  // x10 sorts first, yet its only expanded residue is resid 2.
  ASSERT_EQ(graph->motif_instances.size(), 2u);
  EXPECT_EQ(graph->motif_instances[0].motif_instance_id, "motif::x10");
  EXPECT_EQ(graph->motif_instances[0].expanded_resids, (std::vector<std::uint64_t>{2}));
  // Exposed ports are sorted by name.
  ASSERT_EQ(graph->motif_instances[0].exposed_ports.size(), 3u);  // arm, left, right
  EXPECT_EQ(graph->motif_instances[0].exposed_ports[1].port_name, "left");
  EXPECT_EQ(graph->motif_instances[0].exposed_ports[1].node_id, "graph.x10::s1");

  std::vector<std::string> policies, open;
  // Each port is written as node.port@resid so that both lists can be compared in a single
  // expectation. Policies cover all six ports, ordered by node id and then by port name.
  for (const auto& p : graph->port_policies) policies.push_back(p.request_node_id.value_or("") + "." + p.port_name + "@" + std::to_string(p.resid));
  for (const auto& p : graph->open_ports) open.push_back(p.request_node_id.value_or("") + "." + p.port_name + "@" + std::to_string(p.resid));
  EXPECT_EQ(policies, (std::vector<std::string>{"x10.arm@2", "x10.left@2", "x10.right@2", "x9.arm@1", "x9.left@1", "x9.right@1"}));
  // The arms are capped, x10's left and x9's right are joined by the edge.
  EXPECT_EQ(open, (std::vector<std::string>{"x10.right@2", "x9.left@1"}));
  EXPECT_EQ(graph->port_policies[0].allowed_caps.size(), 1u);
  // Each arm port gets one applied cap, and its id is built as node::port::cap.
  ASSERT_EQ(graph->applied_caps.size(), 2u);
  EXPECT_EQ(graph->applied_caps[0].cap_node_id, "x10::arm::cap");

  // There are five residues, one per resid from 1 to 5, including the XTR residue that lies beyond
  // the plan.
  ASSERT_EQ(graph->residues.size(), 5u);
  EXPECT_EQ(graph->residues[0].atom_indices, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(graph->residues[0].motif_token, "MS");
  ASSERT_EQ(graph->residues[0].ports.size(), 2u);
  // The second port carries the tail junction's leaving atoms.
  EXPECT_EQ(graph->residues[0].ports[1].leaving_atoms, (std::vector<std::string>{"HC1", "HC2"}));
  // Ports come from the resname's junctions, so the two B residues have equal port lists.
  EXPECT_EQ(graph->residues[0].ports, graph->residues[1].ports);
  EXPECT_TRUE(graph->residues[2].ports.empty());  // no junctions recorded for T
  EXPECT_FALSE(graph->residues[2].motif_instance_id);
  // The surplus residue keeps its atom but gets no plan node, no token and no ports.
  const auto& extra = graph->residues[4];
  EXPECT_EQ(extra.resname, "XTR");
  EXPECT_EQ(extra.atom_indices, (std::vector<std::uint64_t>{6}));
  EXPECT_FALSE(extra.node_id);
  EXPECT_FALSE(extra.sequence_token);
  EXPECT_TRUE(extra.ports.empty());

  // There is one connection definition per plan edge. The first one hangs from resid 1's tail
  // port.
  EXPECT_EQ(graph->connection_definitions.size(), plan.edges.size());
  EXPECT_EQ(graph->connection_definitions[0].parent_resid, 1u);
  EXPECT_EQ(graph->connection_definitions[0].parent_port, "tail");
  // No conformer policy was given, so the edge has no torsion window.
  EXPECT_FALSE(graph->conformer_edges[0].torsion_window_deg);
  EXPECT_EQ(graph->build_plan.requested_termini.head, "default");  // an empty termini object
  // token_junction_count equals the single entry in the junction map.
  EXPECT_EQ(vorn_json::to_compact(graph->metadata), R"({"motif_library_size":2,"token_junction_count":1})");

  // Without a plan: no plan-derived records, residues without node data.
  in.plan = nullptr;
  const auto bare = assemble_topology_graph(in);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->build_plan.expanded_root_node_id);
  EXPECT_TRUE(bare->motif_instances.empty() && bare->port_policies.empty() && bare->open_ports.empty() &&
              bare->connection_definitions.empty() && bare->alignment_paths.empty());
  EXPECT_FALSE(bare->residues[0].node_id);
  // Without a plan the residue still gets its sequence token but no node id.
  EXPECT_EQ(bare->residues[0].sequence_token, "B");
}

// Runs `f` with TMPDIR pointing at a fresh folder; gives what is left in it.
template <class F>
std::vector<std::string> with_private_tmp(const std::string& name, F&& f) {
  // The folder is fresh, so anything listed afterwards was left behind by f.
  const fs::path tmp = scratch(name);
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  f();
  // The earlier value is restored, or the variable removed if it was unset, so later tests see the
  // environment as it was.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  return left;
}

TEST(BuildPreflight, ShallowAndDeepValidation) {
  RequestText r;
  r.out = scratch("preflight_out");
  std::pair<int, vorn_json::Value> shallow, deep, walk, failed;
  // Validation depth is shallow by default. Nothing may be left in the temporary folder.
  EXPECT_TRUE(with_private_tmp("tmp_shallow", [&] { shallow = validate_request_json(r.text()); }).empty());
  ASSERT_EQ(shallow.first, 0) << vorn_json::to_pretty(shallow.second);
  EXPECT_EQ(text_at(shallow.second, "/preflight/mode"), "shallow");
  // A shallow preflight builds nothing, so overlaps are not evaluated.
  EXPECT_FALSE(at(shallow.second, "/preflight/executed").as_bool());
  EXPECT_EQ(text_at(shallow.second, "/preflight/overlap_status/status"), "not_evaluated");
  EXPECT_TRUE(at(shallow.second, "/valid").as_bool());
  // The expected keys are in alphabetical order, matching the object's iteration order. A valid
  // answer has no errors key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : shallow.second.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"normalized_request", "preflight", "resolved_inputs", "schema_version",
                                            "status", "valid", "warnings"}));

  // extra starts with a comma because text() splices it between top-level members.
  r.extra = R"(,"validation":{"depth":"deep"})";
  EXPECT_TRUE(with_private_tmp("tmp_deep", [&] { deep = validate_request_json(r.text()); }).empty());
  ASSERT_EQ(deep.first, 0) << vorn_json::to_pretty(deep.second);
  const vorn_json::Value& p = at(deep.second, "/preflight");
  EXPECT_TRUE(at(p, "/executed").as_bool());
  // A deep preflight drops the shallow-only mode and reason. With extended conformation it reports
  // neither relax nor solver cleanup.
  EXPECT_EQ(p.find("mode"), nullptr);
  EXPECT_EQ(p.find("reason"), nullptr);
  EXPECT_EQ(p.find("relax"), nullptr);
  EXPECT_EQ(p.find("solver_cleanup"), nullptr);
  // Three repeats of A between H and T give 5 residues, and a chain of 5 residues has 4 bonds
  // between them.
  EXPECT_EQ(at(p, "/target_residue_count").as_u64(), 5u);
  EXPECT_EQ(text_at(p, "/base_conformation_mode"), "extended");
  EXPECT_EQ(at(p, "/qc/inter_residue_bond_count").as_u64(), 4u);
  EXPECT_EQ(text_at(p, "/overlap_status/report_source"), "final_structure");

  // A seeded random walk adds a graph_spring solver cleanup to the preflight.
  r.realization = R"({"conformation_mode":"random_walk","seed":3})";
  EXPECT_TRUE(with_private_tmp("tmp_walk", [&] { walk = validate_request_json(r.text()); }).empty());
  ASSERT_EQ(walk.first, 0) << vorn_json::to_pretty(walk.second);
  EXPECT_EQ(text_at(walk.second, "/preflight/solver_cleanup/mode"), "graph_spring");
  // None of the three validations wrote into the request's artifact folder.
  EXPECT_TRUE(fs::is_empty(r.out));  // the request's own outputs are never written

  // A build that fails in the preflight folder: the state's warnings come back.
  std::string bundle = read_text(kPmmaBundle);
  // 19 is the length of "pmma_training.pdb" with its quotes. The copied bundle lives in another
  // folder, so its relative file names resolve there.
  bundle.replace(bundle.find("\"pmma_training.pdb\""), 19, "\"missing.pdb\"");
  const fs::path elsewhere = scratch("preflight_bundle");
  write_text(elsewhere / "bundle.json", bundle);
  r.bundle_path = (elsewhere / "bundle.json").string();
  EXPECT_TRUE(with_private_tmp("tmp_failed", [&] { failed = validate_request_json(r.text()); }).empty());
  // The failed build yields exit code 2 and a source geometry error pinned to the bundle path, and
  // the temporary folder is still cleaned.
  ASSERT_EQ(failed.first, 2);
  EXPECT_EQ(text_at(failed.second, "/errors/0/code"), "E_SOURCE_GEOMETRY");
  EXPECT_EQ(text_at(failed.second, "/errors/0/path"), "/source_ref/bundle_path");
  EXPECT_EQ(text_at(failed.second, "/errors/0/message").rfind("preflight build failed: ", 0), 0u);
  EXPECT_EQ(text_at(failed.second, "/warnings/1/code"), "W_DEFAULT_TERMINI_RESOLVED");
}

TEST(BuildPreflight, FolderNamesKeepOnlyLettersAndDigits) {
  // Each run of characters other than letters and digits becomes an underscore. The two numbers
  // are appended, each after an underscore.
  EXPECT_EQ(preflight_folder_name("a/b c", 42, 7), "vorn_build_preflight_a_b_c_42_7");
  // The two bytes of é give a single underscore, not two.
  EXPECT_EQ(preflight_folder_name("r\xc3\xa9x", 1, 0), "vorn_build_preflight_r_x_1_0");  // é is one character
}

}  // namespace
