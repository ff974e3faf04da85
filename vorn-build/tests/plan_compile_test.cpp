// Compilation of build targets into compiled plans: one fixture per target
// mode, the refusals of every step, motif-port caps and the size bounds.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/plan_compiler.hpp"
#include "vorn-build/tests/plan_fixtures.hpp"

namespace {

using namespace vorn_build::contract;

// Joins the parts with single spaces and adds none at either end; an empty list gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
  return s;
}

// One "id/token/applied resname" entry per node in plan order, so each expected string fixes
// order, token and resname at once.
std::string node_list(const CompiledBuildPlan& p) {
  std::vector<std::string> v;
  for (const CompiledBuildNode& n : p.nodes) v.push_back(n.node_id + "/" + n.sequence_token + "/" + n.applied_resname);
  return join(v);
}

// Lists edge ids only. A generated id reads parent:port->child:port#n, while a graph edge given an
// id keeps that id unchanged.
std::string edge_list(const CompiledBuildPlan& p) {
  std::vector<std::string> v;
  for (const CompiledBuildEdge& e : p.edges) v.push_back(e.edge_id);
  return join(v);
}

// Example: a three-unit chain rooted at linear.1 with head token H gives
// "linear.1|linear.1|H|arms=1|depth=2|cycle=0|caps=0". caps counts applied_caps only, not nodes
// added by termini.
std::string shape(const CompiledBuildPlan& p) {
  return p.request_root_node_id + "|" + p.expanded_root_node_id + "|" + p.root_token + "|arms=" +
         std::to_string(p.arm_count) + "|depth=" + std::to_string(p.max_branch_depth) +
         "|cycle=" + (p.graph_has_cycle ? "1" : "0") + "|caps=" + std::to_string(p.applied_caps.size());
}

// Compiles against the shared fixture bundle, with seed 1 unless another is given. The result is
// an error, or a success that holds either a plan or nullopt when the target expands to no units.
PlanResult<std::optional<CompiledBuildPlan>> compile(const BuildRequest& r, std::uint64_t seed = 1) {
  return compile_build_plan(r, plan_test::bundle(), seed);
}

// extra is raw text appended to the request after the target, so it starts with a comma.
struct ModeCase {
  const char* mode;
  std::string target;
  std::string extra;
  std::uint64_t seed;
  std::string nodes;
  std::string edges;
  std::string shape;
};

