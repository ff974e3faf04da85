// Build quality check, ideal junction lengths and the rotatable-edge solver.
#include <cmath>
#include <set>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-build/src/polymer/build_summaries.hpp"
#include "vorn-build/src/polymer/coordinate_bounds.hpp"
#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-build/src/polymer/junction_distance.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "vorn-build/src/polymer/solver.hpp"
#include "vorn-build/tests/polymer_fixtures.hpp"

namespace {

using namespace vorn_build::polymer;
using Vec3 = std::array<float, 3>;

// Makes one carbon atom named C per position and copies the bond pairs as given, in either order,
// so tests can feed the QC check bare geometry.
PackOutput structure(const std::vector<Vec3>& positions, std::vector<std::pair<uint64_t, uint64_t>> bonds = {}) {
  PackOutput o;
  for (const auto& p : positions) {
    vorn_structure::AtomRecord a;
    a.name = "C";
    a.element = "C";
    a.position = p;
    o.atoms.push_back(a);
  }
  o.bonds.assign(bonds.begin(), bonds.end());
  return o;
}

// The check written out pair by pair, as the slow reference.
struct BruteForce {
  // Smallest non-bonded distance. It stays empty when every pair is bonded or there are fewer than
  // two atoms.
  std::optional<float> min;
  // At most eight clashes, with 1-based atom numbers, in the order the pairs are visited.
  std::vector<ClashQcViolation> clashes;
};
// Visits each pair i<j once, in order, skipping bonded pairs looked up as (min, max), so a bond
// listed as (1,0) still counts. A pair closer than 0.8 Å is a clash.
BruteForce brute_force(const PackOutput& o) {
  BruteForce r;
  std::set<std::pair<uint64_t, uint64_t>> bonded;
  for (auto [a, b] : o.bonds) bonded.insert({std::min(a, b), std::max(a, b)});
  for (size_t i = 0; i < o.atoms.size(); ++i)
    for (size_t j = i + 1; j < o.atoms.size(); ++j) {
      if (bonded.count({i, j})) continue;
      const auto& p = o.atoms[i].position;
      const auto& q = o.atoms[j].position;
      const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      r.min = r.min ? std::fmin(*r.min, d) : d;
      // Only the first eight clashes are kept, and the report's count is compared with this capped
      // size.
      if (d < 0.8f && r.clashes.size() < 8) r.clashes.push_back({i + 1, j + 1, d});
    }
  return r;
}

TEST(BuildQc, AgreesWithBruteForce) {
  // Dense clouds (many clashes), a sparse one (no pair within the first
  // cell cutoff) and a chain with every neighbour bonded.
  std::mt19937 gen(11);
  struct Case { size_t n; float box; bool chain_bonds; };
  // 400 atoms in 12 Å and 300 in 6 Å give many clashes. 50 atoms in 400 Å and 2 in 1000 Å cover
  // the sparse case, and three bonded atoms in 5 Å a short chain.
  for (const Case c : {Case{400, 12.0f, false}, Case{300, 6.0f, true}, Case{50, 400.0f, false},
                       Case{2, 1000.0f, false}, Case{3, 5.0f, true}}) {
    std::uniform_real_distribution<float> u(-c.box / 2, c.box / 2);
    std::vector<Vec3> pos(c.n);
    for (auto& p : pos) p = {u(gen), u(gen), u(gen)};
    std::vector<std::pair<uint64_t, uint64_t>> bonds;
    if (c.chain_bonds)
      for (uint64_t i = 0; i + 1 < c.n; ++i) bonds.emplace_back(i % 2 ? i + 1 : i, i % 2 ? i : i + 1);
    const PackOutput o = structure(pos, bonds);
    // An empty context means no junction expectations, so only non-bonded distances are checked.
    const BuildQcReport r = recompute_build_qc_report(o, {});
    const BruteForce b = brute_force(o);
    SCOPED_TRACE(c.n);
    // The minimum is compared with ==, so both sides must compute the same float distance.
    EXPECT_EQ(r.min_nonbonded_distance_angstrom, b.min);
    EXPECT_EQ(r.severe_clash_examples, b.clashes);
    EXPECT_EQ(r.severe_nonbonded_clash_count, b.clashes.size());
  }
  // Three atoms all bonded to each other: no non-bonded pair at all.
  const auto r = recompute_build_qc_report(structure({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1}, {1, 2}, {0, 2}}), {});
  EXPECT_FALSE(r.min_nonbonded_distance_angstrom);
}

