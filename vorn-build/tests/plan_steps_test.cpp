// The steps of plan compilation on their own: field paths as JSON pointers,
// sequence expansion, the metrics pass, junction selectors, cap bindings,
// termini caps and the build seed.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/build_seed.hpp"
#include "vorn-build/src/contract/caps.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/plan_compiler.hpp"
#include "vorn-build/src/contract/plan_metrics.hpp"
#include "vorn-build/src/contract/sequence_expansion.hpp"
#include "vorn-build/src/contract/token_expansion.hpp"
#include "vorn-build/tests/contract_records_support.hpp"
#include "vorn-build/tests/plan_fixtures.hpp"

namespace {

using namespace vorn_build::contract;

// json_pointer trims blanks, including Unicode ones, then splits on dots and brackets and drops
// empty segments. It escapes '~' as ~0 and '/' as ~1, so "x~y.p/q" gives /x~0y/p~1q. Text that
// already starts with '/' is kept as a pointer, unescaped. Input that leaves no segment gives
// nullopt.
TEST(FieldPaths, DottedPathsBecomeEscapedPointers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"target.blocks[0].token", "/target/blocks/0/token"},
      {"port_cap_overrides[3]", "/port_cap_overrides/3"},
      {"a..b", "/a/b"},
      {"a[b.c]", "/a/b.c"},
      {"a[0]b", "/a/0/b"},
      {"a[12", "/a/12"},
      {"edges[from]", "/edges/from"},
      {"x~y.p/q", "/x~0y/p~1q"},
      {"unit_library.node/1", "/unit_library/node~11"},
      {"a]b.c", "/a]b/c"},
      {" \u00a0/target/sequence\u2003", "/target/sequence"},  // Unicode blanks trimmed, pointer kept
      {"/a~b.c[d", "/a~b.c[d"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_pointer(in), out) << "'" << in << "'";

  // error_detail runs its dotted path through the same conversion. The '/' in M/1 becomes ~1 and
  // is followed by the digit, giving M~11.
  const ErrorDetail e = error_detail("E_INVALID_TARGET", std::string("motif_library.M/1.exposed_ports.p.default_cap"), "m");
  EXPECT_EQ(e.path, "/motif_library/M~11/exposed_ports/p/default_cap");
  EXPECT_EQ(e.severity, "error");
  // A path of only blanks and a dot converts to nothing, so the detail carries no path at all.
  const ErrorDetail w = warning_detail("W_X", std::string(" . "), "m");
  EXPECT_FALSE(w.path.has_value());
  EXPECT_EQ(w.severity, "warning");
  // With no path, the compact text has no path member, only code, message and severity.
  EXPECT_EQ(to_compact_text(w), R"({"code":"W_X","message":"m","severity":"warning"})");
  EXPECT_FALSE(error_detail("E_X", std::nullopt, "m").path.has_value());
}

// Builds a full request only to take its target. A target that fails to parse records a gtest
// failure and yields a default BuildTarget.
BuildTarget target(const std::string& json) { return plan_test::request(json).target; }