TEST(PlanCompile, EveryTargetModeCompilesToItsPlanShape) {
  // Reading the cases: linear_homopolymer trims " A " and puts H and T on the first and last of
  // its three positions, giving three nodes, not five. block_copolymer treats "Default" as the
  // default tail, so no tail node is added. random_copolymer keeps the counts, three B and two A,
  // with the order drawn from seed 1234567. depth counts edges on the longest path from the root,
  // 2 for three nodes.
  const std::vector<ModeCase> cases = {
      {"linear_homopolymer",
       R"({"mode":"linear_homopolymer","repeat_unit":" A ","n_repeat":3,"termini":{"head":"H","tail":"T"}})", "", 1,
       "linear.1/H/H linear.2/A/A linear.3/T/T",
       "linear.1:tail->linear.2:head#1 linear.2:tail->linear.3:head#2", "linear.1|linear.1|H|arms=1|depth=2|cycle=0|caps=0"},
      // Motif tokens: internal edges number the plan's edges, the chain edges their positions;
      // the last motif's open tail takes its default cap.
      {"linear_sequence_polymer", R"({"mode":"linear_sequence_polymer","sequence":["A","M2"],"repeat_count":2,"termini":{}})",
       "", 1,
       "linear.1/A/A linear.2::m1/A/A linear.2::m2/A/MX linear.3/A/A linear.4::m1/A/A linear.4::m2/A/MX "
       "linear.4::tail::cap/T/T",
       "linear.2::m1:tail->linear.2::m2:head#1 linear.1:tail->linear.2:head#1 linear.2:tail->linear.3:head#2 "
       "linear.4::m1:tail->linear.4::m2:head#4 linear.3:tail->linear.4:head#3 linear.4::m2:tail->linear.4::tail::cap:head#6",
       "linear.1|linear.1|A|arms=1|depth=6|cycle=0|caps=1"},
      {"block_copolymer",
       R"({"mode":"block_copolymer","blocks":[{"token":"A","count":2},{"token":"X","count":1}],"termini":{"head":" H ","tail":"Default"}})",
       "", 1, "linear.1/H/H linear.2/A/A linear.3/X/X", "linear.1:tail->linear.2:head#1 linear.2:tail->linear.3:head#2",
       "linear.1|linear.1|H|arms=1|depth=2|cycle=0|caps=0"},
      {"random_copolymer", R"({"mode":"random_copolymer","composition":{"B":3,"A":2},"total_units":5,"termini":{}})", "",
       1234567, "linear.1/B/B linear.2/B/B linear.3/B/B linear.4/A/A linear.5/A/A",
       "linear.1:tail->linear.2:head#1 linear.2:tail->linear.3:head#2 linear.3:tail->linear.4:head#3 "
       "linear.4:tail->linear.5:head#4",
       "linear.1|linear.1|B|arms=1|depth=4|cycle=0|caps=0"},
      {"star_polymer",
       R"({"mode":"star_polymer","core_token":" C ","core_junctions":["j1","j2"],"arm_sequence":["A"],"arm_repeat_count":2,"termini":{}})",
       "", 1, "root/C/C arm1.1/A/A arm1.2/A/A arm2.1/A/A arm2.2/A/A",
       "root:j1->arm1.1:head#1 arm1.1:tail->arm1.2:head#2 root:j2->arm2.1:head#3 arm2.1:tail->arm2.2:head#4",
       "root|root|C|arms=2|depth=2|cycle=0|caps=0"},
      // Tail caps go on every node whose tail no edge uses, after all tree nodes.
      {"branched_polymer",
       R"({"mode":"branched_polymer","termini":{"head":"","tail":" X "},"branch_tree":{"token":"B","children":[)"
       R"({"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":2,"child":{"token":"X","children":[]}}]}})",
       "", 1,
       "root/B/B target.branch_tree.children[0].1/A/A target.branch_tree.children[0].2/A/A "
       "target.branch_tree.children[0].branch/X/X root.tail_cap/X/X target.branch_tree.children[0].branch.tail_cap/X/X",
       "root:side->target.branch_tree.children[0].1:head#1 "
       "target.branch_tree.children[0].1:tail->target.branch_tree.children[0].2:head#2 "
       "target.branch_tree.children[0].2:tail->target.branch_tree.children[0].branch:head#3 root:tail->root.tail_cap:head#4 "
       "target.branch_tree.children[0].branch:tail->target.branch_tree.children[0].branch.tail_cap:head#5",
       "root|root|B|arms=2|depth=4|cycle=0|caps=0"},
      {"polymer_graph",
       R"({"mode":"polymer_graph","graph_root":"b","termini":{},"graph_nodes":[{"id":"a","token":"B"},)"
       R"({"id":"b","token":"A","applied_resname":"zz"},{"id":"c","token":"A"}],"graph_edges":[)"
       R"({"id":"e1","from":"a","to":"b","from_junction":"side","to_junction":"head"},)"
       R"({"from":"b","to":"c","from_junction":"tail","to_junction":"head","bond_order":2},)"
       R"({"from":"c","to":"a","from_junction":"tail","to_junction":"head"}]})",
       R"(,"conformer_policy":{"default_torsion":"gauche","edge_overrides":[{"edge_id":"e1","torsion_mode":"cis"}]})", 1,
       "graph.a/B/B graph.b/A/ZZ graph.c/A/A", "e1 b:tail->c:head#2 c:tail->a:head#3",
       "b|graph.b|A|arms=2|depth=1|cycle=1|caps=0"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // The request is built from the target text followed by the extra text.
    auto r = compile(plan_test::request(c.target, c.extra), c.seed);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    const CompiledBuildPlan& p = **r;
    // In the polymer_graph case the applied resname "zz" comes out as ZZ and the edge given the id
    // e1 keeps it. The a->b->c->a loop sets cycle=1, and graph_root b expands to graph.b.
    EXPECT_EQ(node_list(p), c.nodes);
    // Numbering in the sequence case: the first motif's internal edge and the chain edge into it
    // both carry #1. When linear.4 expands, three edges already exist, so its internal edge is #4,
    // while the chain edge into it keeps its position, #3, and the cap edge, the sixth in the
    // plan, is #6.
    EXPECT_EQ(edge_list(p), c.edges);
    // For branched_polymer, the termini tail " X " adds a tail_cap node wherever no edge uses a
    // tail, yet caps stays 0, because such nodes are not applied_caps.
    EXPECT_EQ(shape(p), c.shape);
    // Invariants: edges name existing nodes, every branch path starts at the root.
    for (const CompiledBuildEdge& e : p.edges) {
      // The index and the id of each edge end must name the same node, so both have to be kept in
      // step whenever nodes are added or reordered.
      ASSERT_LT(e.parent_node_index, p.nodes.size());
      ASSERT_LT(e.child_node_index, p.nodes.size());
      EXPECT_EQ(p.nodes[e.parent_node_index].node_id, e.parent_node_id);
      EXPECT_EQ(p.nodes[e.child_node_index].node_id, e.child_node_id);
    }
    // rfind at position 0 only tests for a prefix: every branch_path must begin with the expanded
    // root id.
    for (const CompiledBuildNode& n : p.nodes) EXPECT_EQ(n.branch_path.rfind(p.expanded_root_node_id, 0), 0u) << n.node_id;
  }
}

TEST(PlanCompile, EdgesCarryJunctionAtomsAndConformerSettings) {
  auto lin = compile(plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":2,"termini":{}})"));
  ASSERT_TRUE(lin.ok() && lin->has_value());
  const CompiledBuildEdge& e = (*lin)->edges.at(0);
  // A two-unit chain has a single edge. Its expected value fixes the port, junction, attach-atom
  // and leaving-atom names from the fixture bundle, and the conformer settings auto, even and
  // trans that apply when the request has no policy.
  EXPECT_EQ(e, (CompiledBuildEdge{"linear.1:tail->linear.2:head#1", "linear.1", "linear.2", "tail", "head", "bb_tail",
                                  "bb_head", "C1", {"HC1", "HC2"}, "N1", {"HN"}, "auto", "even", "trans", std::nullopt,
                                  std::nullopt, 0, 1, std::nullopt, 1}));
  // template_resname comes from the unit's entry in the bundle.
  EXPECT_EQ((*lin)->nodes[0].template_resname, "RPT");

  auto graph = compile(plan_test::request(
      R"({"mode":"polymer_graph","graph_root":"b","termini":{},"graph_nodes":[{"id":"a","token":"B"},{"id":"b","token":"A"},)"
      R"({"id":"c","token":"A"}],"graph_edges":[{"id":"e1","from":"a","to":"b","from_junction":"side","to_junction":"head"},)"
      R"({"from":"b","to":"c","from_junction":"tail","to_junction":"head","bond_order":2}]})",
      R"(,"conformer_policy":{"layout_mode":"tree","default_torsion":"gauche","default_torsion_deg":60,"ring_mode":"flat",)"
      R"("edge_overrides":[{"edge_id":"e1","torsion_mode":"cis","torsion_window_deg":[-10,10]}]})"));
  ASSERT_TRUE(graph.ok() && graph->has_value());
  const CompiledBuildEdge& e1 = (*graph)->edges.at(0);
  // e1's parent port is the request's from_junction "side"; that junction attaches at C5 with no
  // leaving atoms.
  EXPECT_EQ(e1.parent_port, "side");
  EXPECT_EQ(e1.parent_attach_atom, "C5");
  EXPECT_TRUE(e1.parent_leaving_atoms.empty());
  EXPECT_EQ(e1.bond_order, 2);  // the larger junction order
  EXPECT_EQ(e1.layout_mode, "tree");
  EXPECT_EQ(e1.torsion_mode, "cis");  // the override's
  EXPECT_EQ(e1.torsion_deg, 60.0f);   // the policy's, the override has none
  // The window is copied from the override, [-10,10], while ring_mode and layout_mode come from
  // the policy.
  EXPECT_EQ(e1.torsion_window_deg, (std::array<float, 2>{-10.0f, 10.0f}));
  EXPECT_EQ(e1.ring_mode, "flat");
  const CompiledBuildEdge& e2 = (*graph)->edges.at(1);
  EXPECT_EQ(e2.torsion_mode, "gauche");  // no override
  EXPECT_EQ(e2.bond_order, 2);           // raised by the graph edge
  // An edge without an override gets no window at all.
  EXPECT_FALSE(e2.torsion_window_deg);
}