TEST(BuildQc, EdgeCases) {
  // One atom: no minimum, passes.
  auto one = recompute_build_qc_report(structure({{1, 2, 3}}), {});
  EXPECT_FALSE(one.min_nonbonded_distance_angstrom);
  EXPECT_TRUE(ensure_build_qc_passes(one).ok());
  // Eleven atoms on one point: 55 clashing pairs, eight examples (1,2)..(1,9).
  auto stacked = recompute_build_qc_report(structure(std::vector<Vec3>(11, Vec3{0, 0, 0})), {});
  ASSERT_EQ(stacked.severe_nonbonded_clash_count, 8u);
  // The first eight pairs all involve atom 1, from (1,2) to (1,9), each at 0 Å.
  for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(stacked.severe_clash_examples[k], (ClashQcViolation{1, k + 2, 0.0f}));
  EXPECT_EQ(ensure_build_qc_passes(stacked).error().to_string(),
            "invalid config: build QC failed: severe nonbonded clash between atoms 1 and 2 at 0.000 A");
  // A bonded pair at 0.5 A is neither a clash nor the minimum.
  auto bonded = recompute_build_qc_report(structure({{0, 0, 0}, {0.5f, 0, 0}, {0, 3, 0}}, {{1, 0}}), {});
  EXPECT_EQ(bonded.severe_nonbonded_clash_count, 0u);
  EXPECT_EQ(bonded.min_nonbonded_distance_angstrom, 3.0f);
  // NaN coordinates never replace a number as the minimum, but a pair whose
  // distance is not a number is a fault, not a clear pair.
  auto nan = recompute_build_qc_report(structure({{0, 0, 0}, {NAN, 0, 0}, {2, 0, 0}}), {});
  EXPECT_EQ(nan.min_nonbonded_distance_angstrom, 2.0f);
  EXPECT_EQ(nan.severe_nonbonded_clash_count, 2u);  // (1,2) and (2,3)
  EXPECT_FALSE(ensure_build_qc_passes(nan).ok());

  // Stretch limits: max(expected + 2, 1.8 expected).
  BuildQcContext ctx;
  ctx.inter_residue_bond_count = 2;
  ctx.bond_expectations = {{"e1", 1, 2, "C2", "C1", 0, 1, 1.54f}, {"e2", 2, 3, "C2", "C1", 2, 3, 3.0f},
                           {"off", 3, 4, "X", "Y", 0, 99, 1.0f}};
  // 3.53 and 5.39 are just inside the limits, 3.55 or 5.41 just over. In the 0.1 case the bonds
  // are far shorter than expected, yet no violation results; only the bond-violation list is
  // checked here.
  for (const auto& [d1, d2, violations] : std::vector<std::tuple<float, float, size_t>>{
           {3.53f, 5.39f, 0}, {3.55f, 5.39f, 1}, {3.53f, 5.41f, 1}, {0.1f, 0.1f, 0}}) {
    auto r = recompute_build_qc_report(structure({{0, 0, 0}, {d1, 0, 0}, {0, 10, 0}, {d2, 10, 0}}), ctx);
    EXPECT_EQ(r.severe_bond_violations.size(), violations) << d1 << " " << d2;
  }
  // A bond whose length is not a number is a violation.
  auto torn = recompute_build_qc_report(structure({{0, 0, 0}, {NAN, 0, 0}, {0, 10, 0}, {3, 10, 0}}), ctx);
  EXPECT_EQ(torn.severe_bond_violations.size(), 1u);
  // A violation is named before a clash.
  auto both = recompute_build_qc_report(structure({{0, 0, 0}, {4, 0, 0}, {4.1f, 0, 0}, {0, 0, 0.5f}}), ctx);
  EXPECT_EQ(ensure_build_qc_passes(both).error().to_string(),
            "invalid config: build QC failed: inter-residue bond 'e1' measured 4.000 A; expected 1.540 A");
  // The count is the context's inter_residue_bond_count of 2, not the number of expectations,
  // which is three.
  EXPECT_EQ(both.inter_residue_bond_count, 2u);
}

