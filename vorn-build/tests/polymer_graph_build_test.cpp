// Training templates, parameter sources, centroid layout and the polymer
// graph build, on the PMMA training oligomer of tests/data/polymer.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-build/src/polymer/layout.hpp"
#include "vorn-build/src/polymer/templates.hpp"
#include "vorn-build/tests/polymer_fixtures.hpp"

namespace {

using namespace vorn_build::polymer;
namespace fs = std::filesystem;
using Vec3 = std::array<float, 3>;

using namespace polymer_test;
const std::string& kData = kPolymerData;

// Returns an empty per-test folder under the gtest temp dir. The process id in the path keeps
// parallel test processes apart. The remove_all call first wipes whatever an earlier run of the
// same test left, so existence checks such as the one at the end of Errors see only this run's
// files.
fs::path scratch(const std::string& name) {
  const fs::path p = fs::path(testing::TempDir()) / ("vorn_polymer_" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Creates or truncates p and writes text into it. The temporary stream is flushed and closed at
// the end of the statement, so the file is complete before the next call reads it.
void touch(const fs::path& p, const std::string& text = "") { std::ofstream(p) << text; }

// Builds g from the training PDB with nmer 5 and node 0 as root. The two nullopt arguments leave
// the optional overrides unset; the peer-files test passes the training topology in the second of
// them.
vorn_pack::PResult<PolymerBuiltArtifact> build(const Graph& g, const std::string& mode, uint64_t seed,
                                               const std::string& out, const std::string& tacticity = "training") {
  return build_polymer_graph(kTraining, std::nullopt, std::nullopt, 5, g.nodes, g.edges, 0, mode, tacticity, seed,
                             out);
}

// The training oligomer splits into five templates whose atom counts sum to 50. Each residue has
// atoms − 1 bonds, so bond inference found exactly a spanning tree, with no extra cross bonds.
TEST(TrainingTemplates, CutsResiduesAndInfersBonds) {
  auto t = load_training_templates(kTraining);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_EQ(t.value().size(), 5u);
  const std::vector<std::string> names = {"HDA", "RPT", "RPT", "RPT", "TLA"};
  const std::vector<size_t> sizes = {4, 15, 15, 15, 1};
  for (size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(t.value()[r].resname, names[r]);
    EXPECT_EQ(t.value()[r].atoms.size(), sizes[r]);
    EXPECT_EQ(t.value()[r].bonds.size(), sizes[r] - 1);  // each residue is a tree
    EXPECT_EQ(t.value()[r].atoms[0].chain, U'A');        // blank chain taken as A
  }

  // Residues cut by (chain, residue number), named after their last atom;
  // no bond file: inference stops at 2.2 A and below 0.35 A.
  const fs::path dir = scratch("cut");
  // Residue 1 of chain A puts C1 and C2 0.30 Å apart and C3 1.5 and 1.2 Å from them. H1–H2 sit
  // 1.06 Å apart and X1–X2 2.04 Å apart, each just inside its element-specific limit.
  touch(dir / "t.pdb",
        "ATOM      1  C1  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
        "ATOM      2  C2  ALA A   1       0.300   0.000   0.000  1.00  0.00           C\n"
        "ATOM      3  C3      A   1       1.500   0.000   0.000  1.00  0.00           C\n"
        "ATOM      4  H1  GLY A   2       5.000   0.000   0.000  1.00  0.00           H\n"
        "ATOM      5  H2  GLY A   2       6.060   0.000   0.000  1.00  0.00           H\n"
        "ATOM      6  X1  GLY B   2       9.000   0.000   0.000  1.00  0.00           X\n"
        "ATOM      7  X2  GLY B   2      11.040   0.000   0.000  1.00  0.00           X\n"
        "END\n");
  auto cut = load_training_templates((dir / "t.pdb").string());
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  // This gives three templates, not two: the X atoms are on chain B, so their residue number 2
  // does not merge them with chain A's residue 2.
  ASSERT_EQ(cut.value().size(), 3u);
  // The third atom's residue name is blank, so the template is named MOL while each atom record
  // keeps its own resname.
  EXPECT_EQ(cut.value()[0].resname, "MOL");
  EXPECT_EQ(cut.value()[0].atoms[0].resname, "ALA");
  // C1–C2 at 0.30 Å is below 0.35 Å and gets no bond; C1–C3 (1.5 Å) and C2–C3 (1.2 Å) do, listed
  // as sorted index pairs.
  EXPECT_EQ(cut.value()[0].bonds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {1, 2}}));
  EXPECT_EQ(cut.value()[1].bonds.size(), 1u);  // H-H up to 1.07 A
  EXPECT_EQ(cut.value()[2].bonds.size(), 1u);  // unknown elements up to 2.05 A
  // The centroid x is the mean of the two hydrogens: (5.000 + 6.060) / 2 = 5.53.
  EXPECT_FLOAT_EQ(cut.value()[1].centroid[0], 5.53f);

  touch(dir / "two.pdb",
        "ATOM      1  C1  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
        "ATOM      2  C1  ALA A   2       3.000   0.000   0.000  1.00  0.00           C\n");
  // Two residues are rejected as a config error, while a missing file (the next check) is reported
  // with the Io kind instead.
  EXPECT_EQ(load_training_templates((dir / "two.pdb").string()).error().to_string(),
            "invalid config: training oligomer must contain at least 3 residues");
  EXPECT_EQ(load_training_templates((dir / "absent.pdb").string()).error().kind(), vorn_pack::PackErrorKind::Io);
}

TEST(TrainingTemplates, ResolvesParameterSources) {
  const fs::path dir = scratch("resolve");
  touch(dir / "model.PDB");
  // A structure path is recognised by its extension regardless of case. A charge manifest given as
  // an argument is kept verbatim, not resolved against the structure's folder.
  auto pdb = resolve_polymer_param_source((dir / "model.PDB").string(), std::string("q.json"), std::nullopt);
  ASSERT_TRUE(pdb.ok());
  EXPECT_EQ(pdb.value().source_structure_path, (dir / "model.PDB").string());
  EXPECT_EQ(pdb.value().source_charge_manifest_path, "q.json");

  // A bundle may carry unknown fields such as extra. The training_structure and charge_manifest
  // paths are joined to the bundle's folder; topology_ref is not.
  touch(dir / "Bundle.JSON",
        R"({"version": "vorn-pack.polymer-param.v1", "training_structure": "t.pdb", "topology_ref": "top.prmtop",)"
        R"( "charge_manifest": "q.json", "extra": [1]})");
  auto bundle = resolve_polymer_param_source((dir / "Bundle.JSON").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_EQ(bundle.value().source_structure_path, (dir / "t.pdb").string());
  EXPECT_EQ(bundle.value().source_topology_path, "top.prmtop");  // used as written
  EXPECT_EQ(bundle.value().source_charge_manifest_path, (dir / "q.json").string());
  // Explicit arguments win over the bundle: the second is the charge manifest, the third the
  // topology.
  auto overridden = resolve_polymer_param_source((dir / "Bundle.JSON").string(), std::string("c"), std::string("t"));
  EXPECT_EQ(overridden.value().source_topology_path, "t");
  EXPECT_EQ(overridden.value().source_charge_manifest_path, "c");

  // Folder names in their order of preference; a folder entry is resolved inside.
  const fs::path f = dir / "folder";
  // A directory named polymer_param.json is the preferred entry. Because it cannot be read as a
  // bundle, the whole folder fails rather than falling back to the next name. Once it is removed,
  // training_oligomer.cif is chosen ahead of source.pdb.
  fs::create_directories(f / "polymer_param.json");
  touch(f / "source.pdb");
  touch(f / "training_oligomer.cif");
  EXPECT_EQ(resolve_polymer_param_source(f.string(), std::nullopt, std::nullopt).error().to_string(),
            "invalid config: could not resolve polymer param artifact from directory '" + (f / "polymer_param.json").string() + "'");
  fs::remove(f / "polymer_param.json");
  EXPECT_EQ(resolve_polymer_param_source(f.string(), std::nullopt, std::nullopt).value().source_structure_path,
            (f / "training_oligomer.cif").string());

  // Each bad input is paired with its exact message: a foreign version string, a bundle without
  // training_structure, a one-element array bundle, and an extension that is neither JSON nor a
  // structure format.
  struct Bad { std::string file, text, message; };
  for (const Bad& b : std::vector<Bad>{
           {"v.json", R"({"version": "v9", "training_structure": "t.pdb"})", "invalid config: unsupported polymer param bundle version 'v9'"},
           {"m.json", R"({"version": "polymer-param-source.bundle.v1"})", "parse error: missing field `training_structure` at line 1 column 45"},
           {"a.json", R"(["polymer-param-source.bundle.v1"])", "parse error: invalid length 1, expected struct PolymerParamBundle with 4 elements at line 1 column 34"},
           {"x.txt", "", "invalid config: polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training structure"},
       }) {
    touch(dir / b.file, b.text);
    auto r = resolve_polymer_param_source((dir / b.file).string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << b.file;
    EXPECT_EQ(r.error().to_string(), b.message);
  }
  EXPECT_EQ(resolve_polymer_param_source("/no/such/thing", std::nullopt, std::nullopt).error().to_string(),
            "invalid config: polymer param artifact does not exist: /no/such/thing");
  // The array form is positional, so version plus training_structure is enough for it to parse.
  touch(dir / "array.json", R"(["polymer-param-source.bundle.v1", "t.pdb"])");
  EXPECT_TRUE(resolve_polymer_param_source((dir / "array.json").string(), std::nullopt, std::nullopt).ok());

  // The staged solute keeps the output's folder and stem and appends _built_solute.pdb. A stem
  // that is not valid UTF-8, like the lone 0xff byte here, is replaced by system.
  EXPECT_EQ(stage_polymer_output_path("out/poly.pdb"), "out/poly_built_solute.pdb");
  EXPECT_EQ(stage_polymer_output_path("poly"), "poly_built_solute.pdb");
  EXPECT_EQ(stage_polymer_output_path("out/\xff.pdb"), "out/system_built_solute.pdb");
}

TEST(CentroidLayout, ChainsBranchesAndErrors) {
  // A single node sits at the origin.
  auto one = layout_graph_centroids(1, {}, 0, "extended", 3.0f, {0, 0, 1}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value(), (std::vector<Vec3>{{0, 0, 0}}));
  // A linear chain grows along the axis, s apart, and relaxation keeps it.
  std::vector<GraphEdgeSpec> chain;
  // Six nodes joined 0–1 through 4–5 by the default C2→C1 attach atoms.
  for (uint64_t k = 0; k < 5; ++k) chain.push_back(edge(k, k + 1));
  auto line = layout_graph_centroids(6, chain, 0, "extended", 3.0f, {0, 0, 1}, 1);
  ASSERT_TRUE(line.ok());
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_NEAR(line.value()[k][0], 0.0f, 1e-5f);
    // Node k lies at z = 3k, so node 5 is 15 Å from the root, the same 15 the zero-axis case below
    // finds on x.
    EXPECT_NEAR(line.value()[k][2], 3.0f * static_cast<float>(k), 1e-4f);
  }
  // A zero axis grows along x.
  EXPECT_NEAR(layout_graph_centroids(6, chain, 0, "extended", 3.0f, {0, 0, 0}, 1).value()[5][0], 15.0f, 1e-4f);
  // Random walks are deterministic for a seed and differ between seeds.
  const auto w1 = layout_graph_centroids(6, chain, 0, "random_walk", 3.0f, {0, 0, 1}, 7).value();
  // Two calls with seed 7 must match exactly and seed 8 must differ, so the walk depends only on
  // its seed.
  EXPECT_EQ(w1, layout_graph_centroids(6, chain, 0, "random_walk", 3.0f, {0, 0, 1}, 7).value());
  EXPECT_NE(w1, layout_graph_centroids(6, chain, 0, "random_walk", 3.0f, {0, 0, 1}, 8).value());
  // Two children of the root spread apart.
  auto fork = layout_graph_centroids(3, {edge(0, 1), edge(0, 2)}, 0, "extended", 3.0f, {0, 0, 1}, 1);
  ASSERT_TRUE(fork.ok());
  // The two children must sit more than 2 Å apart in the xy plane, across the growth axis, rather
  // than on one spot.
  EXPECT_GT(std::hypot(fork.value()[1][0] - fork.value()[2][0], fork.value()[1][1] - fork.value()[2][1]), 2.0f);

  struct Bad { uint64_t n; std::vector<GraphEdgeSpec> edges; uint64_t root; std::string message; };
  // With zero nodes, root 0 is rejected. The self-edge 3→3 is reported as an invalid node
  // reference even though 3 < 4. Two separate pieces fail the connectivity check.
  for (const Bad& b : std::vector<Bad>{{0, {}, 0, "polymer graph root references invalid node"},
                                       {4, {edge(3, 3)}, 0, "polymer graph edge references invalid node"},
                                       {4, {edge(0, 1), edge(2, 3)}, 0, "polymer graph must be connected"}}) {
    EXPECT_EQ(layout_graph_centroids(b.n, b.edges, b.root, "extended", 3.0f, {1, 0, 0}, 0).error().to_string(),
              "invalid config: " + b.message);
  }
  // A sample window whose upper bound is infinite makes the layout fail.
  GraphEdgeSpec window = edge(0, 1);
  window.torsion_mode = "sample_window";
  window.torsion_window_deg = std::array<float, 2>{0.0f, INFINITY};
  EXPECT_FALSE(layout_graph_centroids(2, {window}, 0, "extended", 3.0f, {1, 0, 0}, 0).ok());
}

TEST(PolymerGraphBuild, LinearAndBranchedPolymersPassQc) {
  const fs::path dir = scratch("build");
  struct Case { std::string name; Graph graph; size_t atoms, bonds; std::vector<std::string> modes; };
  const std::vector<std::string> both = {"extended", "random_walk"};
  // Expected atom counts are head 4 + 15 per repeat + tail 1, e.g. 4 + 6·15 + 1 = 95. The star's
  // head loses two hydrogens, giving 2 + 6·15 + 3 = 95. Each polymer is a tree, so bonds are atoms
  // − 1. The star runs only as a random walk, since its extended build fails below.
  for (const Case& c : {Case{"linear8", linear(6), 95, 94, both}, Case{"linear3", linear(1), 20, 19, both},
                        Case{"linear40", linear(38), 575, 574, both},
                        Case{"branched", branched(), 95, 94, {"random_walk"}}}) {
    for (const std::string& mode : c.modes) {
      SCOPED_TRACE(c.name + " " + mode);
      auto r = build(c.graph, mode, 3, (dir / (c.name + mode + ".pdb")).string());
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      const PolymerBuiltArtifact& a = r.value();
      EXPECT_EQ(a.structure.atoms.size(), c.atoms);
      EXPECT_EQ(a.structure.bonds.size(), c.bonds);
      // On failure this prints the QC report and, when present, the solver report.
      EXPECT_TRUE(ensure_build_qc_passes(a.qc).ok()) << vorn_json::to_text(a.qc) << (a.solver ? vorn_json::to_text(*a.solver) : "");
      // Only random-walk builds carry a solver report.
      EXPECT_EQ(a.solver.has_value(), mode == "random_walk");
      // One TER record per residue.
      EXPECT_EQ(a.structure.ter_after.size(), c.graph.nodes.size());
      // Each graph edge becomes exactly one inter-residue bond.
      EXPECT_EQ(a.qc.inter_residue_bond_count, c.graph.edges.size());
      EXPECT_TRUE(fs::exists(a.solute_path));
      EXPECT_EQ(a.solute_path, (dir / (c.name + mode + "_built_solute.pdb")).string());
      EXPECT_EQ(a.total_residues, c.graph.nodes.size());
      EXPECT_EQ(a.role_template_resnames.at("tail"), "TLA");
      // Every junction bond is at its expected length after snapping.
      if (mode == "extended")
        for (const auto& e : a.qc_context.bond_expectations) {
          const auto& p = a.structure.atoms[e.parent_atom_index].position;
          const auto& q = a.structure.atoms[e.child_atom_index].position;
          EXPECT_NEAR(std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]), e.expected_distance_angstrom, 1e-3f);
        }
      // Equal inputs and seed give the same polymer.
      auto again = build(c.graph, mode, 3, (dir / "again.pdb").string());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value().structure.atoms, a.structure.atoms);
      EXPECT_EQ(again.value().qc, a.qc);
    }
  }
  // The star's third arm meets the head's last hydrogen in the extended
  // layout: an extended build that fails its check is an error, a random
  // walk returns its report.
  auto star = build(branched(), "extended", 3, (dir / "star.pdb").string());
  ASSERT_FALSE(star.ok());
  // Calling rfind with position 0 only checks that the message begins with this prefix, leaving
  // the atom numbers and distance open.
  EXPECT_EQ(star.error().to_string().rfind("invalid config: build QC failed: severe nonbonded clash between atoms", 0), 0u);

  // Different seeds give different random walks; tacticity turns residues.
  auto s1 = build(linear(6), "random_walk", 1, (dir / "s1.pdb").string()).value();
  auto s2 = build(linear(6), "random_walk", 2, (dir / "s2.pdb").string()).value();
  EXPECT_NE(s1.structure.atoms, s2.structure.atoms);
  // linear(2) gives HDA, RPT, RPT, TLA. Atoms 0–3 are the head and atoms 4–18 the first repeat,
  // which the two checks below sample.
  auto iso = build(linear(2), "extended", 1, (dir / "iso.pdb").string(), "isotactic").value();
  auto syn = build(linear(2), "extended", 1, (dir / "syn.pdb").string(), "syndiotactic").value();
  EXPECT_EQ(iso.structure.atoms[0].position, syn.structure.atoms[0].position);   // node 0 is even
  EXPECT_NE(iso.structure.atoms[5].position, syn.structure.atoms[5].position);   // node 1 is turned
  // Atactic choices follow the seed: the same seed 5 gives the same atoms in a second build.
  auto ata1 = build(linear(2), "extended", 5, (dir / "a1.pdb").string(), "atactic");
  ASSERT_TRUE(ata1.ok()) << ata1.error().to_string();
  EXPECT_EQ(ata1.value().structure.atoms, build(linear(2), "extended", 5, (dir / "a2.pdb").string(), "atactic").value().structure.atoms);
}