TEST(PlanCompile, SingleTokenResolvesHeadThenTailOnTheSameEntry) {
  // With n_repeat 1 and both termini, head H is applied to the single entry and then tail T
  // replaces it, leaving one node carrying T and no edges.
  auto both = compile(plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":1,"termini":{"head":"H","tail":"T"}})"));
  ASSERT_TRUE(both.ok() && both->has_value());
  EXPECT_EQ(node_list(**both), "linear.1/T/T");
  EXPECT_EQ((*both)->nodes[0].template_resname, "");  // the unit's own, even when empty
  EXPECT_TRUE((*both)->edges.empty());
  // " training " is a default policy once trimmed, so only the head H applies.
  auto head_only = compile(plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":1,"termini":{"head":"H","tail":" training "}})"));
  ASSERT_TRUE(head_only.ok() && head_only->has_value());
  EXPECT_EQ(node_list(**head_only), "linear.1/H/H");
  // A motif terminus is expanded through its head and tail ports.
  auto motif = compile(plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":2,"termini":{"head":" M2 "}})"));
  ASSERT_TRUE(motif.ok() && motif->has_value());
  // The internal edge of the motif head and the first chain edge both end in #1.
  EXPECT_EQ(edge_list(**motif), "linear.1::m1:tail->linear.1::m2:head#1 linear.1:tail->linear.2:head#1");
}