TEST(BuildCoordinates, BroughtIntoThePdbColumns) {
  struct Case {
    const char* name;
    std::vector<Vec3> before;
    bool refused;
    std::vector<Vec3> after;
  };
  // Columns span −999.999 to 9999.999. A structure outside them is shifted so its per-axis minimum
  // corner goes to the origin, e.g. with corner (−1200, 1, −2), the point (0, 1, −2) becomes
  // (1200, 0, 0).
  for (const Case& c : std::vector<Case>{
           // inside the columns, even far from the origin: left as it is
           {"inside", {{-999.0f, 5, 5}, {9000, -3, 0}}, false, {{-999.0f, 5, 5}, {9000, -3, 0}}},
           // grown along -x past -999.999: its lower corner moves to the origin
           {"below", {{0, 1, -2}, {-1200, 3, 2}}, false, {{1200, 0, 0}, {0, 2, 4}}},
           {"above", {{9990, 0, 0}, {10010, 0, 0}}, false, {{0, 0, 0}, {20, 0, 0}}},
           // wider than the columns hold: refused, nothing moved
           {"too long", {{-5000, 0, 0}, {5000.5f, 0, 0}}, true, {{-5000, 0, 0}, {5000.5f, 0, 0}}},
       }) {
    SCOPED_TRACE(c.name);
    PackOutput s = structure(c.before);
    // The second argument is the residue count quoted in the refusal message.
    const auto refused = fit_into_pdb_columns(s, 7);
    EXPECT_EQ(refused.has_value(), c.refused);
    for (std::size_t i = 0; i < c.after.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.atoms[i].position[k], c.after[i][k]) << i << " " << k;
  }
  PackOutput long_chain = structure({{-5000, 0, 0}, {5000.5f, 0, 0}});
  EXPECT_EQ(fit_into_pdb_columns(long_chain, 7).value_or(""),
            "a chain of 7 residues spans 10000.500 A along x; PDB coordinate columns hold at most 9999.999 A "
            "(-999.999 to 9999.999): build a shorter chain or a non-extended conformation");

  // 1e30 is finite, so this check passes it. The message numbers atoms from 1.
  EXPECT_FALSE(non_finite_position(structure({{0, 0, 0}, {1e30f, 0, 0}})));
  EXPECT_EQ(non_finite_position(structure({{0, 0, 0}, {1, INFINITY, 0}})).value_or(""),
            "atom 2 (C) has a non-finite position (1, inf, 0)");
}