TEST(PolymerGraphBuild, Descendants) {
  // 0 -> 1 -> 2, 0 -> 3
  const std::vector<std::optional<uint64_t>> parents = {std::nullopt, 0, 1, 0};
  EXPECT_TRUE(is_descendant(parents, 2, 2));
  EXPECT_TRUE(is_descendant(parents, 2, 0));
  EXPECT_TRUE(is_descendant(parents, 2, 1));
  EXPECT_FALSE(is_descendant(parents, 3, 1));
  EXPECT_FALSE(is_descendant(parents, 0, 3));
}

TEST(PolymerGraphBuild, SingleResidue) {
  const fs::path dir = scratch("single");
  Graph g;
  // A one-node graph with template RPT but resname XYZ. All 15 atoms take the node's resname, the
  // head, repeat and tail roles all map to XYZ, and ter_after holds 14, the 0-based index of the
  // last atom.
  g.nodes.push_back({"A", "RPT", "XYZ"});
  auto r = build(g, "extended", 3, (dir / "one.pdb").string());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& a = r.value();
  EXPECT_EQ(a.structure.atoms.size(), 15u);
  EXPECT_EQ(a.structure.ter_after, std::vector<uint64_t>{14});
  EXPECT_TRUE(a.qc.terminal_connectivity_consistent);
  EXPECT_EQ(a.uniform_sequence_token, "A");
  EXPECT_EQ(a.role_applied_resnames, (std::map<std::string, std::string>{{"head", "XYZ"}, {"repeat", "XYZ"}, {"tail", "XYZ"}}));
  for (const auto& atom : a.structure.atoms) {
    EXPECT_EQ(atom.resname, "XYZ");
    EXPECT_EQ(atom.resid, 1);
    // Charges are zero in this build.
    EXPECT_EQ(atom.charge, 0.0f);
  }
}

