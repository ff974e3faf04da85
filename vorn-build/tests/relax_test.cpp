// Overlap statistics, the relax topology context and the relaxations of
// built coordinates, checked against brute-force measures written here.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "vorn-build/src/contract/graph_spring_relax.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/contract/relax.hpp"
#include "vorn-build/src/contract/targeted_steric_relax.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace {

using namespace vorn_build::contract;
using Bond = vorn_structure::model::Bond;

// ---- brute-force references, straight from the definitions

// Pairs joined by a bonded path of at most three bonds (1-2, 1-3, 1-4).
std::set<std::pair<std::uint64_t, std::uint64_t>> brute_excluded(std::size_t n, const std::vector<Bond>& bonds) {
  // One neighbour set per atom. Because std::set keeps each neighbour once, a duplicated or
  // reversed bond such as {2,1} and {1,2} adds a single edge.
  std::vector<std::set<std::uint64_t>> nb(n);
  for (const auto& [a, b] : bonds) {
    // A bond is skipped if it names an atom outside the structure or joins an atom to itself, so
    // {9,9} adds nothing.
    if (a >= n || b >= n || a == b) continue;
    nb[a].insert(b);
    nb[b].insert(a);
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> ex;
  for (std::uint64_t a = 0; a < n; ++a) {
    // Each of the three rounds adds every neighbour of the atoms reached so far. For the chain
    // 0-1-2-3-4, the set reached from 0 grows {0,1}, then {0,1,2}, then {0,1,2,3}; atom 4 is never
    // reached, so the pair (0,4) stays a candidate.
    std::set<std::uint64_t> reach{a};
    for (int depth = 0; depth < 3; ++depth) {
      // The round expands from a copy and only replaces `reach` afterwards, so atoms found in this
      // round are not expanded until the next one. That keeps the path limit at exactly three
      // bonds.
      std::set<std::uint64_t> next = reach;
      for (std::uint64_t x : reach) next.insert(nb[x].begin(), nb[x].end());
      reach = std::move(next);
    }
    // Keeping only b > a stores each pair once, lower index first, and leaves out the atom paired
    // with itself.
    for (std::uint64_t b : reach)
      if (b > a) ex.insert({a, b});
  }
  return ex;
}

// Quadratic reference. Every pair i < j that is not excluded is scored as (r_i + r_j) * clash - d,
// where r is the contact radius and d the distance.
OverlapStats brute_overlaps(const PackOutput& s, float clash) {
  const auto ex = brute_excluded(s.atoms.size(), s.bonds);
  OverlapStats st;
  for (std::size_t i = 0; i < s.atoms.size(); ++i)
    for (std::size_t j = i + 1; j < s.atoms.size(); ++j) {
      if (ex.count({i, j})) continue;
      const auto& p = s.atoms[i].position;
      const auto& q = s.atoms[j].position;
      const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Worked number: two carbons (radius 1.70 each) at clash 0.9 give a threshold of 3.06, so at
      // d = 3.0 the overlap is 0.06, as the radii test expects.
      float o = (contact_radius_angstrom(s.atoms[i].element) + contact_radius_angstrom(s.atoms[j].element)) * clash - d;
      // The negated comparison also catches NaN, which arises from a NaN position. An infinite
      // position gives a negative infinite overlap. Both end as zero, so such pairs are never
      // counted.
      if (!(o >= 0.0f)) o = 0.0f;
      // An overlap of 0.0001 or less counts as touching. A carbon pair at 3.0599 and clash 0.9
      // falls below this cutoff and is not listed.
      if (o > 0.0001f) {
        ++st.overlap_pairs;
        st.max_overlap = std::max(st.max_overlap, o);
        // Pairs are appended in ascending (i, j) order with their distance and overlap.
        // expect_same compares the lists element by element, so the library must produce the same
        // order.
        st.pairs.push_back({i, j, d, o});
      }
    }
  return st;
}

// max_overlap is compared exactly rather than within a tolerance, so the library's float result
// must equal this reference bit for bit.
void expect_same(const OverlapStats& got, const OverlapStats& want) {
  EXPECT_EQ(got.overlap_pairs, want.overlap_pairs);
  EXPECT_EQ(got.max_overlap, want.max_overlap);
  EXPECT_EQ(got.pairs, want.pairs);
}

// Sets only the name, element, residue number and position; every other field keeps its default.
AtomRecord atom(const char* name, const char* element, int resid, float x, float y, float z) {
  AtomRecord a;
  a.name = name;
  a.element = element;
  a.resid = resid;
  a.position = {x, y, z};
  return a;
}

// A coiled chain of `residues` three-atom residues (N1, C1, H1; bonds N1-C1,
// C1-H1 and C1 to the next N1) wound tightly enough that residues three
// apart overlap; the plan joins consecutive residues by C1 -> N1, rooted at
// the first. `shift` moves the whole chain.
std::pair<PackOutput, CompiledBuildPlan> coiled_chain(int residues, float shift = 0.0f, std::uint64_t first_atom = 0,
                                                      int first_resid = 1) {
  // The plan gets one node per residue, and node index r is residue r.
  PackOutput s;
  CompiledBuildPlan plan;
  for (int r = 0; r < residues; ++r) {
    // 2.0943951 is 2π/3. Residues therefore step 120 degrees around a circle of radius 1.5 while
    // rising 0.8. Residue r + 3 sits directly above residue r, 2.4 higher, which is closer than
    // the 2.79 N-N threshold at clash 0.9 and many bonds apart.
    const float t = 2.0943951f * static_cast<float>(r);
    const float x = shift + 1.5f * std::cos(t), y = 1.5f * std::sin(t), z = 0.8f * static_cast<float>(r);
    const int resid = first_resid + r;
    s.atoms.push_back(atom("N1", "N", resid, x, y, z));
    // The padded spellings " C1" and " h", and the parent attach name "C1 " below, mean the relax
    // tests only pass if atom names and elements are matched without the surrounding blanks.
    s.atoms.push_back(atom(" C1", "C", resid, x + 0.9f, y + 0.6f, z + 0.2f));
    s.atoms.push_back(atom("H1", " h", resid, x + 1.2f, y + 1.4f, z - 0.3f));
    // n1 counts from first_atom. With the default of 0 it is the index of this residue's N1 in
    // s.atoms.
    const std::uint64_t n1 = first_atom + 3 * static_cast<std::uint64_t>(r);
    s.bonds.push_back({n1, n1 + 1});
    s.bonds.push_back({n1 + 1, n1 + 2});
    // n1 - 2 is the previous residue's C1, because that residue's N1 is n1 - 3. This bond is the
    // same joint the plan edge names.
    if (r > 0) s.bonds.push_back({n1 - 2, n1});
    CompiledBuildNode node;
    node.node_id = "linear." + std::to_string(r + 1);
    plan.nodes.push_back(node);
    if (r > 0) {
      CompiledBuildEdge e;
      // Each edge joins node r - 1 to node r, from the parent's C1 to the child's N1.
      e.parent_node_index = static_cast<std::uint64_t>(r - 1);
      e.child_node_index = static_cast<std::uint64_t>(r);
      e.parent_attach_atom = "C1 ";
      e.child_attach_atom = "N1";
      plan.edges.push_back(e);
    }
  }
  plan.expanded_root_node_id = "linear.1";
  return {s, plan};
}

TEST(OverlapStats, EqualBruteForceWithTheExclusions) {
  // A random cloud with chains, branches, a duplicated and reversed bond, a
  // self bond, coincident atoms and a non-finite position.
  vorn_support::rng::Lcg64 g(2024);
  // 400 atoms scattered in an 18 Å cube, dense enough that well over 50 free pairs overlap at
  // every clash scale tried.
  PackOutput s;
  // Padded, lower-case and empty element strings exercise the normalisation and the default of the
  // radius lookup.
  const char* elements[] = {"C", "H", "N", "O", "S", "Cl", " c ", ""};
  for (int i = 0; i < 400; ++i) {
    const float x = static_cast<float>(g.next_f64() * 18.0), y = static_cast<float>(g.next_f64() * 18.0),
                z = static_cast<float>(g.next_f64() * 18.0);
    s.atoms.push_back(atom("X", elements[g.next_u64() % 8], 1 + i / 10, x, y, z));
    // Chain bonds join i - 1 to i, except that every seventh atom starts a new chain.
    if (i > 0 && i % 7 != 0) s.bonds.push_back({static_cast<std::uint64_t>(i - 1), static_cast<std::uint64_t>(i)});
    // From atom 10 on, every multiple of 5 is also bonded back five atoms, which adds branches and
    // rings.
    if (i > 5 && i % 5 == 0) s.bonds.push_back({static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i - 5)});
  }
  // A reversed and duplicated bond, then a self bond. Neither may change the exclusions.
  s.bonds.push_back({2, 1});
  s.bonds.push_back({1, 2});
  s.bonds.push_back({9, 9});
  // Atom 11 placed exactly on atom 10.
  s.atoms[11].position = s.atoms[10].position;
  // NaN and infinite coordinates. The reference scores every pair involving them as zero overlap.
  s.atoms[12].position = {std::nanf(""), 1.0f, 1.0f};
  s.atoms[13].position = {INFINITY, 1.0f, 1.0f};
  // The context is built once and its excluded pairs are reused for all three clash scales.
  const RelaxTopologyContext ctx = build_relax_topology_context(s.atoms.size(), s.bonds);
  const auto expected = brute_excluded(s.atoms.size(), s.bonds);
  // Compared as a set, so this checks membership only, not the order or uniqueness of pairs().
  const auto listed = ctx.excluded_pairs().pairs();
  const std::set<std::pair<std::uint64_t, std::uint64_t>> listed_set(listed.begin(), listed.end());
  EXPECT_EQ(listed_set, expected);
  for (float clash : {0.9f, 0.6f, 1.3f}) {
    SCOPED_TRACE(clash);
    const OverlapStats want = brute_overlaps(s, clash);
    // Guards against a vacuous comparison with too few overlaps.
    ASSERT_GT(want.overlap_pairs, 50u);
    // The final flag asks for the per-pair list. With false, as on the next line, only the count
    // is kept and the list stays empty.
    expect_same(collect_overlap_stats(s.atoms, positions_of(s.atoms), ctx.excluded_pairs(), clash, true), want);
    const OverlapStats counted = collect_overlap_stats(s.atoms, positions_of(s.atoms), ctx.excluded_pairs(), clash, false);
    EXPECT_TRUE(counted.pairs.empty());
    EXPECT_EQ(counted.overlap_pairs, want.overlap_pairs);
  }
}