TEST(BuildQc, CovalentRadiiAndIdealJunction) {
  // Element symbols are trimmed and matched without regard to case: " cl " and "s" resolve like Cl
  // and S. Se and an empty symbol both give 0.80.
  EXPECT_EQ(covalent_radius_angstrom(" cl "), 1.02f);
  EXPECT_EQ(covalent_radius_angstrom("Se"), 0.80f);
  EXPECT_EQ(covalent_radius_angstrom("s"), 1.05f);
  EXPECT_EQ(covalent_radius_angstrom(""), 0.80f);

  // One-atom template whose atom name " A1 " is padded, so the attach names "A1" and "A1 " match
  // only after trimming.
  const auto residue = [](const std::string& name, const std::string& element, Vec3 at) {
    ResidueTemplate t;
    t.resname = name;
    vorn_structure::AtomRecord a;
    a.name = " A1 ";
    a.element = element;
    a.position = at;
    t.atoms.push_back(a);
    return t;
  };
  const std::vector<GraphNodeSpec> nodes = {{"a", "P", "P"}, {"b", "Q", "Q"}};
  struct Case { std::string e1, e2; uint8_t order; float second_x; float expected; };
  // Templates are P at x 0, Q at second_x and P again at 50. When Q's atom sits 1.5 Å from the
  // first P, that training distance is returned. At 1.9 or 100 Å the result falls back to the
  // element and bond-order value, 1.42 Å for C with order 2.
  for (const Case c : {Case{"C", "C", 2, 100.0f, 1.42f}, Case{"H", "H", 1, 100.0f, 0.9f}, Case{"I", "I", 1, 100.0f, 2.2f},
                       Case{"C", "C", 2, 1.9f, 1.42f}, Case{"C", "C", 2, 1.5f, 1.5f}}) {
    const std::vector<ResidueTemplate> t = {residue("P", c.e1, {0, 0, 0}), residue("Q", c.e2, {c.second_x, 0, 0}),
                                            residue("P", c.e1, {50, 0, 0})};
    GraphEdgeSpec e;
    e.from = 0;
    e.to = 1;
    e.parent_attach_atom = "A1";
    e.child_attach_atom = "A1 ";
    e.bond_order = c.order;
    const auto d = graph_edge_ideal_distance(e, t, nodes, template_map_of(t), 1);
    ASSERT_TRUE(d.ok());
    EXPECT_FLOAT_EQ(d.value(), c.expected) << c.e1 << c.second_x;
  }
  const std::vector<ResidueTemplate> t = {residue("P", "C", {0, 0, 0}), residue("Q", "C", {1, 0, 0}),
                                          residue("P", "C", {2, 0, 0})};
  GraphEdgeSpec e;
  e.to = 1;
  e.parent_attach_atom = "A1";
  e.child_attach_atom = "ZZ";
  // The error names template Q, the template of node 1 that e.to points at.
  EXPECT_EQ(graph_edge_ideal_distance(e, t, nodes, template_map_of(t), 1).error().to_string(),
            "invalid config: attach atom 'ZZ' missing from template 'Q'");
}

TEST(RotatableEdgeSolver, CandidateAngles) {
  // Every list checked here includes 0, so the current position is always among the trials.
  const auto angles = [](std::string mode, std::optional<float> deg, std::optional<std::array<float, 2>> window) {
    RotatableEdge e;
    e.torsion_mode = mode;
    e.torsion_deg = deg;
    e.torsion_window_deg = window;
    return solver_candidate_angles(e);
  };
  using V = std::vector<float>;
  EXPECT_EQ(angles("trans", {}, {}), (V{-120, -60, 0, 60, 120, 180}));
  EXPECT_EQ(angles("cis", {}, {}), (V{-60, -30, 0, 30, 60, 180}));
  EXPECT_EQ(angles("fixed_deg", {}, {}), (V{-30, 0, 30}));
  // With a given angle, fixed_deg tries it ±30 plus 0, sorted: 0, 60, 90, 120.
  EXPECT_EQ(angles("fixed_deg", 90.0f, {}), (V{0, 60, 90, 120}));
  EXPECT_EQ(angles("gauche_minus", {}, {}), (V{-120, -90, -60, 0, 60}));
  // A window [10,10] gives 0 and 10, and [0,0] collapses to a single 0. No window samples −180 to
  // 180 every 60°.
  EXPECT_EQ(angles("sample_window", {}, std::array<float, 2>{10, 10}), (V{0, 10}));
  EXPECT_EQ(angles("sample_window", {}, std::array<float, 2>{0, 0}), (V{0}));
  EXPECT_EQ(angles("sample_window", {}, {}), (V{-180, -120, -60, 0, 60, 120, 180}));
  // An unknown mode gets the same list as trans.
  EXPECT_EQ(angles("unknown", {}, {}), (V{-120, -60, 0, 60, 120, 180}));
}

