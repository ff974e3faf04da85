// What a build derives for its graph: atom records and bonded terms from the
// bond list, and the plan's shape, branch paths, cycle basis and alignment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn-topology-graph/src/derive.hpp"
#include "vorn-topology-graph/src/json_rules.hpp"

namespace {

using namespace vorn_topology_graph;
using Bonds = std::vector<std::array<std::uint64_t, 2>>;

// Builds one structure atom per entry of `resids`, named A1, A2 and so on in order. Every atom has
// the element `element`, residue name "RES" and charge zero.
std::vector<StructureAtom> atoms_of(std::vector<std::int32_t> resids, std::string element = "C") {
  std::vector<StructureAtom> out;
  for (std::size_t i = 0; i < resids.size(); ++i)
    out.push_back(StructureAtom{"A" + std::to_string(i + 1), element, resids[i], "RES", 0.0f, {}});
  return out;
}

// On error, records a failure with the message and returns an empty AtomTerms. The test then goes
// on, and its later checks fail instead of reading a missing value.
AtomTerms derive(const std::vector<StructureAtom>& atoms, const Bonds& bonds) {
  auto r = derive_atom_terms(atoms, bonds);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : AtomTerms{};
}

// Compact text of a list of records, as the tests compare it. Keys come out in registration order,
// not sorted: the branch point below has atom_name last.
template <class T>
std::string json(const std::vector<T>& v) {
  return vorn_json::to_text(v);
}

// The same four-atom chain is given three ways: in order, with one pair reversed, and with the
// middle bond listed twice. All three must give the same neighbours and terms. Output indices are
// one-based, so input atom 0 is atom 1.
TEST(AtomTerms, ChainOfFour) {
  for (const Bonds& bonds : {Bonds{{0, 1}, {1, 2}, {2, 3}}, Bonds{{0, 1}, {2, 1}, {2, 3}},
                             Bonds{{0, 1}, {1, 2}, {1, 2}, {2, 3}}}) {
    const AtomTerms t = derive(atoms_of({1, 1, 1, 1}), bonds);
    ASSERT_EQ(t.atoms.size(), 4u);
    // Atom 2 touches atoms 1 and 3 once each, even when bond 1-2 is listed twice.
    EXPECT_EQ(t.atoms[1].neighbors, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(t.atoms[3].neighbors, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(t.bonds.size(), bonds.size());  // kept as listed
    // A pair keeps its orientation: for {2,1} the record's a is 3, not 2.
    EXPECT_EQ(t.bonds[1].a, bonds[1][0] + 1);
    // A four-chain has two angles, 1-2-3 and 2-3-4, and one dihedral. No atom has three
    // neighbours, so there are no impropers or branch points.
    EXPECT_EQ(json(t.angles), R"([{"a":1,"b":2,"c":3},{"a":2,"b":3,"c":4}])");
    EXPECT_EQ(json(t.dihedrals), R"([{"a":1,"b":2,"c":3,"d":4}])");
    EXPECT_TRUE(t.impropers.empty() && t.branch_points.empty());
    // Every atom within three bonds, the ends of the chain included.
    EXPECT_EQ(json(t.exclusions),
              R"([{"atom_index":1,"excluded_atoms":[2,3,4]},{"atom_index":2,"excluded_atoms":[1,3,4]},)"
              R"({"atom_index":3,"excluded_atoms":[1,2,4]},{"atom_index":4,"excluded_atoms":[1,2,3]}])");
  }
}

// A centre with four neighbours gives 4·3/2 = 6 angles and 4 impropers (each choice of three
// neighbours), each with the centre as b. It also gives one branch point of degree 4.
TEST(AtomTerms, BranchRingAndNoBonds) {
  const AtomTerms star = derive(atoms_of({1, 1, 1, 1, 1}), {{0, 1}, {0, 2}, {0, 3}, {0, 4}});
  EXPECT_EQ(json(star.angles),
            R"([{"a":2,"b":1,"c":3},{"a":2,"b":1,"c":4},{"a":2,"b":1,"c":5},{"a":3,"b":1,"c":4},)"
            R"({"a":3,"b":1,"c":5},{"a":4,"b":1,"c":5}])");
  EXPECT_EQ(json(star.impropers),
            R"([{"a":2,"b":1,"c":3,"d":4},{"a":2,"b":1,"c":3,"d":5},{"a":2,"b":1,"c":4,"d":5},)"
            R"({"a":3,"b":1,"c":4,"d":5}])");
  EXPECT_EQ(json(star.branch_points), R"([{"atom_index":1,"degree":4,"resid":1,"atom_name":"A1"}])");

  // A three-ring has three angles and no dihedral, since any four-atom path would end on its first
  // atom.
  const AtomTerms ring = derive(atoms_of({1, 1, 1}), {{0, 1}, {1, 2}, {2, 0}});
  EXPECT_EQ(json(ring.angles), R"([{"a":1,"b":2,"c":3},{"a":1,"b":3,"c":2},{"a":2,"b":1,"c":3}])");
  EXPECT_TRUE(ring.dihedrals.empty() && ring.impropers.empty());
  EXPECT_EQ(ring.exclusions[0].excluded_atoms, (std::vector<std::uint64_t>{2, 3}));

  // Two unbonded atoms in different residues still get one exclusion record each, with an empty
  // list.
  const AtomTerms bare = derive(atoms_of({1, 2}), {});
  EXPECT_TRUE(bare.bonds.empty() && bare.angles.empty() && bare.dihedrals.empty() && bare.impropers.empty() &&
              bare.branch_points.empty() && bare.inter_residue_bonds.empty() && bare.residue_connections.empty());
  EXPECT_EQ(json(bare.exclusions), R"([{"atom_index":1,"excluded_atoms":[]},{"atom_index":2,"excluded_atoms":[]}])");
  EXPECT_TRUE(bare.atoms[0].neighbors.empty());
}

TEST(AtomTerms, ResiduesTypesAndBadBonds) {
  // With resids 7,7,3,3,-2, the bonds {0,2}, {1,3} and {4,0} cross residues and are kept in bond
  // order and orientation. {0,1} stays inside residue 7.
  const AtomTerms t = derive(atoms_of({7, 7, 3, 3, -2}), {{0, 2}, {1, 3}, {0, 1}, {4, 0}});
  EXPECT_EQ(json(t.inter_residue_bonds),
            R"([{"a":1,"b":3,"resid_a":7,"resid_b":3},{"a":2,"b":4,"resid_a":7,"resid_b":3},)"
            R"({"a":5,"b":1,"resid_a":-2,"resid_b":7}])");
  // Sorted as signed ids, written sign-extended.
  EXPECT_EQ(json(t.residue_connections), R"([{"a":18446744073709551614,"b":7},{"a":3,"b":7}])");

  // Elements C, Cl and empty give the type indices and amber types listed, and every atom's mass
  // is 12 here.
  std::vector<StructureAtom> atoms = atoms_of({1, 1, 1});
  atoms[1].element = "Cl";
  atoms[2].element = "";
  const AtomTerms typed = derive(atoms, {});
  EXPECT_EQ(typed.nonbonded_typing.atom_type_indices, (std::vector<std::int32_t>{67, 67, 88}));
  EXPECT_EQ(typed.nonbonded_typing.amber_atom_types, (std::vector<std::string>{"C", "Cl", ""}));
  EXPECT_EQ(typed.atoms[2].lj_class, "");
  for (const Atom& a : typed.atoms) EXPECT_EQ(a.mass, 12.0f);
  EXPECT_EQ(typed.atoms[1].index, 2u);

  // The second bond names index 2 in a two-atom structure. The message counts bonds and atoms from
  // one.
  auto bad = derive_atom_terms(atoms_of({1, 1}), {{0, 1}, {1, 2}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bond 2 names atom 3 but the structure has 2 atoms");
  // An index of 2^64-1 must also fail, rather than wrap when it is made one-based.
  EXPECT_FALSE(derive_atom_terms(atoms_of({1}), {{0, ~std::uint64_t{0}}}).ok());
}

// MDAnalysis's topology guessers derive angles, proper and improper
// dihedrals from the same bonds; compared as sets in one orientation.
TEST(AtomTerms, MDAnalysisGuessesTheSameTerms) {
  // The test is skipped, not failed, where python3 cannot import MDAnalysis.
  if (std::system("python3 -c 'import MDAnalysis' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with MDAnalysis is not available";
  // Two six-rings joined by a chain, branches, a three-ring and a four-ring.
  Bonds bonds;
  // Appends a ring of n atoms starting at `first`, closed by a bond from the last atom back to
  // `first`.
  auto ring = [&](std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) bonds.push_back({first + i, first + (i + 1) % n});
  };
  ring(0, 6);
  ring(6, 6);
  ring(12, 3);
  ring(15, 4);
  // There are 29 atoms: rings at 0-5, 6-11, 12-14 and 15-18, with 19-28 as linkers and side
  // chains. Atom 21 has four neighbours (20, 22, 23, 24) and so yields impropers.
  bonds.insert(bonds.end(), {{5, 19}, {19, 20}, {20, 6}, {20, 21}, {21, 22}, {21, 23}, {21, 24}, {24, 12},
                             {15, 3}, {0, 25}, {25, 26}, {26, 27}, {27, 28}});
  const AtomTerms t = derive(atoms_of(std::vector<std::int32_t>(29, 1)), bonds);
  namespace fs = std::filesystem;
  // A per-process directory keeps concurrent runs apart. It is removed before the exit code is
  // checked, so a failing run leaves no files behind.
  const fs::path dir = fs::temp_directory_path() / ("vorn_tgraph_mda_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream b(dir / "bonds.txt");
    for (const auto& x : bonds) b << x[0] << ' ' << x[1] << '\n';
    std::ofstream o(dir / "ours.txt");
    // Our terms are written zero-based. Impropers are written centre first (b, then a, c, d), the
    // form the script's `centred` builds.
    for (const Angle& a : t.angles) o << "A " << a.a - 1 << ' ' << a.b - 1 << ' ' << a.c - 1 << '\n';
    for (const Torsion& d : t.dihedrals) o << "D " << d.a - 1 << ' ' << d.b - 1 << ' ' << d.c - 1 << ' ' << d.d - 1 << '\n';
    for (const Torsion& d : t.impropers) o << "I " << d.b - 1 << ' ' << d.a - 1 << ' ' << d.c - 1 << ' ' << d.d - 1 << '\n';
  }
  // The script rebuilds the terms from the bonds with MDAnalysis's guessers and normalises both
  // sides. Angle ends are ordered, and dihedrals become the smaller of their two directions, with
  // a==d ring paths dropped. Impropers become the centre plus the other three sorted. Any set
  // difference fails an assert, which gives a nonzero exit.
  const std::string script =
      "import sys,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import MDAnalysis as mda\n"
      "from MDAnalysis.topology import guessers as g\n"
      "d=sys.argv[1]\n"
      "bonds=[tuple(map(int,l.split())) for l in open(d+'/bonds.txt')]\n"
      "u=mda.Universe.empty(29,trajectory=False)\n"
      "u.add_TopologyAttr('bonds',bonds)\n"
      "ang=g.guess_angles(u.bonds)\n"
      "u.add_TopologyAttr('angles',ang)\n"
      "dih=g.guess_dihedrals(u.angles)\n"
      "imp=g.guess_improper_dihedrals(u.angles)\n"
      "A={(min(a,c),b,max(a,c)) for a,b,c in ((int(x) for x in t) for t in ang)}\n"
      "D={min((a,b,c,e),(e,c,b,a)) for a,b,c,e in ((int(x) for x in t) for t in dih) if a!=e}\n"
      "B={frozenset(b) for b in bonds}\n"
      "def centred(t):\n"
      "    t=[int(x) for x in t]\n"
      "    for c in t:\n"
      "        r=[x for x in t if x!=c]\n"
      "        if len(r)==3 and all(frozenset((c,x)) in B for x in r): return (c,)+tuple(sorted(r))\n"
      "    return ('not centred',)+tuple(t)\n"
      "I={centred(t) for t in imp}\n"
      "oA=set();oD=set();oI=set()\n"
      "for l in open(d+'/ours.txt'):\n"
      "    k,*v=l.split(); v=tuple(map(int,v))\n"
      "    {'A':oA,'D':oD,'I':oI}[k].add(v)\n"
      "assert oA==A,(sorted(oA^A))\n"
      "assert oD==D,(sorted(oD^D))\n"
      "assert oI==I,(sorted(oI^I))\n"
      "print(len(A),len(D),len(I))\n";
  std::ofstream(dir / "check.py") << script;
  // An exit code of 0 means all three sets matched.
  const int rc = std::system(("python3 " + (dir / "check.py").string() + " " + dir.string()).c_str());
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0);
  // Every term appears once.
  EXPECT_EQ(t.angles.size(), [&] {
    std::size_t n = 0;
    // An atom with n neighbours centres n(n-1)/2 angles (4 neighbours give 6), so equality means
    // no angle is listed twice.
    for (const Atom& a : t.atoms) n += a.neighbors.size() * (a.neighbors.size() - (a.neighbors.empty() ? 0 : 1)) / 2;
    return n;
  }());
}

// Builds a plan with nodes n1..nN. `edges` are one-based node pairs, turned into zero-based
// references named e1, e2 and so on in order. The root is n1.
PlanGraph plan(std::size_t nodes, std::vector<std::pair<std::size_t, std::size_t>> edges, bool cycle = false) {
  PlanGraph p;
  for (std::size_t i = 1; i <= nodes; ++i) p.node_ids.push_back("n" + std::to_string(i));
  for (std::size_t k = 0; k < edges.size(); ++k)
    p.edges.push_back(PlanEdgeRef{edges[k].first - 1, edges[k].second - 1, "e" + std::to_string(k + 1)});
  p.expanded_root_node_id = "n1";
  p.graph_has_cycle = cycle;
  return p;
}

TEST(PlanGraphs, CycleBasisAndAlignmentPath) {
  // In the four-ring's expected record the closing edge e3 is listed last, and the number in
  // cycle_id matches that edge's number.
  const PlanGraph ring = plan(4, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}, true);
  EXPECT_EQ(json(plan_cycle_basis(ring)),
            R"([{"cycle_id":"cycle.3","node_ids":["n3","n2","n1","n4"],"residue_ids":[3,2,1,4],)"
            R"("edge_ids":["e2","e1","e4","e3"]}])");
  EXPECT_EQ(json(plan_alignment_paths(ring)),
            R"([{"kind":"longest_residue_path","residue_ids":[3,2,1],"node_ids":["n3","n2","n1"]}])");

  // Acyclic plans give one terminal_path and no cycle records. A lone node gives no path at all.
  struct Case {
    PlanGraph p;
    std::string paths;
  } cases[] = {
      {plan(3, {{1, 2}, {2, 3}}), R"([{"kind":"terminal_path","residue_ids":[3,2,1],"node_ids":["n3","n2","n1"]}])"},
      {plan(4, {{1, 2}, {1, 3}, {1, 4}}),
       R"([{"kind":"terminal_path","residue_ids":[4,1,3],"node_ids":["n4","n1","n3"]}])"},
      {plan(2, {{1, 2}}), R"([{"kind":"terminal_path","residue_ids":[2,1],"node_ids":["n2","n1"]}])"},
      {plan(1, {}), "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(plan_alignment_paths(c.p)), c.paths);
    EXPECT_EQ(json(plan_cycle_basis(c.p)), "[]");
  }
  // A root id naming no node: the searches start at the first node.
  PlanGraph lost = plan(3, {{2, 1}, {2, 3}});
  lost.expanded_root_node_id = "elsewhere";
  EXPECT_EQ(json(plan_alignment_paths(lost)),
            R"([{"kind":"terminal_path","residue_ids":[3,2,1],"node_ids":["n3","n2","n1"]}])");
  // With two parallel edges neither closes a cycle of the tree; a closing
  // edge is named last in its own record.
  const PlanGraph twice = plan(2, {{1, 2}, {2, 1}}, true);
  EXPECT_EQ(json(plan_cycle_basis(twice)), "[]");
  // e4 repeats e2 (nodes 2-3), so the triangle has two closing edges, e2 and e4, each with its own
  // record.
  const PlanGraph tri = plan(3, {{1, 2}, {2, 3}, {3, 1}, {2, 3}}, true);
  EXPECT_EQ(json(plan_cycle_basis(tri)),
            R"([{"cycle_id":"cycle.2","node_ids":["n2","n1","n3"],"residue_ids":[2,1,3],"edge_ids":["e1","e3","e2"]},)"
            R"({"cycle_id":"cycle.4","node_ids":["n2","n1","n3"],"residue_ids":[2,1,3],"edge_ids":["e1","e3","e4"]}])");
}

TEST(PlanGraphs, ShapeAndBranchPlaces) {
  // Expected results: a lone node has 0 arms of depth 0, and a five-chain has 1 arm of depth 4. A
  // four-ring has 2 arms of depth 2 and a cycle. A three-leaf star has 3 arms of depth 1.
  struct Case {
    PlanGraph p;
    std::uint64_t arms, depth;
    bool cycle;
  } cases[] = {
      {plan(1, {}), 0, 0, false},
      {plan(5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}}), 1, 4, false},
      {plan(4, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}), 2, 2, true},
      {plan(4, {{1, 2}, {1, 3}, {1, 4}}), 3, 1, false},
  };
  for (const Case& c : cases) {
    auto s = plan_shape(c.p);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->arm_count, c.arms);
    EXPECT_EQ(s->max_branch_depth, c.depth);
    EXPECT_EQ(s->graph_has_cycle, c.cycle);
  }
  // n3 has no edge, so computing the shape fails. A plan with no nodes fails as well.
  auto apart = plan_shape(plan(3, {{1, 2}}));
  ASSERT_FALSE(apart.ok());
  EXPECT_EQ(apart.error(), "plan node 'n3' is not reachable from the root node 'n1'");
  EXPECT_FALSE(plan_shape(PlanGraph{}).ok());

  // The edges are given out of order, yet each place still holds a path from n1 joined by '>' and
  // a depth counted in edges. The places are indexed by node.
  PlanGraph tree = plan(4, {{3, 4}, {1, 3}, {1, 2}});
  const auto places = plan_branch_places(tree);
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0]->path, "n1");
  EXPECT_EQ(places[0]->depth, 0u);
  EXPECT_EQ(places[3]->path, "n1>n3>n4");
  EXPECT_EQ(places[3]->depth, 2u);
  // A node with no path from the root has no place.
  EXPECT_FALSE(plan_branch_places(plan(2, {}))[1].has_value());
  // Edges naming nodes beyond the plan are left out, never followed.
  PlanGraph broken = plan(2, {{1, 2}});
  // Node index 9 does not exist in a two-node plan.
  broken.edges.push_back(PlanEdgeRef{0, 9, "bad"});
  EXPECT_EQ(plan_alignment_paths(broken).size(), 1u);
  EXPECT_TRUE(plan_cycle_basis(broken).empty());
}

}  // namespace