// Homopolymer repeat_unit is trimmed (" A " gives A) and a missing n_repeat gives an empty list.
// Sequence and block tokens keep their blanks. block_copolymer ignores repeat_count: 5 still gives
// A, A, B once. Random modes shuffle the composition counts in a seed-fixed order, and a zero
// count such as Z:0 adds nothing.
TEST(SequenceExpansion, ModesGiveTheirTokenLists) {
  using V = std::vector<std::string>;
  const std::vector<std::tuple<std::string, std::uint64_t, V>> cases = {
      {R"({"mode":"linear_homopolymer","repeat_unit":" A ","n_repeat":3})", 0, {"A", "A", "A"}},
      {R"({"mode":"linear_homopolymer","repeat_unit":"A"})", 0, {}},
      {R"({"mode":"linear_sequence_polymer","sequence":["A"," B"]})", 0, {"A", " B"}},
      {R"({"mode":"linear_sequence_polymer","sequence":["A","B"],"repeat_count":3})", 0, {"A", "B", "A", "B", "A", "B"}},
      {R"({"mode":"block_copolymer","blocks":[{"token":" A","count":2},{"token":"B","count":1}],"repeat_count":5})", 0,
       {" A", " A", "B"}},
      // The random order is fixed by the seed (seeds 0 and 1 agree).
      {R"({"mode":"random_copolymer","composition":{"B":1,"A":1}})", 0, {"B", "A"}},
      {R"({"mode":"random_copolymer","composition":{"B":1,"A":1}})", 1, {"B", "A"}},
      {R"({"mode":"random_copolymer","composition":{"B":1,"A":1}})", 2, {"A", "B"}},
      {R"({"mode":"random_copolymer","composition":{"E":1,"B":1,"A":2}})", 0, {"A", "A", "E", "B"}},
      {R"({"mode":"random_copolymer","composition":{"A":2,"B":3},"total_units":5})", 1234567, {"B", "B", "B", "A", "A"}},
      {R"({"mode":"random_copolymer","composition":{"Z":0,"A":1}})", 99, {"A"}},
  };
  for (const auto& [json, seed, tokens] : cases) {
    auto r = expand_sequence(target(json), seed);
    ASSERT_TRUE(r.ok()) << json << ": " << r.error().message;
    EXPECT_EQ(*r, tokens) << json;
  }
  // Reproducible for a seed, different across seeds.
  const BuildTarget big = target(R"({"mode":"random_copolymer","composition":{"A":40,"B":40,"C":20}})");
  // Two runs with seed 77 must match and seed 78 must differ. The shuffle only reorders, so the
  // count of each token still equals its composition entry (C: 20).
  const auto a = expand_sequence(big, 77);
  const auto b = expand_sequence(big, 77);
  const auto c = expand_sequence(big, 78);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(std::count(a->begin(), a->end(), "C"), 20);
}

// Each refusal must carry its exact code, JSON-pointer path and message.
TEST(SequenceExpansion, RefusedTargets) {
  // blocks absent and blocks empty get different messages. Only the first bad block is reported,
  // index 1 with count 0, not the blank token at index 2. For total_units the composition total is
  // 1+3=4 against 5. An all-zero composition counts as empty.
  const std::vector<std::tuple<std::string, const char*, const char*, std::string>> cases = {
      {R"({"mode":"linear_sequence_polymer","sequence":["A"],"repeat_count":0})", "E_INVALID_TARGET", "/target/repeat_count",
       "repeat_count must be >= 1"},
      {R"({"mode":"block_copolymer"})", "E_INVALID_TARGET", "/target/blocks", "block_copolymer requires blocks"},
      {R"({"mode":"block_copolymer","blocks":[]})", "E_INVALID_TARGET", "/target/blocks",
       "block_copolymer requires at least one block"},
      {R"({"mode":"block_copolymer","blocks":[{"token":"A","count":1},{"token":"B","count":0},{"token":" ","count":1}]})",
       "E_INVALID_TARGET", "/target/blocks/1", "each block requires token and count >= 1"},
      {R"({"mode":"random_copolymer"})", "E_INVALID_TARGET", "/target/composition", "random_copolymer requires composition"},
      {R"({"mode":"random_copolymer","composition":{"A":1,"B":3},"total_units":5})", "E_INVALID_TARGET",
       "/target/total_units", "target.total_units (5) must equal composition total (4)"},
      {R"({"mode":"random_copolymer","composition":{"A":0},"total_units":0})", "E_INVALID_TARGET", "/target/composition",
       "random_copolymer requires a non-empty composition"},
      {R"({"mode":"star_polymer"})", "E_UNSUPPORTED_TARGET", "/target/mode",
       "target mode 'star_polymer' unsupported; supported: linear_homopolymer, linear_sequence_polymer, block_copolymer, "
       "random_copolymer, star_polymer, branched_polymer, polymer_graph"},
  };
  for (const auto& [json, code, path, message] : cases) {
    // The seed value does not matter here; every case must fail on its target alone.
    auto r = expand_sequence(target(json), 1);
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error().code, code) << json;
    EXPECT_EQ(r.error().path, path) << json;
    EXPECT_EQ(r.error().message, message) << json;
  }
}