TEST(OverlapStats, ContactRadiiThresholdsAndExclusions) {
  // Contact radii: C 1.70, H 1.20, N 1.55, O 1.52, P and S 1.80, and 1.60 for everything else,
  // including Cl, BR, the empty string and X. Lookup ignores case and surrounding blanks,
  // including a trailing no-break space.
  const std::vector<std::pair<const char*, float>> radii = {{"C", 1.70f}, {" c", 1.70f}, {"C \u00a0", 1.70f}, {"h", 1.20f},
                                                            {"N", 1.55f}, {"O", 1.52f},  {"p", 1.80f},        {"S", 1.80f},
                                                            {"Cl", 1.60f}, {"BR", 1.60f}, {"", 1.60f},         {"X", 1.60f}};
  for (const auto& [e, r] : radii) EXPECT_EQ(contact_radius_angstrom(e), r) << "'" << e << "'";

  // Two carbons a distance d apart on the x axis, with no exclusions, at clash 0.9 (threshold
  // 3.06).
  auto pair_at = [](float d) {
    PackOutput s;
    s.atoms = {atom("A", "C", 1, 0, 0, 0), atom("B", "C", 2, d, 0, 0)};
    return collect_overlap_stats(s.atoms, positions_of(s.atoms), ExcludedPairs(), 0.9f, true);
  };
  const OverlapStats at3 = pair_at(3.0f);
  EXPECT_EQ(at3.overlap_pairs, 1u);
  EXPECT_NEAR(at3.max_overlap, 0.06f, 1e-5f);
  // At 3.0599 the overlap is about 0.0001, not above the cutoff. At 3.06 it is exactly zero.
  EXPECT_EQ(pair_at(3.0599f).overlap_pairs, 0u);
  EXPECT_EQ(pair_at(3.06f).overlap_pairs, 0u);
  // Coincident atoms overlap by the full threshold.
  EXPECT_NEAR(pair_at(0.0f).max_overlap, 3.06f, 1e-5f);
  // Lists of different lengths give empty statistics.
  PackOutput one;
  // Two atoms but only one position. The mismatch yields zero overlaps rather than reading past
  // the shorter list.
  one.atoms = {atom("A", "C", 1, 0, 0, 0), atom("B", "C", 1, 0, 0, 0)};
  const std::vector<Vec3f> short_list{{0, 0, 0}};
  EXPECT_EQ(collect_overlap_stats(one.atoms, short_list, ExcludedPairs(), 0.9f, true).overlap_pairs, 0u);

  // A chain a-b-c-d-e at 0.7 angstrom spacing: the 1-2, 1-3 and 1-4 pairs are
  // left out, the 1-5 pair counts.
  PackOutput chain;
  for (int i = 0; i < 5; ++i) chain.atoms.push_back(atom("A", "C", 1, 0.7f * static_cast<float>(i), 0, 0));
  // Repeated and reversed bonds. The adjacency checked below holds each neighbour once, in
  // ascending order.
  chain.bonds = {{0, 1}, {2, 1}, {2, 3}, {3, 2}, {3, 4}};
  const RelaxTopologyContext ctx = build_relax_topology_context(5, chain.bonds);
  EXPECT_EQ(ctx.adjacency, (std::vector<std::vector<std::uint64_t>>{{1}, {0, 2}, {1, 3}, {2, 4}, {3}}));
  // At 0.7 spacing the 1-5 pair (atoms 0 and 4) is 2.8 apart, an overlap of 0.26. Every other pair
  // lies within three bonds.
  const OverlapStats st = collect_overlap_stats(chain.atoms, positions_of(chain.atoms), ctx.excluded_pairs(), 0.9f, true);
  ASSERT_EQ(st.pairs.size(), 1u);
  EXPECT_EQ(std::make_pair(st.pairs[0].a, st.pairs[0].b), std::make_pair(std::uint64_t{0}, std::uint64_t{4}));
  // A bond naming an atom outside the structure is dropped.
  EXPECT_EQ(bond_adjacency(2, {{0, 5}, {1, 0}}), (std::vector<std::vector<std::uint64_t>>{{1}, {0}}));
}