TEST(PolymerGraphBuild, Errors) {
  const fs::path dir = scratch("errors");
  const std::string out = (dir / "p.pdb").string();
  Graph g = linear(2);
  // Applies change to a copy, so each case starts from the unmodified linear(2) graph.
  const auto with = [&](auto change) {
    Graph h = g;
    change(h);
    return h;
  };
  struct Case { std::string name; vorn_pack::PResult<PolymerBuiltArtifact> result; std::string message; };
  // Every build runs while the vector is constructed, all aimed at the same output path; the loop
  // afterwards only inspects results. Popping the last edge detaches the tail node. A leaving atom
  // written " C2" still names the parent attach atom C2 once trimmed.
  const std::vector<Case> cases = {
      {"nmer", build_polymer_graph(kTraining, {}, {}, 2, g.nodes, g.edges, 0, "extended", "training", 0, out),
       "polymer param_source.nmer must be >= 3"},
      {"more residues than the training has", build_polymer_graph(kTraining, {}, {}, 6, g.nodes, g.edges, 0, "extended", "training", 0, out),
       "training structure has 5 residues but param_source.nmer=6"},
      {"no nodes", build_polymer_graph(kTraining, {}, {}, 5, {}, {}, 0, "extended", "training", 0, out),
       "polymer graph must contain at least one residue"},
      {"mode case", build(g, "Extended", 0, out), "unsupported polymer conformation mode 'Extended'"},
      {"tacticity", build(g, "extended", 0, out, "inherit"), "unsupported polymer tacticity mode 'inherit'"},
      {"edge node", build(with([](Graph& h) { h.edges[0].to = 9; }), "extended", 0, out),
       "polymer graph edge references invalid node"},
      {"connected", build(with([](Graph& h) { h.edges.pop_back(); }), "extended", 0, out), "polymer graph must be connected"},
      {"root", build_polymer_graph(kTraining, {}, {}, 5, g.nodes, g.edges, 7, "extended", "training", 0, out),
       "polymer graph root references invalid node"},
      {"attach missing", build(with([](Graph& h) { h.edges[1].child_attach_atom = "Q9"; }), "extended", 0, out),
       "attach atom 'Q9' missing from template 'RPT'"},
      {"attach removed", build(with([](Graph& h) { h.edges[1].parent_leaving_atoms = {" C2"}; }), "extended", 0, out),
       "parent attach atom 'C2' was removed from template 'RPT'"},
      {"source", build_polymer_graph(kData + "nothing.json", {}, {}, 5, g.nodes, g.edges, 0, "extended", "training", 0, out),
       "polymer param artifact does not exist: " + kData + "nothing.json"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().to_string(), "invalid config: " + c.message) << c.name;
  }
  // None of the failed builds may leave a staged solute file behind.
  EXPECT_FALSE(fs::exists(dir / "p_built_solute.pdb"));
}

}  // namespace