// A plan of bare nodes and edges for the metrics pass.
CompiledBuildPlan graph(const std::vector<std::string>& ids, const std::vector<std::pair<int, int>>& edges,
                        const std::string& root) {
  // Nodes start with branch_depth 9 and branch_path "stale", so each expected result proves
  // finalize_plan_metrics recomputes both rather than keeping them.
  CompiledBuildPlan p;
  for (const std::string& id : ids) p.nodes.push_back(CompiledBuildNode{.node_id = id, .branch_depth = 9, .branch_path = "stale"});
  for (const auto& [a, b] : edges) {
    // Only parent and child indices are set; every other edge field keeps its default.
    CompiledBuildEdge e;
    e.parent_node_index = static_cast<std::uint64_t>(a);
    e.child_node_index = static_cast<std::uint64_t>(b);
    p.edges.push_back(e);
  }
  p.expanded_root_node_id = root;
  return p;
}

// Renders each node as path@depth in node order, then arm count, max depth and the cycle flag as 1
// or 0. One string then checks all of them.
std::string places(const CompiledBuildPlan& p) {
  std::string s;
  for (const CompiledBuildNode& n : p.nodes) s += n.branch_path + "@" + std::to_string(n.branch_depth) + " ";
  return s + "arms=" + std::to_string(p.arm_count) + " depth=" + std::to_string(p.max_branch_depth) +
         " cycle=" + (p.graph_has_cycle ? "1" : "0");
}

// Paths join node ids from the root with '>'. Edges are walked in both directions: in the ring the
// edge c→r still puts c at depth 1. Arms equal the edges touching the root in every case: chain 1,
// star 3, ring 2, and two parallel edges 2. A ring or parallel pair sets the cycle flag.
TEST(PlanMetrics, TreePlacesAndFigures) {
  const std::vector<std::tuple<const char*, CompiledBuildPlan, std::string>> cases = {
      {"single node", graph({"r"}, {}, "r"), "r@0 arms=0 depth=0 cycle=0"},
      {"chain", graph({"a", "b", "c"}, {{0, 1}, {1, 2}}, "a"), "a@0 a>b@1 a>b>c@2 arms=1 depth=2 cycle=0"},
      {"star of three arms",
       graph({"r", "a1", "a2", "b1", "b2", "c1", "c2"}, {{0, 1}, {1, 2}, {0, 3}, {3, 4}, {0, 5}, {5, 6}}, "r"),
       "r@0 r>a1@1 r>a1>a2@2 r>b1@1 r>b1>b2@2 r>c1@1 r>c1>c2@2 arms=3 depth=2 cycle=0"},
      // The node opposite the root is reached through the neighbour listed first.
      {"ring of four", graph({"r", "a", "b", "c"}, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, "r"),
       "r@0 r>a@1 r>a>b@2 r>c@1 arms=2 depth=2 cycle=1"},
      {"parallel edges", graph({"r", "n"}, {{0, 1}, {1, 0}}, "r"), "r@0 r>n@1 arms=2 depth=1 cycle=1"},
      {"root after its descendants", graph({"x", "y", "root"}, {{0, 1}, {2, 0}}, "root"),
       "root>x@1 root>x>y@2 root@0 arms=1 depth=2 cycle=0"},
      {"first of two nodes with the root id", graph({"q", "r", "r"}, {{1, 0}, {0, 2}}, "r"),
       "r>q@1 r@0 r>q>r@2 arms=1 depth=2 cycle=0"},
  };
  for (const auto& [name, plan, expected] : cases) {
    auto r = finalize_plan_metrics(plan);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_EQ(places(*r), expected) << name;
  }
  // A root id missing from the nodes is a runtime error with no path. An empty plan fails too.
  auto missing = finalize_plan_metrics(graph({"a", "b"}, {{0, 1}}, "root"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), error_detail("E_RUNTIME_BUILD", std::nullopt, "compiled root 'root' not present in expanded node set"));
  EXPECT_FALSE(finalize_plan_metrics(graph({}, {}, "")).ok());
  // c and d cannot be reached from a, so the graph is refused as unconnected under
  // /target/graph_edges.
  auto split = finalize_plan_metrics(graph({"a", "b", "c", "d"}, {{0, 1}, {2, 3}}, "a"));
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error(), error_detail("E_INVALID_TARGET", std::string("/target/graph_edges"), "compiled build graph must be connected"));
}