TEST(OverlapStats, StatusSummaryPrefersRelaxThenCleanupThenStructure) {
  RelaxReport relax;
  relax.final_overlap_pairs = 0;
  relax.final_max_clash = 0.0f;
  RelaxReport cleanup;
  cleanup.final_overlap_pairs = 3;
  cleanup.final_max_clash = 0.2f;
  PackOutput s;
  s.atoms = {atom("A", "C", 1, 0, 0, 0), atom("B", "C", 2, 1, 0, 0), atom("C", "C", 3, 5, 0, 0)};
  s.bonds = {{0, 1}};

  // A relax report takes precedence. Its zero pairs make the status "clear", and the cleanup
  // report's three pairs are ignored.
  const OverlapStatusSummary r = overlap_status_summary(&s, cleanup, relax);
  EXPECT_EQ(r.status, "clear");
  EXPECT_TRUE(r.may_report_no_overlaps);
  EXPECT_EQ(r.report_source, "relax");
  // Without a relax report the cleanup figures are used as they stand.
  const OverlapStatusSummary c = overlap_status_summary(&s, cleanup, std::nullopt);
  EXPECT_EQ(c.status, "remaining");
  EXPECT_EQ(c.overlap_pairs, 3u);
  EXPECT_EQ(c.report_source, "solver_cleanup");
  s.atoms[2].position = {2.0f, 0.0f, 0.0f};  // 1 angstrom from B, 2 from A (a 1-2 and a free pair)
  // With neither report the structure itself is measured. The expected 3.06 threshold shows the
  // measurement uses clash 0.9.
  const OverlapStatusSummary m = overlap_status_summary(&s, std::nullopt, std::nullopt);
  EXPECT_EQ(m.report_source, "final_structure");
  // Atom C has no bond, so both A-C (2 Å) and B-C (1 Å) count, while the bonded A-B pair is
  // excluded. The maximum comes from B-C: 3.06 - 1.0.
  EXPECT_EQ(m.overlap_pairs, 2u);
  EXPECT_NEAR(*m.max_overlap_angstrom, 3.06f - 1.0f, 1e-5f);
  // With no structure and no reports, every optional field stays empty, but the metric name is
  // still filled in.
  const OverlapStatusSummary none = overlap_status_summary(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(none.status, "not_evaluated");
  EXPECT_FALSE(none.may_report_no_overlaps);
  EXPECT_EQ(none.metric, "vdw_overlap_pairs_excluding_1_2_1_3_and_1_4");
  EXPECT_FALSE(none.report_source || none.overlap_pairs || none.max_overlap_angstrom);
}

float distance(const Vec3f& a, const Vec3f& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

Vec3f centroid(const PackOutput& s) {
  double c[3] = {0, 0, 0};
  for (const AtomRecord& a : s.atoms)
    for (int k = 0; k < 3; ++k) c[k] += a.position[k];
  return {static_cast<float>(c[0] / s.atoms.size()), static_cast<float>(c[1] / s.atoms.size()),
          static_cast<float>(c[2] / s.atoms.size())};
}

// The report's overlap figures, before and after, are those of a brute-force count.
void expect_report_counts(const RelaxReport& r, const OverlapStats& before, const PackOutput& after, float clash) {
  const OverlapStats now = brute_overlaps(after, clash);
  EXPECT_EQ(r.initial_overlap_pairs, before.overlap_pairs);
  EXPECT_EQ(r.initial_max_clash, before.max_overlap);
  EXPECT_EQ(r.final_overlap_pairs, now.overlap_pairs);
  EXPECT_EQ(r.final_max_clash, now.max_overlap);
}

TEST(GraphSpringRelax, SeparatesResiduesAsRigidBodies) {
  // Nine residues, 27 atoms. Residues three apart overlap.
  auto [s, plan] = coiled_chain(9);
  const PackOutput start = s;
  const OverlapStats before = brute_overlaps(s, 0.9f);
  ASSERT_GT(before.overlap_pairs, 5u);
  RelaxSpec spec;
  spec.steps = 200;
  // The raw-coordinates path is only passed through, and it reappears in the report.
  const RelaxReport r = relax_graph_spring_output(s, plan, spec, std::string("raw.pdb"), 1.54f);
  expect_report_counts(r, before, s, 0.9f);
  EXPECT_LT(r.final_overlap_pairs, before.overlap_pairs);
  EXPECT_EQ(r.mode, "graph_spring");
  EXPECT_EQ(r.steps_requested, 200u);
  EXPECT_GE(r.steps_executed, 1u);
  // A graph-spring pass on its own reports neither a movable atom count nor a fallback.
  EXPECT_FALSE(r.movable_atom_count || r.fallback_mode);
  EXPECT_EQ(r.raw_coordinates, "raw.pdb");
  // Residues move rigidly, the root residue only by the common recentring, the centroid stays.
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    for (std::size_t j = i + 1; j < s.atoms.size(); ++j) {
      if (s.atoms[i].resid != s.atoms[j].resid) continue;
      EXPECT_NEAR(distance(s.atoms[i].position, s.atoms[j].position), distance(start.atoms[i].position, start.atoms[j].position), 1e-4f);
    }
  }
  // The overall centroid is unchanged, which shows the common recentring.
  const Vec3f c0 = centroid(start), c1 = centroid(s);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c0[k], c1[k], 1e-4f);
  float largest = 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const float d = distance(s.atoms[i].position, start.atoms[i].position);
    largest = std::max(largest, d);
    sum += static_cast<double>(d) * d;
  }
  // The maximum displacement must equal, exactly, the float distance computed here from the same
  // positions.
  EXPECT_EQ(r.max_atom_displacement_angstrom, largest);
  EXPECT_NEAR(r.rms_displacement, std::sqrt(sum / s.atoms.size()), 1e-5);
}