TEST(RotatableEdgeSolver, Outcomes) {
  // No edges and a clean structure: one pass, the score is the radius term.
  PackOutput clean = structure({{3, 4, 0}, {0, 0, 5}});
  // Both atoms lie 5 Å from the origin and do not clash, so the single pass finds the structure
  // clean with no candidates tried.
  auto r = solve_rotatable_edges(clean, {}, {}, 42);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().termination_reason, "qc_passed");
  EXPECT_EQ(r.value().passes_executed, 1u);
  EXPECT_EQ(r.value().candidate_evaluations, 0u);
  EXPECT_EQ(r.value().seed, 42u);
  EXPECT_FLOAT_EQ(r.value().best_score, 0.05f);
  // No edges and a clash: no improvement.
  PackOutput clash = structure({{0, 0, 0}, {0.5f, 0, 0}});
  // Without edges nothing can move, so a clash ends the solve with no_improvement rather than an
  // error.
  EXPECT_EQ(solve_rotatable_edges(clash, {}, {}, 0).value().termination_reason, "no_improvement");

  // A bent chain whose last atom clashes with the first: turning it about
  // the middle bond clears the clash; of the clean trials the most compact
  // wins, -60 (tried before +60, which scores the same).
  PackOutput bent = structure({{0, 0, 0}, {1.5f, 0, 0}, {1.5f, 1.5f, 0}, {0.3f, 0.2f, 0}}, {{0, 1}, {1, 2}, {2, 3}});
  RotatableEdge edge;
  edge.moving_atoms = {3};
  edge.parent_atom_index = 1;
  edge.child_atom_index = 2;
  edge.torsion_mode = "trans";
  auto solved = solve_rotatable_edges(bent, {}, {edge}, 0);
  ASSERT_TRUE(solved.ok());
  EXPECT_EQ(solved.value().termination_reason, "qc_passed");
  EXPECT_EQ(solved.value().accepted_moves, 1u);
  // Six trials, one per trans angle, in a single pass.
  EXPECT_EQ(solved.value().candidate_evaluations, 6u);
  EXPECT_TRUE(ensure_build_qc_passes(recompute_build_qc_report(bent, {})).ok());
  EXPECT_NEAR(bent.atoms[3].position[0], 0.9f, 1e-5f);
  EXPECT_LT(bent.atoms[3].position[2], 0.0f);

  // Atom index 4 does not exist in a four-atom structure, and the solver reports it as a config
  // error.
  edge.child_atom_index = 4;
  PackOutput again = structure({{0, 0, 0}, {1.5f, 0, 0}, {1.5f, 1.5f, 0}, {0.3f, 0.2f, 0}});
  EXPECT_EQ(solve_rotatable_edges(again, {}, {edge}, 0).error().to_string(),
            "invalid config: solver child attach atom index out of range");
}