// A given residue name is upper-cased and cut to three characters. é counts as one character and
// stays lower-case. An empty or absent name gives X, which here is also the token. The template
// name falls back to the token because unit X has no template_resname.
TEST(CompiledNodes, ResidueNames) {
  const SourceBundle b = plan_test::bundle();
  const std::vector<std::tuple<std::optional<std::string>, std::string>> names = {
      {"ace", "ACE"}, {"ab", "AB"}, {"abcdef", "ABC"}, {"\u00e9xyz", "\u00e9XY"}, {"", "X"}, {std::nullopt, "X"}};
  for (const auto& [given, applied] : names) {
    auto n = compiled_node("n", "r", "X", "unit", "X", std::nullopt, std::nullopt, b.unit_library, 0, "n", given);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->applied_resname, applied);
    EXPECT_EQ(n->template_resname, "X");  // no template name: the token
  }
  // M2 exists only in motif_library, so as a unit token it is refused.
  auto missing = compiled_node("n", "r", "M2", "unit", "M2", std::nullopt, std::nullopt, b.unit_library, 0, "n", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "sequence token 'M2' not present in source unit_library");
}

// Scope is trimmed but case-sensitive: " unit\t" passes, "Unit" fails. The keyword "name" ignores
// case and must be followed by a space, not a tab. The atom is trimmed at both ends, keeping inner
// blanks ("C1 x"). Error text quotes the selector untrimmed.
TEST(JunctionSelectors, OnlyUnitScopeAndNameSelectorsRun) {
  const std::vector<std::tuple<JunctionSelector, std::string>> good = {
      {{"unit", "name C1"}, "C1"}, {{" unit\t", "NAME  C2"}, "C2"}, {{"unit", " Name c3 "}, "c3"},
      {{"unit", "name   C1 x "}, "C1 x"}};
  for (const auto& [sel, atom] : good) {
    auto r = selector_atom_name(sel);
    ASSERT_TRUE(r.ok()) << sel.selector;
    EXPECT_EQ(*r, atom);
  }
  const std::vector<std::tuple<JunctionSelector, std::string>> bad = {
      {{"head", "name C1"}, "invalid config: unsupported junction selector scope 'head'; only 'unit' is executable"},
      {{"Unit", "name C1"}, "invalid config: unsupported junction selector scope 'Unit'; only 'unit' is executable"},
      {{"unit", " name "}, "invalid config: unsupported junction selector ' name '; only 'name <atom>' is executable"},
      {{"unit", "name\tC1"}, "invalid config: unsupported junction selector 'name\tC1'; only 'name <atom>' is executable"},
      {{"unit", "name1 C1"}, "invalid config: unsupported junction selector 'name1 C1'; only 'name <atom>' is executable"},
      {{"unit", "atom C1"}, "invalid config: unsupported junction selector 'atom C1'; only 'name <atom>' is executable"},
  };
  for (const auto& [sel, text] : bad) {
    auto r = selector_atom_name(sel);
    ASSERT_FALSE(r.ok()) << sel.selector;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(CapBindings, PortChoiceAndPermission) {
  std::string text = plan_test::kBundle;
  // Inserts units before C, replacing the six characters of "C": {. AHT has head and tail, AT only
  // tail, AB neither, and N has no junctions.
  text.replace(text.find(R"("C": {)"), 6, R"("AHT": {"junctions": {"a": "x", "head": "x", "tail": "x"}}, "AT": {"junctions": {"a": "x", "tail": "x"}},
    "AB": {"junctions": {"a": "x", "b": "x"}}, "N": {}, "C": {)");
  const SourceBundle b = plan_test::bundle(text);
  // For a unit, head is preferred, then tail, then an explicit junction; the junction beats the
  // port, so AB with junction b gives b. For a motif the port decides and the junction (zz) is
  // ignored.
  const std::vector<std::tuple<CapBinding, std::string>> ports = {
      {{"AHT", std::nullopt, std::nullopt}, "head"}, {{"AT", std::nullopt, std::nullopt}, "tail"},
      {{"T", std::nullopt, std::nullopt}, "head"},   {{"AB", std::string("tail"), std::string("b")}, "b"},
      {{"M2", std::string("tail"), std::string("zz")}, "tail"}, {{"X", std::nullopt, std::nullopt}, "head"}};
  for (const auto& [binding, port] : ports) {
    auto r = resolve_cap_binding(b, binding, "p.q");
    ASSERT_TRUE(r.ok()) << binding.token << ": " << r.error().message;
    EXPECT_EQ(*r, port) << binding.token;
  }
  // A unit with neither head nor tail needs cap.junction, and a motif always needs cap.port, even
  // when it has one. Every error path is the dotted "p.q" as a pointer.
  const std::vector<std::tuple<CapBinding, const char*, std::string>> refused = {
      {{"AB", std::nullopt, std::nullopt}, "E_SOURCE_SCHEMA", "cap token 'AB' is ambiguous; provide cap.junction"},
      {{"N", std::nullopt, std::nullopt}, "E_SOURCE_SCHEMA", "cap token 'N' is ambiguous; provide cap.junction"},
      {{"AB", std::nullopt, std::string("c")}, "E_SOURCE_SCHEMA", "cap token 'AB' does not expose requested junction 'c'"},
      {{"M2", std::nullopt, std::nullopt}, "E_SOURCE_SCHEMA", "cap motif 'M2' is ambiguous; provide cap.port"},
      {{"M2", std::string("x"), std::nullopt}, "E_SOURCE_SCHEMA", "cap motif 'M2' does not expose requested port 'x'"},
      {{"Q", std::nullopt, std::nullopt}, "E_UNKNOWN_TOKEN", "cap token 'Q' missing from source token libraries"}};
  for (const auto& [binding, code, message] : refused) {
    auto r = resolve_cap_binding(b, binding, "p.q");
    ASSERT_FALSE(r.ok()) << binding.token;
    EXPECT_EQ(r.error(), error_detail(code, std::string("/p/q"), message));
  }
  const CapBinding t{"T", std::nullopt, std::nullopt};
  const CapBinding t_head{"T", std::nullopt, std::string("head")};
  // An empty allowed list permits any binding. Matching compares the token case-sensitively and
  // the junction too, so T alone is not covered by T with junction head.
  EXPECT_TRUE(cap_binding_allowed(t, {}));
  EXPECT_TRUE(cap_binding_allowed(t_head, {t, t_head}));
  EXPECT_FALSE(cap_binding_allowed(t, {t_head}));
  EXPECT_FALSE(cap_binding_allowed(CapBinding{"t", std::nullopt, std::nullopt}, {t}));
  // preferred_cap_binding takes the preferred and fallback junction names in that order, and fails
  // at the given path when the unit has neither.
  auto neither = preferred_cap_binding(b.unit_library, "AB", "tail", "head", "target.termini.head");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message, "cap token 'AB' must expose 'tail' or 'head' junction binding");
  EXPECT_EQ(neither.error().path, "/target/termini/head");
}

// Caps are appended after the root (index 0) and the child (index 1): root head cap, root tail
// cap, then the chain end's tail cap. Each gets an edge id of the form
// parent:port->child:port#index. Termini caps do not appear in applied_caps.
TEST(TerminiCaps, FreeEndsGetHeadThenTailCaps) {
  // Root B with one child chain on its side port: the root has neither head
  // nor tail used, the chain's last token only its head.
  const BuildRequest req = plan_test::request(
      R"({"mode":"branched_polymer","termini":{"head":" X","tail":"T"},"branch_tree":{"token":"B","children":[)"
      R"({"parent_junction":"side","child_junction":"head","sequence":["A"],"repeat_count":1}]}})");
  auto r = compile_build_plan(req, plan_test::bundle(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<std::string> caps;
  // Starts at index 2 to skip the root and the single chain node.
  for (std::size_t i = 2; i < (*r)->nodes.size(); ++i) caps.push_back((*r)->nodes[i].node_id);
  EXPECT_EQ(caps, (std::vector<std::string>{"root.head_cap", "root.tail_cap", "target.branch_tree.children[0].1.tail_cap"}));
  const auto& e = (*r)->edges;
  // One branch edge from the root's side port plus three cap edges. The leading blank in " X" does
  // not stop X from resolving.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].edge_id, "root:head->root.head_cap:tail#2");
  EXPECT_EQ(e[1].child_port, "tail");  // X binds a head cap through its tail
  EXPECT_EQ(e[2].edge_id, "root:tail->root.tail_cap:head#3");
  EXPECT_EQ(e[2].child_port, "head");
  EXPECT_EQ(e[3].parent_node_id, "target.branch_tree.children[0].1");
  EXPECT_TRUE((*r)->applied_caps.empty());
  // Default policies leave a star untouched.
  const BuildRequest star = plan_test::request(
      R"({"mode":"star_polymer","termini":{"head":"SOURCE_DEFAULT","tail":" "},"core_token":"C","core_junctions":["j1"],)"
      R"("arm_sequence":["A"],"arm_repeat_count":1})");
  auto s = compile_build_plan(star, plan_test::bundle(), 1);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ((*s)->nodes.size(), 2u);
}

// An explicit seed, even 0, is used as given under the "explicit" policy. random_walk and ensemble
// without a seed are refused at /realization/seed.
TEST(BuildSeed, ExplicitRequiredOrDigestOfTheRequest) {
  const std::string t = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3,"termini":{}})";
  EXPECT_EQ(*resolve_seed(plan_test::request(t, "", R"({"conformation_mode":"random_walk","seed":0})")),
            (ResolvedSeed{0, "explicit"}));
  for (const char* mode : {"random_walk", "ensemble"}) {
    auto r = resolve_seed(plan_test::request(t, "", std::string(R"({"conformation_mode":")") + mode + "\"}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error_detail("E_MISSING_SEED", std::string("/realization/seed"),
                                      std::string(mode) + " realization requires explicit seed"));
  }
  // " Random_walk", with its blank and capital, is not taken as random_walk, so no seed is
  // demanded. The seed is instead derived from the request's compact text and reported as
  // deterministic_default.
  const BuildRequest a = plan_test::request(t, "", R"({"conformation_mode":" Random_walk"})");
  auto seed = resolve_seed(a);
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(seed->policy, "deterministic_default");
  EXPECT_EQ(resolve_seed(a)->seed, seed->seed);
  // Changing only request_id changes the derived seed, showing the whole request text feeds the
  // digest.
  BuildRequest b = a;
  b.request_id = "r2";
  EXPECT_NE(resolve_seed(b)->seed, seed->seed);
  // Checked against a Python SHA-256 of the same compact text. The test is skipped when python3 is
  // missing.
  const auto expected = contract_test::python_sha256_seed(to_compact_text(a));
  if (!expected) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(std::to_string(seed->seed), *expected);
}

}  // namespace