TEST(GraphSpringRelax, EarlyReportsAndSingleResidue) {
  auto [s, plan] = coiled_chain(6);
  const PackOutput start = s;
  RelaxSpec none;
  none.steps = 0;
  // Zero steps: nothing moves, and the final figures repeat the initial ones.
  const RelaxReport r0 = relax_graph_spring_output(s, plan, none, std::nullopt, 1.5f);
  EXPECT_EQ(r0.steps_executed, 0u);
  EXPECT_EQ(r0.final_overlap_pairs, r0.initial_overlap_pairs);
  EXPECT_EQ(r0.rms_displacement, 0.0f);
  for (std::size_t i = 0; i < s.atoms.size(); ++i) EXPECT_EQ(s.atoms[i].position, start.atoms[i].position);
  // One residue, the root: no force, one step, nothing moves beyond the recentring's rounding.
  auto [one, one_plan] = coiled_chain(1);
  const PackOutput one_start = one;
  // A default spec requests 64 steps. A lone root residue has no spring, so the run stops after
  // one step.
  const RelaxReport r1 = relax_graph_spring_output(one, one_plan, RelaxSpec{}, std::nullopt, 1.5f);
  EXPECT_EQ(r1.steps_executed, 1u);
  EXPECT_EQ(r1.steps_requested, 64u);
  EXPECT_LT(r1.max_atom_displacement_angstrom, 1e-5f);
  PackOutput empty;
  // An empty structure with a six-node plan executes no steps.
  EXPECT_EQ(relax_graph_spring_output(empty, plan, RelaxSpec{}, std::nullopt, 1.5f).steps_executed, 0u);
}