// p turned by angle t (radians) about the axis from a towards b.
Vec3 turned(const Vec3& p, const Vec3& a, const Vec3& b, float t) {
  // Rodrigues' rotation: the axis is normalised, then p − a is split into parts along and across
  // it.
  Vec3 k{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float len = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  for (auto& x : k) x /= len;
  const float c = std::cos(t), s = std::sin(t);
  const Vec3 v{p[0] - a[0], p[1] - a[1], p[2] - a[2]};
  const Vec3 kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  const float kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  Vec3 r;
  // Computes v cos t + (k × v) sin t + k (k·v)(1 − cos t), shifted back by a.
  for (int x = 0; x < 3; ++x) r[x] = a[x] + ((v[x] * c + kxv[x] * s) + k[x] * (kv * (1.0f - c)));
  return r;
}

// The solver written out with a full quality report per trial, as the slow
// reference for the one that measures only what changes.
BuildSolverReport reference_solver(PackOutput& out, const BuildQcContext& ctx, const std::vector<RotatableEdge>& edges) {
  BuildQcReport q = recompute_build_qc_report(out, ctx);
  const auto positions = [](const PackOutput& o) {
    std::vector<Vec3> p;
    for (const auto& a : o.atoms) p.push_back(a.position);
    return p;
  };
  const auto clean = [](const BuildQcReport& r) { return r.severe_nonbonded_clash_count == 0 && r.severe_bond_violations.empty(); };
  float score = solver_score(positions(out), q);
  BuildSolverReport r;
  r.rotatable_edge_count = edges.size();
  for (uint64_t pass = 1;; ++pass) {
    // The pass budget is 3. A fourth pass never runs, and passes_executed then reports 3.
    if (pass > 3) { r.termination_reason = "pass_budget_exhausted"; r.passes_executed = 3; break; }
    bool improved = false;
    for (const auto& e : edges) {
      PackOutput best = out;
      BuildQcReport best_q = q;
      float best_score = score;
      const auto angles = solver_candidate_angles(e);
      // Counted before trying, so every angle counts even when none is accepted.
      r.candidate_evaluations += angles.size();
      for (float a : angles) {
        PackOutput trial = out;
        // The 0° trial is left unturned, so it reproduces the current structure exactly.
        if (std::fabs(a) > 1e-6f) {
          const Vec3 A = trial.atoms[e.parent_atom_index].position, B = trial.atoms[e.child_atom_index].position;
          // Converts degrees to radians by π/180. Only the edge's moving atoms turn, about the
          // parent→child axis.
          for (auto m : e.moving_atoms) trial.atoms[m].position = turned(trial.atoms[m].position, A, B, a * 0.017453292f);
        }
        const BuildQcReport tq = recompute_build_qc_report(trial, ctx);
        const float ts = solver_score(positions(trial), tq);
        // The margin means a later angle must score better by more than 0.0001, so among ties the
        // first tried wins.
        if (best_score > ts + 0.0001f) { best = trial; best_q = tq; best_score = ts; }
      }
      if (score > best_score + 0.0001f) { out = best; q = best_q; score = best_score; ++r.accepted_moves; improved = true; }
    }
    // Cleanliness is checked after the whole pass, so a pass that clears every clash partway still
    // finishes its remaining edges.
    if (clean(q)) { r.termination_reason = "qc_passed"; r.passes_executed = pass; break; }
    if (!improved) { r.termination_reason = "no_improvement"; r.passes_executed = pass; break; }
  }
  r.best_score = score;
  return r;
}

TEST(RotatableEdgeSolver, AgreesWithFullQualityReports) {
  // A PMMA chain built extended, then each junction twisted at random so
  // residues clash, solved both ways.
  polymer_test::Graph g = polymer_test::linear(16);
  std::vector<GraphEdgeSpec>& graph = g.edges;
  for (size_t k = 0; k < graph.size(); ++k)
    graph[k].torsion_mode = k % 3 == 0 ? "trans" : k % 3 == 1 ? "gauche_plus" : "sample_window";
  const std::string out = testing::TempDir() + "solver_reference.pdb";
  // Extended build with seed 1. Its QC context supplies the junction expectations used as axes
  // below.
  auto built = build_polymer_graph(polymer_test::kTraining, {}, {}, 5, g.nodes, graph, 0, "extended", "training", 1, out);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const BuildQcContext& ctx = built.value().qc_context;
  PackOutput s;
  std::vector<RotatableEdge> edges;
  // The first twist seed that makes residues clash.
  for (unsigned seed = 1; seed < 200; ++seed) {
    s = built.value().structure;
    edges.clear();
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> twist(-3.0f, 3.0f);
    for (size_t k = 0; k < graph.size(); ++k) {
      RotatableEdge r;
      for (size_t i = 0; i < s.atoms.size(); ++i)
        if (static_cast<size_t>(s.atoms[i].resid) > k + 1) r.moving_atoms.push_back(i);
      // Junction k's axis comes from the k-th bond expectation.
      r.parent_atom_index = ctx.bond_expectations[k].parent_atom_index;
      r.child_atom_index = ctx.bond_expectations[k].child_atom_index;
      r.torsion_mode = graph[k].torsion_mode;
      edges.push_back(r);
      // Twist the chain about this junction.
      const Vec3 A = s.atoms[r.parent_atom_index].position, B = s.atoms[r.child_atom_index].position;
      const float t = twist(gen);
      // Twists are applied in place, so later junctions turn coordinates that are already twisted.
      for (auto m : r.moving_atoms) s.atoms[m].position = turned(s.atoms[m].position, A, B, t);
    }
    if (recompute_build_qc_report(s, ctx).severe_nonbonded_clash_count > 0) break;
  }
  // Guards the case where none of the 199 seeds clashes; the solve must start from a failing
  // structure.
  ASSERT_GT(recompute_build_qc_report(s, ctx).severe_nonbonded_clash_count, 0u);
  PackOutput fast = s, slow = s;
  // Both solvers get identical copies. The fast one is given seed 9 and the reference takes none.
  // Every compared report field and each position must match exactly.
  auto report = solve_rotatable_edges(fast, ctx, edges, 9);
  ASSERT_TRUE(report.ok());
  const BuildSolverReport expected = reference_solver(slow, ctx, edges);
  EXPECT_GT(report.value().accepted_moves, 0u);
  EXPECT_EQ(report.value().termination_reason, expected.termination_reason);
  EXPECT_EQ(report.value().passes_executed, expected.passes_executed);
  EXPECT_EQ(report.value().candidate_evaluations, expected.candidate_evaluations);
  EXPECT_EQ(report.value().accepted_moves, expected.accepted_moves);
  EXPECT_EQ(report.value().best_score, expected.best_score);
  for (size_t i = 0; i < s.atoms.size(); ++i) ASSERT_EQ(fast.atoms[i].position, slow.atoms[i].position) << i;
}

TEST(BuildReports, JsonForms) {
  BuildQcReport q;
  q.inter_residue_bond_count = 3;
  q.severe_clash_examples = {{1, 2, 0.5f}};
  q.severe_nonbonded_clash_count = 1;
  // Fields are written in declaration order. An unset minimum becomes null and the unset flags
  // become false.
  EXPECT_EQ(vorn_json::to_text(q),
            R"({"inter_residue_bond_count":3,"terminal_connectivity_consistent":false,)"
            R"("sequence_token_template_consistent":false,"min_nonbonded_distance_angstrom":null,)"
            R"("severe_nonbonded_clash_count":1,"severe_bond_violations":[],)"
            R"("severe_clash_examples":[{"atom_a":1,"atom_b":2,"distance_angstrom":0.5}]})");
  BuildSolverReport s;
  s.termination_reason = "qc_passed";
  s.best_score = 60.0f;
  // Defaults for an otherwise empty solver report: enabled, torsion_solve, three passes requested
  // and a null hard_fail_reason.
  EXPECT_EQ(vorn_json::to_text(s),
            R"({"enabled":true,"mode":"torsion_solve","seed":0,"passes_requested":3,"passes_executed":0,)"
            R"("rotatable_edge_count":0,"candidate_evaluations":0,"accepted_moves":0,)"
            R"("termination_reason":"qc_passed","best_score":60.0,"hard_fail_reason":null})");
  // In the RunSummary schema, hard_fail_reason is nullable with default null. BuildQcReport's
  // required list is alphabetical and leaves out min_nonbonded_distance_angstrom. Atom numbers are
  // non-negative integers.
  const vorn_json::Value schema = vorn_json::schema_document<vorn_build::contract::RunSummary>();
  const auto& defs = *schema.find("definitions");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("BuildSolverReport")->find("properties")->find("hard_fail_reason")),
            R"({"default":null,"type":["string","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("BuildQcReport")->find("required")),
            R"(["inter_residue_bond_count","sequence_token_template_consistent","severe_bond_violations",)"
            R"("severe_clash_examples","severe_nonbonded_clash_count","terminal_connectivity_consistent"])");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ClashQcViolation")->find("properties")->find("atom_a")),
            R"({"format":"uint","minimum":0.0,"type":"integer"})");
}

}  // namespace