TEST(PlanCompile, EmptySequenceGivesNoPlanAndNoError) {
  // These three targets expand to no units: zero repeats, a blank repeat_unit and an empty
  // sequence. The bogus head terminus goes unreported, so emptiness is decided before the termini
  // are checked.
  for (const char* t : {R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":0,"termini":{"head":"bogus"}})",
                        R"({"mode":"linear_homopolymer","repeat_unit":"  ","n_repeat":4,"termini":{}})",
                        R"({"mode":"linear_sequence_polymer","sequence":[],"repeat_count":0,"termini":{}})"}) {
    auto r = compile(plan_test::request(t));
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_FALSE(r->has_value()) << t;
  }
}

TEST(PlanCompile, MotifPortCapsFollowOverridesThenDefaults) {
  // Two MS instances: their open "arm" ports take the default cap T, or the
  // override's T bound through "head"; instances are capped in (request
  // node id, motif) order, ports in name order.
  auto r = compile(plan_test::request(
      R"({"mode":"polymer_graph","termini":{},"graph_nodes":[{"id":"s2","token":"MS"},{"id":"s1","token":"MS"}],)"
      R"("graph_edges":[{"from":"s1","to":"s2","from_junction":"right","to_junction":"left"}]})",
      R"(,"port_cap_overrides":[{"node_id":"s2","port":"arm","cap":{"token":"T","junction":null}},)"
      R"({"node_id":"nowhere","port":"x","cap":{"token":"X"}}])"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const CompiledBuildPlan& p = **r;
  // Graph nodes stay in request order, s2 then s1, and each MS expands to one ::s1 node of token
  // B; the cap nodes follow, with s1's cap first.
  EXPECT_EQ(node_list(p), "graph.s2::s1/B/B graph.s1::s1/B/B s1::arm::cap/T/T s2::arm::cap/T/T");
  // The request edge has no id, so its generated id uses the request node ids, and the cap edges
  // take the next numbers, 2 and 3. The override on node "nowhere" matches nothing and raises no
  // error.
  EXPECT_EQ(edge_list(p), "s1:right->s2:left#1 graph.s1::s1:arm->s1::arm::cap:head#2 graph.s2::s1:arm->s2::arm::cap:head#3");
  ASSERT_EQ(p.applied_caps.size(), 2u);
  // resid is the 1-based plan position: graph.s1::s1 is the second node and its cap the third.
  // s2's instance is resid 1 and its cap is at 4.
  EXPECT_EQ(p.applied_caps[0], (CompiledAppliedCap{"graph.s1::s1", "s1", "arm", "side", CapBinding{"T", std::nullopt, std::nullopt},
                                                   "bundle_default", "s1::arm::cap", 2, 3}));
  EXPECT_EQ(p.applied_caps[1].application_source, "request_override");
  EXPECT_EQ(p.applied_caps[1].resid, 1u);
  EXPECT_EQ(p.applied_caps[1].cap_resid, 4u);
  EXPECT_EQ(p.edges[1].parent_port, "side");  // the unit port the exposed port stands for
  EXPECT_EQ(p.nodes[2].branch_path, "graph.s2::s1>graph.s1::s1>s1::arm::cap");  // measured again with the caps
  // The depth is 2: s2, then s1, then s1's cap.
  EXPECT_EQ(p.max_branch_depth, 2u);
  // A cap token that is itself a motif does not get its own ports capped.
  auto motif_cap = compile(plan_test::request(
      R"({"mode":"linear_homopolymer","repeat_unit":"MS","n_repeat":1,"termini":{}})",
      R"(,"port_cap_overrides":[{"node_id":"linear.1","port":"left","cap":{"token":"M2","port":"tail"}}])"));
  ASSERT_TRUE(motif_cap.ok()) << motif_cap.error().message;
  // The M2 cap bound through its tail expands into m1 and m2 cap nodes. Together with the default
  // T on arm, that makes two applied caps.
  EXPECT_EQ(node_list(**motif_cap), "linear.1::s1/B/B linear.1::arm::cap/T/T linear.1::left::cap::m1/A/A linear.1::left::cap::m2/A/MX");
  EXPECT_EQ((*motif_cap)->applied_caps.size(), 2u);
}

struct Refused {
  const char* name;
  std::string target;
  std::string extra;
  const char* code;
  const char* path;  // "" for none
  std::string message;
};

TEST(PlanCompile, RefusalsCarryCodePathAndMessage) {
  // Shared prefixes for the star, tree and graph cases; each case supplies the opening brace and
  // the remaining keys.
  const std::string star = R"("mode":"star_polymer","termini":{},)";
  const std::string tree = R"("mode":"branched_polymer","termini":{},)";
  const std::string graph = R"("mode":"polymer_graph","termini":{},)";
  // Several cases fix which check runs first: head termini before tail, a duplicate core junction
  // before a missing arm_sequence, graph ids before tokens (token Q goes unreported), and graph
  // edges before graph_root. Ids are compared as written, so " a" is no duplicate of "a" and
  // graph_root " a" is not found, while an id made only of spaces counts as empty.
  const std::vector<Refused> cases = {
      {"mode", R"({"mode":"Linear_homopolymer","termini":{}})", "", "E_UNSUPPORTED_TARGET", "/target/mode",
       "target mode 'Linear_homopolymer' unsupported; supported: linear_homopolymer, linear_sequence_polymer, "
       "block_copolymer, random_copolymer, star_polymer, branched_polymer, polymer_graph"},
      {"unknown token", R"({"mode":"linear_sequence_polymer","sequence":["A","Q"],"termini":{}})", "", "E_UNKNOWN_TOKEN", "",
       "sequence token 'Q' not present in source token libraries"},
      {"missing port", R"({"mode":"linear_sequence_polymer","sequence":["H","H"],"termini":{}})", "", "E_SOURCE_SCHEMA",
       "/target/sequence/1", "token 'H' does not expose required port 'head'"},
      {"head termini first", R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":2,"termini":{"head":"h","tail":"t"}})",
       "", "E_UNSUPPORTED_TERMINI", "/target/termini/head",
       "unsupported termini policy 'h' ; expected default/source_default or a token from unit_library/motif_library"},
      {"termini motif without head and tail",
       R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":2,"termini":{"tail":"MS"}})", "",
       "E_UNSUPPORTED_TERMINI", "/target/termini/tail", "motif token 'MS' must expose head and tail ports for linear termini use"},
      {"star core", "{" + star + R"("core_token":" ","core_junctions":["j1"],"arm_sequence":["A"],"arm_repeat_count":1})", "",
       "E_INVALID_TARGET", "/target/core_token", "star_polymer requires core_token"},
      {"star junctions", "{" + star + R"("core_token":"C","core_junctions":[]})", "", "E_INVALID_TARGET",
       "/target/core_junctions", "star_polymer requires core_junctions"},
      {"star repeated junction before missing arm", "{" + star + R"("core_token":"C","core_junctions":["j1","j2","j1"]})", "",
       "E_INVALID_TARGET", "/target/core_junctions", "duplicate core junction 'j1'"},
      {"star arm", "{" + star + R"("core_token":"C","core_junctions":["j1"]})", "", "E_INVALID_TARGET",
       "/target/arm_sequence", "star_polymer requires arm_sequence"},
      {"star repeat", "{" + star + R"("core_token":"C","core_junctions":["j1"],"arm_sequence":["A"],"arm_repeat_count":0})", "",
       "E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1"},
      {"star unknown junction", "{" + star + R"("core_token":"C","core_junctions":["j3"],"arm_sequence":["A"],"arm_repeat_count":1})",
       "", "E_SOURCE_SCHEMA", "/target/core_junctions/0", "token 'C' does not expose required port 'j3'"},
      {"star motif terminus",
       R"({"mode":"star_polymer","termini":{"head":"M2"},"core_token":"C","core_junctions":["j1"],"arm_sequence":["A"],"arm_repeat_count":1})",
       "", "E_UNSUPPORTED_TERMINI", "/target/termini/head",
       "unsupported termini policy 'M2' ; expected default/source_default or a token from unit_library"},
      {"star tail cap on a core without tail",
       R"({"mode":"star_polymer","termini":{"tail":"X"},"core_token":"C","core_junctions":["j1"],"arm_sequence":["A"],"arm_repeat_count":1})",
       "", "E_SOURCE_SCHEMA", "/target/termini/tail", "unit 'C' missing required junction binding 'tail'"},
      {"tree", R"({"mode":"branched_polymer","termini":{}})", "", "E_INVALID_TARGET", "/target/branch_tree", "branched_polymer requires branch_tree"},
      {"tree reused junction",
       "{" + tree + R"("branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":1},)"
       R"({"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":1}]}})",
       "", "E_INVALID_TARGET", "/target/branch_tree/children/1/parent_junction", "junction 'side' reused on the same node"},
      {"tree blank child junction",
       "{" + tree + R"("branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":" ","sequence":[],"repeat_count":0}]}})",
       "", "E_INVALID_TARGET", "/target/branch_tree/children/0/child_junction", "child_junction is required"},
      {"tree empty sequence",
       "{" + tree + R"("branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":"head","sequence":[],"repeat_count":0}]}})",
       "", "E_INVALID_TARGET", "/target/branch_tree/children/0/sequence", "branch child sequence must be non-empty"},
      {"tree zero repeat",
       "{" + tree + R"("branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":0}]}})",
       "", "E_INVALID_TARGET", "/target/branch_tree/children/0/repeat_count", "repeat_count must be >= 1"},
      {"tree nested join",
       "{" + tree + R"("branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":1,)"
       R"("child":{"token":"H","children":[]}}]}})",
       "", "E_SOURCE_SCHEMA", "/target/branch_tree/children/0/branch", "token 'H' does not expose required port 'head'"},
      {"graph nodes absent", R"({"mode":"polymer_graph","termini":{}})", "", "E_INVALID_TARGET", "/target/graph_nodes", "polymer_graph requires graph_nodes"},
      {"graph nodes empty", "{" + graph + R"("graph_nodes":[]})", "", "E_INVALID_TARGET", "/target/graph_nodes",
       "graph_nodes must be non-empty"},
      {"graph blank id", "{" + graph + R"("graph_nodes":[{"id":"a","token":"A"},{"id":" ","token":"A"}]})", "",
       "E_INVALID_TARGET", "/target/graph_nodes/1/id", "graph node id must be non-empty"},
      {"graph ids checked before tokens",
       "{" + graph + R"("graph_nodes":[{"id":"a","token":"Q"},{"id":" a","token":"A"},{"id":"a","token":"A"}]})", "",
       "E_INVALID_TARGET", "/target/graph_nodes/2/id", "duplicate graph node id 'a'"},
      {"graph self edge",
       "{" + graph + R"("graph_nodes":[{"id":"a","token":"A"}],"graph_edges":[{"from":"a","to":"a","from_junction":"tail","to_junction":"head"}]})",
       "", "E_INVALID_TARGET", "/target/graph_edges/0", "graph edge may not connect a node to itself"},
      {"graph unknown to",
       "{" + graph + R"("graph_nodes":[{"id":"a","token":"A"}],"graph_edges":[{"from":"a","to":"b","from_junction":"tail","to_junction":"head"}]})",
       "", "E_INVALID_TARGET", "/target/graph_edges/0/to", "graph edge references unknown node 'b'"},
      {"graph junction reused the other way round",
       "{" + graph + R"("graph_nodes":[{"id":"a","token":"A"},{"id":"b","token":"A"},{"id":"c","token":"A"}],"graph_edges":[)"
       R"({"from":"a","to":"b","from_junction":"tail","to_junction":"head"},{"from":"c","to":"a","from_junction":"head","to_junction":"tail"}]})",
       "", "E_INVALID_TARGET", "/target/graph_edges/1/to_junction", "junction 'tail' reused on graph node 'a'"},
      {"graph root checked after edges",
       "{" + graph + R"("graph_root":" a","graph_nodes":[{"id":"a","token":"A"},{"id":"b","token":"A"}],"graph_edges":[)"
       R"({"from":"a","to":"b","from_junction":"tail","to_junction":"head"}]})",
       "", "E_INVALID_TARGET", "/target/graph_root", "graph_root ' a' not present in graph_nodes"},
      {"graph disconnected", "{" + graph + R"("graph_nodes":[{"id":"a","token":"A"},{"id":"b","token":"A"}]})", "",
       "E_INVALID_TARGET", "/target/graph_edges", "compiled build graph must be connected"},
      {"duplicate override",
       R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":1,"termini":{}})",
       R"(,"port_cap_overrides":[{"node_id":"x","port":"y","cap":{"token":"T"}},{"node_id":"x","port":"y","cap":{"token":"X"}}])",
       "E_INVALID_TARGET", "/port_cap_overrides/1", "duplicate port cap override for node 'x' port 'y'"},
      {"override on a bound port", R"({"mode":"linear_sequence_polymer","sequence":["M2","A"],"termini":{}})",
       R"(,"port_cap_overrides":[{"node_id":"linear.1","port":"tail","cap":{"token":"T"}}])", "E_INVALID_TARGET",
       "/port_cap_overrides/linear/1/tail", "port 'tail' on node 'linear.1' is already bound by the graph"},
      {"cap not allowed", R"({"mode":"linear_homopolymer","repeat_unit":"MS","n_repeat":1,"termini":{}})",
       R"(,"port_cap_overrides":[{"node_id":"linear.1","port":"arm","cap":{"token":"X"}}])", "E_INVALID_TARGET",
       "/port_cap_overrides/0/cap", "cap 'X' not allowed on motif 'MS' port 'arm'"},
      {"cap ambiguous", R"({"mode":"linear_homopolymer","repeat_unit":"MS","n_repeat":1,"termini":{}})",
       R"(,"port_cap_overrides":[{"node_id":"linear.1","port":"left","cap":{"token":"MS"}}])", "E_SOURCE_SCHEMA",
       "/port_cap_overrides/0/cap", "cap motif 'MS' is ambiguous; provide cap.port"},
  };
  // Mode names match case-sensitively. star_polymer termini accept unit tokens only, so M2 is
  // refused there, although the linear modes accept motifs. A junction reused in either direction
  // is reported at its second use, here the to_junction of edge 1.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile(plan_test::request(c.target, c.extra));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().path.value_or(""), c.path);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().severity, "error");
  }
}

TEST(PlanCompile, BundleDefectsSurfaceAsSchemaErrors) {
  // Replaces the first occurrence of each pattern in kBundle. A pattern that is not found fails
  // the expectation and is skipped, so an outdated pattern cannot quietly test the unedited
  // bundle.
  auto with = [](const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = plan_test::kBundle;
    for (const auto& [from, to] : edits) {
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return plan_test::bundle(text);
  };
  const BuildRequest two = plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":2,"termini":{}})");
  const BuildRequest motif = plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"M2","n_repeat":1,"termini":{}})");
  // Case holds its request by reference; two and motif outlive the vector.
  struct Case {
    const char* name;
    SourceBundle bundle;
    const BuildRequest& request;
    const char* code;
    const char* path;
    const char* message;
  };
  // The selector scope must be exactly lowercase 'unit', and the selector must be 'name <atom>'
  // with a single space, so a tab is refused. A motif node whose token is itself a motif is
  // reported as E_UNKNOWN_TOKEN without a path.
  const std::vector<Case> cases = {
      {"scope", with({{R"(" unit ")", R"("Unit")"}}), two, "E_SOURCE_SCHEMA", "/target/sequence/1",
       "invalid config: unsupported junction selector scope 'Unit'; only 'unit' is executable"},
      {"selector", with({{R"("name HN")", R"("name\tHN")"}}), two, "E_SOURCE_SCHEMA", "/target/sequence/1",
       "invalid config: unsupported junction selector 'name\tHN'; only 'name <atom>' is executable"},
      {"junction missing", with({{R"("tail": "bb_tail"}, "template_resname": "RPT")", R"("tail": "gone"}, "template_resname": "RPT")"}}),
       two, "E_SOURCE_SCHEMA", "/target/sequence/1", "junction 'gone' missing from junction_library"},
      {"motif edge node", with({{R"("to": "m2")", R"("to": "m9")"}}), motif, "E_SOURCE_SCHEMA",
       "/motif_library/M2/edges/0/to", "motif edge references unknown node 'm9'"},
      {"motif root", with({{R"("M2": {"nodes")", R"("M2": {"root_node_id": " m1", "nodes")"}}), motif, "E_SOURCE_SCHEMA",
       "/motif_library/M2/root_node_id", "motif root_node_id ' m1' not present in motif nodes"},
      {"motif node not a unit", with({{R"({"id": "m1", "token": "A"})", R"({"id": "m1", "token": "M2"})"}}), motif,
       "E_UNKNOWN_TOKEN", "", "sequence token 'M2' not present in source unit_library"},
      // A motif node id holding "::" cannot be found again by its local id.
      {"motif port on a node id with ::",
       with({{R"("id": "m2", "token": "A")", R"("id": "p::q", "token": "A")"}, {R"("to": "m2")", R"("to": "p::q")"},
             {R"("node_id": "m2")", R"("node_id": "p::q")"}}),
       motif, "E_RUNTIME_BUILD", "", "compiled motif port 'tail' for node 'p::q' missing from expanded graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls compile_build_plan directly, with each edited bundle and seed 1.
    auto r = compile_build_plan(c.request, c.bundle, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().path.value_or(""), c.path);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(PlanCompile, OversizedTargetsAreRefusedWithoutAllocating) {
  // Timing the whole test, to under 20 seconds, requires each refusal below to come before any
  // chain is built.
  const auto start = std::chrono::steady_clock::now();
  // Each path names the value that breaks the bound: the second block, where the running total
  // reaches 60000+60000, or "/target" when the size comes from several fields together, such as
  // two arms of 60000 each or the branch paths of a 7000-unit chain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":1000000000000,"termini":{}})", "/target/n_repeat"},
      {R"({"mode":"linear_sequence_polymer","sequence":["A","A"],"repeat_count":9223372036854775807,"termini":{}})",
       "/target/repeat_count"},
      {R"({"mode":"block_copolymer","blocks":[{"token":"A","count":60000},{"token":"A","count":60000}],"termini":{}})",
       "/target/blocks/1/count"},
      {R"({"mode":"random_copolymer","composition":{"A":18446744073709551615,"B":18446744073709551615},"termini":{}})",
       "/target/composition"},
      {R"({"mode":"star_polymer","core_token":"C","core_junctions":["j1"],"arm_sequence":["A","A"],"arm_repeat_count":18446744073709551615,"termini":{}})",
       "/target/arm_repeat_count"},
      {R"({"mode":"star_polymer","core_token":"C","core_junctions":["j1","j2"],"arm_sequence":["A"],"arm_repeat_count":60000,"termini":{}})",
       "/target"},
      {R"({"mode":"branched_polymer","termini":{},"branch_tree":{"token":"B","children":[{"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":4000000000}]}})",
       "/target/branch_tree/children/0/repeat_count"},
      // Under the residue bound, but the branch paths of a 7,000-residue chain would take about 300 MB.
      {R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":7000,"termini":{}})", "/target"},
  };
  for (const auto& [target, path] : cases) {
    SCOPED_TRACE(target);
    auto r = compile(plan_test::request(target));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "E_INVALID_TARGET");
    EXPECT_EQ(r.error().path.value_or(""), path);
  }
  auto sum = compile(plan_test::request(
      R"({"mode":"random_copolymer","composition":{"A":18446744073709551615,"B":2},"total_units":3,"termini":{}})"));
  ASSERT_FALSE(sum.ok());
  // The composition total is computed without wrapping: (2^64−1)+2 is printed as
  // 18446744073709551617, not 1, when it is compared with total_units.
  EXPECT_EQ(sum.error().message, "target.total_units (3) must equal composition total (18446744073709551617)");
  // A long chain within the bounds compiles.
  auto ok = compile(plan_test::request(R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3000,"termini":{}})"));
  ASSERT_TRUE(ok.ok() && ok->has_value());
  // A chain of 3000 units has 2999 edges on its single path from the root, hence a depth of 2999.
  EXPECT_EQ((*ok)->max_branch_depth, 2999u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