TEST(TargetedStericRelax, RemovesOverlapsNearTheClashesOnly) {
  // The coil plus a far, clean chain: nothing of the far chain may move.
  auto [s, plan] = coiled_chain(9);
  const std::size_t far_from = s.atoms.size();
  for (std::size_t i = 0; i < 5; ++i) {
    // A far chain of carbons 1.5 Å apart at x = 60. Its non-excluded pairs are at least 6 Å apart,
    // so it adds no overlap.
    s.atoms.push_back(atom("C1", "C", 20 + static_cast<int>(i), 60.0f + 1.5f * static_cast<float>(i), 0, 0));
    if (i > 0) s.bonds.push_back({far_from + i - 1, far_from + i});
  }
  const PackOutput start = s;
  const OverlapStats before = brute_overlaps(s, 0.9f);
  ASSERT_GT(before.overlap_pairs, 5u);

  const RelaxReport r = relax_targeted_steric_output(s, RelaxSpec{}, std::nullopt);
  expect_report_counts(r, before, s, 0.9f);
  EXPECT_LT(r.final_overlap_pairs, before.overlap_pairs);
  EXPECT_EQ(r.mode, "targeted_steric");
  EXPECT_EQ(r.steps_requested, 64u);
  EXPECT_GT(r.steps_executed, 0u);
  ASSERT_TRUE(r.movable_atom_count);
  EXPECT_GT(*r.movable_atom_count, 0u);
  // The movable atom count is at most the size of the coil, so no atom of the far chain is
  // included.
  EXPECT_LE(*r.movable_atom_count, far_from);
  EXPECT_FALSE(r.raw_coordinates);
  // Far-chain positions must be bit-identical to the start.
  for (std::size_t i = far_from; i < s.atoms.size(); ++i) EXPECT_EQ(s.atoms[i].position, start.atoms[i].position) << i;
  // Bonds stay close to their lengths.
  for (const auto& [a, b] : s.bonds)
    EXPECT_NEAR(distance(s.atoms[a].position, s.atoms[b].position), distance(start.atoms[a].position, start.atoms[b].position), 0.25f);
  // Deterministic.
  PackOutput again = start;
  // A second run from the same start must give an equal report and identical positions.
  const RelaxReport r2 = relax_targeted_steric_output(again, RelaxSpec{}, std::nullopt);
  EXPECT_EQ(r2, r);
  for (std::size_t i = 0; i < s.atoms.size(); ++i) EXPECT_EQ(again.atoms[i].position, s.atoms[i].position);
}

TEST(TargetedStericRelax, EarlyReportsAndCoincidentAtoms) {
  PackOutput clean;
  clean.atoms = {atom("A", "C", 1, 0, 0, 0), atom("B", "C", 2, 5, 0, 0)};
  // An already clean structure returns before any step, with zero movable atoms, and still echoes
  // the raw path.
  const RelaxReport r = relax_targeted_steric_output(clean, RelaxSpec{}, std::string("raw.pdb"));
  EXPECT_EQ(r.steps_executed, 0u);
  EXPECT_EQ(r.movable_atom_count, 0u);
  EXPECT_EQ(r.raw_coordinates, "raw.pdb");

  PackOutput twin;
  // Two unbonded atoms in different residues at the same point.
  twin.atoms = {atom("A", "C", 1, 1, 2, 3), atom("B", "C", 2, 1, 2, 3)};
  RelaxSpec zero;
  zero.steps = 0;
  // Zero steps leave the twins in place, and the report still counts their overlap.
  const RelaxReport r0 = relax_targeted_steric_output(twin, zero, std::nullopt);
  EXPECT_EQ(r0.steps_executed, 0u);
  EXPECT_EQ(r0.final_overlap_pairs, 1u);
  EXPECT_EQ(twin.atoms[0].position, (Vec3f{1, 2, 3}));

  // Coincident atoms 0 and 1 separate along the direction made from their indices.
  const RelaxReport r1 = relax_targeted_steric_output(twin, RelaxSpec{}, std::nullopt);
  EXPECT_GT(r1.steps_executed, 0u);
  const Vec3f d0{twin.atoms[0].position[0] - 1, twin.atoms[0].position[1] - 2, twin.atoms[0].position[2] - 3};
  const float len = std::sqrt(d0[0] * d0[0] + d0[1] * d0[1] + d0[2] * d0[2]);
  ASSERT_GT(len, 0.01f);
  const Vec3f expected{-0.8884f, 0.0281f, -0.4582f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(d0[k] / len, expected[k], 2e-3f);
    const Vec3f origin{1, 2, 3};
    EXPECT_NEAR(twin.atoms[1].position[k] - origin[k], -d0[k], 1e-5f);
  }
}

TEST(TargetedStericRelax, ShellsAndBondRestoration) {
  // A chain 0-1-2-3-4-5 with a branch 2-6; seeds {0}.
  const std::vector<std::vector<std::uint64_t>> adj{{1}, {0, 2}, {1, 3, 6}, {2, 4}, {3, 5}, {4}, {2}};
  // Seed 99 is outside the structure and ignored. Depth is capped at 2, so atom 6 (three bonds
  // away via 0-1-2-6) and atoms 3 to 5 get no depth.
  const auto depths = movable_overlap_shell_depths(7, adj, {0, 99}, 2);
  EXPECT_EQ(depths, (std::vector<std::optional<std::uint64_t>>{0, 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Each atom takes its bond distance to the nearest seed. Atom 3 is two bonds from seed 5, and
  // atom 6 is three bonds from both seeds, so it stays outside.
  const auto two = movable_overlap_shell_depths(7, adj, {0, 5}, 2);
  EXPECT_EQ(two, (std::vector<std::optional<std::uint64_t>>{0, 1, 2, 2, 1, 0, std::nullopt}));

  std::vector<Vec3f> p{{0, 0, 0}, {1.5f, 0, 0}, {3.00005f, 0, 0}, {10, 0, 0}, {11, 0, 0}};
  const std::vector<BondTarget> targets{{0, 1, 1.0f}, {1, 2, 1.5f}, {3, 4, 0.5f}};
  // Atoms 0 and 2 are movable. Atom 1 and atoms 3 and 4 are fixed.
  const std::vector<std::optional<std::uint64_t>> shell{0, std::nullopt, 1, std::nullopt, std::nullopt};
  restore_targeted_steric_bonds(p, targets, shell, 1.0f);
  // Only atom 0 moves on the first bond: two visits halve the 0.5 stretch twice.
  EXPECT_NEAR(p[0][0], 0.375f, 1e-6f);
  // Fixed atom 1 stays put, so atom 0 alone takes the correction, ending with a bond length of 1.5
  // - 0.375 = 1.125.
  EXPECT_EQ(p[1], (Vec3f{1.5f, 0, 0}));
  EXPECT_EQ(p[2], (Vec3f{3.00005f, 0, 0}));  // movable, but within 0.0001 of its target
  EXPECT_EQ(p[3], (Vec3f{10, 0, 0}));        // both ends outside the shell
  // Target lengths are read from the current positions, so bond {0,1} gets 1.125. The self bond
  // {1,1} has length 0 and is raised to 0.001. Bond {0,9} is dropped because atom 9 does not
  // exist.
  EXPECT_EQ(bond_targets({{0, 1}, {1, 1}, {0, 9}}, p),
            (std::vector<BondTarget>{{0, 1, 1.125f}, {1, 1, 0.001f}}));
}

TEST(RelaxDriver, ModesAndFallback) {
  // Each row gives input steps, step scale and clash scale, then the expected fallback values.
  // These rows show steps brought into the range 24 to 128, step scale into 0.2 to 0.5, a given
  // clash kept, and unset values defaulting to 64, 0.25 and 0.9.
  const std::vector<std::tuple<std::optional<std::size_t>, std::optional<float>, std::optional<float>, std::size_t, float, float>>
      clamps = {{10, 0.05f, 1.2f, 24, 0.2f, 1.2f}, {500, 0.9f, std::nullopt, 128, 0.5f, 0.9f},
                {std::nullopt, std::nullopt, std::nullopt, 64, 0.25f, 0.9f}};
  for (const auto& [steps, step_scale, clash, f_steps, f_scale, f_clash] : clamps) {
    RelaxSpec in;
    in.steps = steps;
    in.step_scale = step_scale;
    in.clash_scale = clash;
    const RelaxSpec f = fallback_relax_spec(in);
    EXPECT_EQ(f.mode, "targeted_steric");
    EXPECT_EQ(f.steps, f_steps);
    EXPECT_EQ(f.step_scale, f_scale);
    EXPECT_EQ(f.clash_scale, f_clash);
  }

  auto [s, plan] = coiled_chain(9);
  const PackOutput start = s;
  // "targeted_stearic" is the targeted-steric relax, nothing else.
  RelaxSpec stearic;
  // The spelling "targeted_stearic" must give exactly the same report as "targeted_steric".
  stearic.mode = "targeted_stearic";
  PackOutput t1 = start, t2 = start;
  RelaxSpec steric = stearic;
  steric.mode = "targeted_steric";
  EXPECT_EQ(relax_built_output(t1, plan, stearic, std::nullopt, 1.5f), relax_targeted_steric_output(t2, steric, std::nullopt));

  // One graph-spring step leaves overlaps: the fallback pass follows.
  RelaxSpec short_spring;
  // Mixed case is accepted, and the report gives the mode as "graph_spring".
  short_spring.mode = "Graph_Spring";
  short_spring.steps = 1;
  const OverlapStats before = brute_overlaps(s, 0.9f);
  // One spring step leaves overlaps, so a fallback of 24 steps (the clamped minimum for an input
  // of 1) follows, and 1 + 24 = 25 steps are reported as requested.
  const RelaxReport r = relax_built_output(s, plan, short_spring, std::string("raw.pdb"), 1.5f);
  EXPECT_EQ(r.mode, "graph_spring");
  EXPECT_EQ(r.fallback_mode, "targeted_steric");
  EXPECT_EQ(r.fallback_steps_requested, 24u);
  EXPECT_EQ(r.steps_requested, 25u);
  // The pre-fallback figures record the state between the two passes.
  ASSERT_TRUE(r.pre_fallback_overlap_pairs);
  EXPECT_GT(*r.pre_fallback_overlap_pairs, 0u);
  EXPECT_TRUE(r.movable_atom_count);
  EXPECT_EQ(r.raw_coordinates, "raw.pdb");
  // The initial figures describe the structure before the spring pass, and the final ones the
  // structure after the fallback.
  expect_report_counts(r, before, s, 0.9f);
  EXPECT_LT(r.final_overlap_pairs, *r.pre_fallback_overlap_pairs);
  float largest = 0.0f;
  // The maximum displacement is measured from the original start across both passes.
  for (std::size_t i = 0; i < s.atoms.size(); ++i) largest = std::max(largest, distance(s.atoms[i].position, start.atoms[i].position));
  EXPECT_EQ(r.max_atom_displacement_angstrom, largest);

  // A clean structure: the graph-spring report alone.
  PackOutput clean;
  clean.atoms = {atom("A", "C", 1, 0, 0, 0), atom("B", "C", 2, 5, 0, 0)};
  // Two nodes with no edges and no root id. Since the atoms are 5 Å apart there is nothing to fix,
  // and no fallback field is filled.
  CompiledBuildPlan two;
  two.nodes.resize(2);
  const RelaxReport c = relax_built_output(clean, two, RelaxSpec{}, std::nullopt, 1.5f);
  EXPECT_EQ(c.final_overlap_pairs, 0u);
  EXPECT_FALSE(c.fallback_mode || c.fallback_steps_requested || c.pre_fallback_max_clash || c.movable_atom_count);
}

TEST(TargetedStericRelax, HoldsTheAnglesOfAtomsOnOneCentre) {
  // Two carbons press the hydrogens of a CH2 toward each other. The overlap
  // measure never sees the H-H pair (1-3), so only the held angle keeps the
  // hydrogens apart; with bond lengths held alone they end 0.34 apart.
  PackOutput s;
  // Each C-H bond is about 1.09 Å and the H-H distance is 1.78 Å. X1 sits 1.11 Å from H1, well
  // inside the C-H threshold of 2.61 at clash 0.9; X2 is placed the same way at H2.
  s.atoms = {atom("C", "C", 1, 0, 0, 0), atom("H1", "H", 1, 0.89f, 0, 0.63f), atom("H2", "H", 1, -0.89f, 0, 0.63f),
             atom("X1", "C", 2, 2.0f, 0, 0.63f), atom("X2", "C", 3, -2.0f, 0, 0.63f)};
  s.bonds = {{0, 1}, {0, 2}};
  const PackOutput start = s;
  const RelaxReport r = relax_targeted_steric_output(s, RelaxSpec{}, std::nullopt);
  EXPECT_GT(r.initial_overlap_pairs, 0u);
  EXPECT_EQ(r.final_overlap_pairs, 0u);
  auto d = [](const PackOutput& x, int i, int j) { return distance(x.atoms[i].position, x.atoms[j].position); };
  // The H-H distance, which is held through its angle target, stays within 0.05 of 1.78. The bond
  // lengths stay within 0.02.
  EXPECT_NEAR(d(s, 1, 2), d(start, 1, 2), 0.05f);
  EXPECT_NEAR(d(s, 0, 1), d(start, 0, 1), 0.02f);
  EXPECT_NEAR(d(s, 0, 2), d(start, 0, 2), 0.02f);

  // The angle targets: every two neighbours of every atom, in list order.
  const std::vector<std::vector<std::uint64_t>> adj{{1, 2}, {0}, {0, 3}, {2}};
  const std::vector<Vec3f> p{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 2, 0}};
  // Atom 0 has neighbours 1 and 2, giving a target of |p1 - p2| = √5. Atom 2 has neighbours 0 and
  // 3, giving |p0 - p3| = 2. Atoms with a single neighbour contribute nothing.
  EXPECT_EQ(angle_targets(adj, p), (std::vector<BondTarget>{{1, 2, std::sqrt(5.0f)}, {0, 3, 2.0f}}));
}

TEST(RelaxDriver, UndoesAPassThatAddsASevereClash) {
  // Ten springs pull residue 2 onto the root in one long step, dropping its
  // hydrogen 0.36 angstrom from the root's carbon: the graph-spring pass
  // alone leaves that clash, the driver puts the structure back.
  PackOutput s;
  // H atom T is bonded to Q, about 1.6 Å away. P is unbonded to both.
  s.atoms = {atom("P", "C", 1, 0, 0, 0), atom("Q", "C", 2, 6.0f, 0, 0), atom("T", "H", 2, 4.4f, 0.1f, 0)};
  s.bonds = {{1, 2}};
  CompiledBuildPlan plan;
  plan.nodes.resize(2);
  plan.nodes[0].node_id = "linear.1";
  plan.expanded_root_node_id = "linear.1";
  // Ten identical edges put ten springs in parallel between P and Q.
  for (int k = 0; k < 10; ++k) {
    CompiledBuildEdge e;
    e.parent_node_index = 0;
    e.child_node_index = 1;
    e.parent_attach_atom = "P";
    e.child_attach_atom = "Q";
    plan.edges.push_back(e);
  }
  RelaxSpec leap;
  leap.steps = 1;
  leap.step_scale = 1.0f;
  const PackOutput start = s;
  // The guard is built from the start structure, which has no severe fault.
  const QualityGuard guard(start);
  EXPECT_EQ(guard.severe_faults(start), 0u);

  PackOutput alone = start;
  relax_graph_spring_output(alone, plan, leap, std::nullopt, 1.5f);
  EXPECT_LT(distance(alone.atoms[0].position, alone.atoms[2].position), 0.8f);
  EXPECT_EQ(guard.severe_faults(alone), 1u);

  // The driver sees the new severe fault and restores the start positions. The report still counts
  // the step taken, but shows the initial overlaps and zero displacement.
  const RelaxReport r = relax_built_output(s, plan, leap, std::nullopt, 1.5f);
  for (std::size_t i = 0; i < s.atoms.size(); ++i) EXPECT_EQ(s.atoms[i].position, start.atoms[i].position);
  EXPECT_EQ(r.steps_executed, 1u);
  EXPECT_EQ(r.final_overlap_pairs, r.initial_overlap_pairs);
  EXPECT_EQ(r.final_max_clash, r.initial_max_clash);
  EXPECT_EQ(r.rms_displacement, 0.0f);
  EXPECT_EQ(r.max_atom_displacement_angstrom, 0.0f);

  // A bond stretched past the quality check's limit is a fault as well.
  PackOutput stretched = start;
  stretched.atoms[2].position = {6.0f, 3.7f, 0.0f};  // 1.6 -> 3.7: beyond 1.6 + 2
  EXPECT_EQ(guard.severe_faults(stretched), 1u);
  // At 3.5 Å the bond is not a fault, so for this bond the limit lies between 3.5 and 3.7.
  stretched.atoms[2].position = {6.0f, 3.5f, 0.0f};
  EXPECT_EQ(guard.severe_faults(stretched), 0u);
}

// The training oligomer of the PMMA bundle (CH3-[CH2-C(CH3)(COOCH3)]3-H) with
// the bonds tleap wrote into its topology, and its five residues as a linear
// plan joined the way the bundle's junctions join them.
std::pair<PackOutput, vorn_structure::io::amber::AmberTopology> training_oligomer() {
  // The data files live under the source tree named by VORN_SOURCE_DIR.
  const std::string data = std::string(VORN_SOURCE_DIR) + "/tests/data/polymer/";
  auto mol = vorn_structure::io::read_molecule(data + "pmma_training.pdb", std::nullopt, false, false, std::nullopt);
  auto top = vorn_structure::io::amber::read_prmtop_topology(data + "pmma_training.prmtop");
  EXPECT_TRUE(mol.ok() && top.ok());
  PackOutput s;
  // On a read failure an empty structure is returned, and the caller's size assertions then fail
  // without dereferencing a failed result.
  if (!mol.ok() || !top.ok()) return {s, {}};
  s.atoms = mol->atoms;
  // Each bond is stored low index first and the list is sorted, so the result does not depend on
  // the order of the topology file.
  for (const auto& [a, b] : top->bonds) s.bonds.emplace_back(std::min(a, b), std::max(a, b));
  std::sort(s.bonds.begin(), s.bonds.end());
  return {s, *top};
}

TEST(RelaxDriver, LeavesTheUndistortedTrainingOligomerAsItIs) {
  auto [s, top] = training_oligomer();
  // 50 atoms and 49 bonds: one bond fewer than atoms.
  ASSERT_EQ(s.atoms.size(), 50u);
  ASSERT_EQ(s.bonds.size(), 49u);

  // The pairs the overlap measure leaves out are the excluded atoms of the
  // topology tleap wrote (each pair listed once, at its lower atom, 1-based).
  std::set<std::pair<std::uint64_t, std::uint64_t>> tleap;
  // Atom i lists 1-based partners, and 0 means none. The j - 1 converts a partner to the 0-based
  // pair (i, j - 1) with i lower, the same form excluded_pairs uses.
  for (std::uint64_t i = 0; i < top.excluded_atoms.size(); ++i)
    for (std::uint64_t j : top.excluded_atoms[i])
      if (j != 0) tleap.insert({i, j - 1});
  const RelaxTopologyContext ctx = build_relax_topology_context(s.atoms.size(), s.bonds);
  const auto listed = ctx.excluded_pairs().pairs();
  const std::set<std::pair<std::uint64_t, std::uint64_t>> ours(listed.begin(), listed.end());
  EXPECT_EQ(ours, tleap);
  EXPECT_GT(ours.size(), 200u);

  CompiledBuildPlan plan;
  // Row r holds the atom where residue r is attached to its parent, then the atom where its child
  // attaches. The edge into residue r therefore takes the previous row's second name as parent
  // atom and row r's first name as child atom, so the empty strings at both ends are never used.
  const char* attach[5][2] = {{"", "C1"}, {"C1", "C2"}, {"C1", "C2"}, {"C1", "C2"}, {"H1", ""}};
  for (int r = 0; r < 5; ++r) {
    CompiledBuildNode node;
    node.node_id = "linear." + std::to_string(r + 1);
    plan.nodes.push_back(node);
    if (r == 0) continue;
    CompiledBuildEdge e;
    e.parent_node_index = static_cast<std::uint64_t>(r - 1);
    e.child_node_index = static_cast<std::uint64_t>(r);
    e.parent_attach_atom = attach[r - 1][1];
    e.child_attach_atom = attach[r][0];
    plan.edges.push_back(e);
  }
  plan.expanded_root_node_id = "linear.1";

  // The pre-relaxation of the random-walk builds: correct geometry has only a
  // few shallow contacts four or more bonds apart, and nothing may bend it.
  const PackOutput start = s;
  RelaxSpec spec;
  spec.mode = "graph_spring";
  spec.steps = 64;
  const RelaxReport r = relax_built_output(s, plan, spec, std::nullopt, 3.0f);
  // The correct geometry starts with at most three shallow contacts, each under 0.05 Å.
  EXPECT_LE(r.initial_overlap_pairs, 3u);
  EXPECT_LT(r.initial_max_clash, 0.05f);
  EXPECT_LE(r.final_overlap_pairs, r.initial_overlap_pairs);
  // No atom may move 0.05 Å or more, and the bond lengths must stay within 0.01.
  EXPECT_LT(r.max_atom_displacement_angstrom, 0.05f);
  for (std::size_t i = 0; i < s.atoms.size(); ++i)
    EXPECT_LT(distance(s.atoms[i].position, start.atoms[i].position), 0.05f) << i;
  for (const auto& [a, b] : s.bonds)
    EXPECT_NEAR(distance(s.atoms[a].position, s.atoms[b].position), distance(start.atoms[a].position, start.atoms[b].position), 0.01f);
  // Angle targets taken from the start geometry. Every 1-3 distance must stay within 0.03 of its
  // starting value.
  for (const BondTarget& t : angle_targets(ctx.adjacency, positions_of(start.atoms)))
    EXPECT_NEAR(distance(s.atoms[t.a].position, s.atoms[t.b].position), t.target_length, 0.03f);
}

}  // namespace
