// Term signatures, transferred-term assignment, the topology transfer, the
// net charge derivations and the charge manifest.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vorn-build/src/polymer/charges.hpp"
#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-build/src/polymer/prmtop_transfer.hpp"
#include "vorn-build/src/polymer/term_assignment.hpp"
#include "vorn-build/tests/polymer_fixtures.hpp"

namespace {

using namespace vorn_build::polymer;
namespace fs = std::filesystem;
using vorn_structure::io::amber::AmberTopology;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/polymer/";

// Builds a fresh, empty directory for one test under the gtest temp root. The process id in the
// path keeps concurrent test processes apart, and remove_all clears whatever an earlier call with
// the same name left there.
fs::path scratch(const std::string& name) {
  const fs::path p = fs::path(testing::TempDir()) / ("vorn_transfer_" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Pair and angle signatures compare equal when reversed. In the improper checks, the signature
// ignores how the outer atoms are ordered around the second argument, but moving a different atom
// into that second slot gives a different signature.
TEST(TermSignatures, CanonicalForms) {
  EXPECT_EQ(canonical_pair_signature("b", "a"), canonical_pair_signature("a", "b"));
  // The pair is ordered by plain string comparison, so "C10" sorts before "C2"; the next line pins
  // that ordering down.
  EXPECT_EQ(canonical_pair_signature("C2", "C10"), (PairSignature{"C10", "C2"}));
  EXPECT_LT(std::string("C1"), std::string("C10"));
  EXPECT_EQ(canonical_angle_signature("r", "q", "p"), canonical_angle_signature("p", "q", "r"));
  EXPECT_EQ(canonical_dihedral_signature("d", "c", "b", "a"), (DihedralSignature{"a", "b", "c", "d"}));
  EXPECT_EQ(canonical_improper_signature("x", "m", "z", "y"), canonical_improper_signature("y", "m", "x", "z"));
  EXPECT_NE(canonical_improper_signature("m", "x", "y", "z"), canonical_improper_signature("x", "m", "y", "z"));
  // A label is name and trimmed type joined by a colon. An empty type list falls back to the atom
  // name, an index past both lists gives X:X, and a blank type gives X.
  EXPECT_EQ(term_label({"C1"}, {" c3 "}, 0), "C1:c3");
  EXPECT_EQ(term_label({"O3"}, {}, 0), "O3:O3");
  EXPECT_EQ(term_label({}, {}, 4), "X:X");
  EXPECT_EQ(type_label({"  "}, 0), "X");
  // The error joins the name:type labels of the term's atoms with " - ", in the order the atoms
  // were given.
  EXPECT_EQ(missing_transferred_term_error("angle", {0, 1, 2}, {"C2", "O3", "C4"}, {"c3", "os", "c3"}).to_string(),
            "invalid config: source topology does not provide angle typing for transferred term C2:c3 - O3:os - C4:c3");
}

// A source of five atoms: C1(c3)-C2(c3)-C3(c)(-O1(o))-O2(os).
AmberTopology small_source() {
  // Bond, angle, dihedral and improper type indices are distinct per term, so each assertion below
  // can tell which source term a transferred term was typed from.
  AmberTopology s;
  s.atom_names = {"C1", "C2", "C3", "O1", "O2"};
  s.amber_atom_types = {"c3", "c3", "c", "o", "os"};
  s.bonds = {{0, 1}, {1, 2}, {2, 3}, {2, 4}};
  s.bond_type_indices = {1, 2, 3, 4};
  s.angles = {{{0, 1, 2}}, {{1, 2, 3}}, {{1, 2, 4}}, {{3, 2, 4}}};
  s.angle_type_indices = {1, 2, 3, 4};
  // The first two dihedrals share atoms 0-1-2-3 with types 7 and 9, a two-term dihedral.
  s.dihedrals = {{{0, 1, 2, 3}}, {{0, 1, 2, 3}}, {{0, 1, 2, 4}}};
  s.dihedral_type_indices = {7, 9, 8};
  s.impropers = {{{1, 3, 2, 4}}};  // centre C3 third, as AMBER writes it
  s.improper_type_indices = {5};
  return s;
}

TEST(TermAssignment, TypesTermsAgainstTheSource) {
  const AmberTopology s = small_source();
  // The source's own molecule, bonds listed in another order.
  auto own = rebuild_transferred_term_assignments(s, s.atom_names, s.amber_atom_types, {{2, 4}, {1, 0}, {1, 2}, {3, 2}});
  ASSERT_TRUE(own.ok()) << own.error().to_string();
  const auto& t = own.value();
  // Types follow the target's bond order: {2,4} is C3-O2 (type 4), {1,0} is C1-C2 (1), {1,2} is
  // C2-C3 (2) and {3,2} is C3-O1 (3).
  EXPECT_EQ(t.bond_type_indices, (std::vector<uint64_t>{4, 1, 2, 3}));
  // Angles come from the bond graph: one centred on C2 and three on C3 (which has C2, O1 and O2 as
  // neighbours), so four.
  EXPECT_EQ(t.angles.size(), 4u);
  // The two-term dihedral is listed twice, 7 then 9.
  EXPECT_EQ(t.dihedrals, (std::vector<std::array<uint64_t, 4>>{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 4}}));
  EXPECT_EQ(t.dihedral_type_indices, (std::vector<uint64_t>{7, 9, 8}));
  // The improper keeps the source's atom order, centre third.
  EXPECT_EQ(t.impropers, (std::vector<std::array<uint64_t, 4>>{{1, 3, 2, 4}}));
  EXPECT_EQ(t.improper_type_indices, (std::vector<uint64_t>{5}));

  // A repeated residue: named signatures repeat, each term is typed once.
  AmberTopology twice = s;
  // The copy appends a second residue with indices shifted by 5. Its angles and impropers stay
  // those of the first copy only.
  for (const auto& n : s.atom_names) twice.atom_names.push_back(n);
  for (const auto& n : s.amber_atom_types) twice.amber_atom_types.push_back(n);
  for (auto [a, b] : s.bonds) twice.bonds.emplace_back(a + 5, b + 5);
  for (auto k : s.bond_type_indices) twice.bond_type_indices.push_back(k);
  for (auto d : s.dihedrals) twice.dihedrals.push_back({d[0] + 5, d[1] + 5, d[2] + 5, d[3] + 5});
  for (auto k : s.dihedral_type_indices) twice.dihedral_type_indices.push_back(k);
  // The target is the single five-atom residue. Its name signatures match terms in both copies,
  // yet each target dihedral is typed once and nothing is doubled.
  auto rep = rebuild_transferred_term_assignments(twice, s.atom_names, s.amber_atom_types, s.bonds);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep.value().dihedral_type_indices, (std::vector<uint64_t>{7, 9, 8}));

  // Type fallback: a new atom name of a known type.
  std::vector<std::string> names = s.atom_names;
  // Renaming C1 to CX breaks the name match, so the C1-C2 bond is typed by its c3-c3 type
  // signature, which gives index 1.
  names[0] = "CX";
  auto by_type = rebuild_transferred_term_assignments(s, names, s.amber_atom_types, s.bonds);
  ASSERT_TRUE(by_type.ok()) << by_type.error().to_string();
  EXPECT_EQ(by_type.value().bond_type_indices[0], 1u);

  // The first named match wins; an inconsistent type signature types nothing.
  AmberTopology dup = s;
  // The extra {0,1} bond gets type 5 while the first {0,1} bond now has type 3, so the c3-c3
  // signature maps to both 3 and 5.
  dup.bonds.push_back({0, 1});
  dup.bond_type_indices = {3, 2, 3, 4, 5};
  // With the original names, the first named {0,1} match (type 3) wins. With CX only the type
  // signature is left, and its two conflicting indices leave the bond untyped, which is an error.
  EXPECT_EQ(rebuild_transferred_term_assignments(dup, s.atom_names, s.amber_atom_types, s.bonds).value().bond_type_indices[0], 3u);
  EXPECT_EQ(rebuild_transferred_term_assignments(dup, names, s.amber_atom_types, s.bonds).error().to_string(),
            "invalid config: source topology does not provide bond typing for transferred term CX:c3 - C2:c3");

  // An improper centre with a fourth neighbour needs all four triples typed.
  std::vector<std::string> n6 = s.atom_names, t6 = s.amber_atom_types;
  // N9 bonded to C3 gives C3 a fourth neighbour. With the source angles cleared, the first failure
  // is a dihedral through N9 that the source cannot type, so dihedrals are checked before
  // impropers.
  n6.push_back("N9");
  t6.push_back("n");
  AmberTopology with_n = s;
  with_n.atom_names = n6;
  with_n.amber_atom_types = t6;
  with_n.bonds.push_back({2, 5});
  with_n.bond_type_indices.push_back(6);
  with_n.angles.clear();
  with_n.angle_type_indices.clear();
  auto four = rebuild_transferred_term_assignments(with_n, n6, t6, with_n.bonds);
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().to_string().rfind("invalid config: source topology does not provide dihedral typing", 0), 0u);
  // With no source dihedrals no dihedral is demanded, and the failure moves to the improper triple
  // involving N9.
  with_n.dihedrals.clear();
  with_n.dihedral_type_indices.clear();
  EXPECT_EQ(rebuild_transferred_term_assignments(with_n, n6, t6, with_n.bonds).error().to_string(),
            "invalid config: source topology does not provide improper typing for transferred term "
            "C2:c3 - C3:c - O1:o - N9:n");
  // A source without angles gives none.
  EXPECT_TRUE(rebuild_transferred_term_assignments(with_n, s.atom_names, s.amber_atom_types, s.bonds).value().angles.empty());
  // An sp3 atom with four neighbours needs no improper.
  AmberTopology sp3 = s;
  sp3.atom_names = {"C1", "H1", "H2", "H3", "H4"};
  sp3.amber_atom_types = {"c3", "hc", "hc", "hc", "hc"};
  sp3.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  sp3.dihedrals.clear();
  sp3.dihedral_type_indices.clear();
  sp3.angles = {{{1, 0, 2}}};
  sp3.angle_type_indices = {1};
  // All six H-C-H angles around C1 are typed from the one hc-c3-hc source angle. Only H1-C1-H2
  // matches by name; the other five match by type signature.
  auto methane = rebuild_transferred_term_assignments(sp3, sp3.atom_names, sp3.amber_atom_types, sp3.bonds);
  ASSERT_TRUE(methane.ok()) << methane.error().to_string();
  EXPECT_TRUE(methane.value().impropers.empty());
  EXPECT_EQ(methane.value().angles.size(), 6u);
}

// The PMMA oligomer built in its own sequence.
PolymerBuiltArtifact own_sequence(const fs::path& dir) {
  // A three-node linear graph built against the training fixture. The result is used as the built
  // artifact in both transfer tests.
  const polymer_test::Graph g = polymer_test::linear(3);
  auto r = build_polymer_graph(polymer_test::kTraining, std::nullopt, std::nullopt, 5, g.nodes, g.edges, 0, "extended",
                               "training", 1, (dir / "own.pdb").string());
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.value();
}

// Terms as sets of (atoms in a canonical direction, type index).
template <size_t N>
std::multiset<std::pair<std::array<uint64_t, N>, uint64_t>> term_set(const std::vector<std::array<uint64_t, N>>& terms,
                                                                     const std::vector<uint64_t>& types) {
  // Each term is keyed by the smaller of its atom array and its reverse, so a term written in
  // either direction compares equal. For example {3,2,1,0} and {0,1,2,3} both key as {0,1,2,3}.
  // The multiset keeps repeats such as two-term dihedrals.
  std::multiset<std::pair<std::array<uint64_t, N>, uint64_t>> s;
  for (size_t k = 0; k < terms.size(); ++k) {
    auto t = terms[k];
    auto r = t;
    std::reverse(r.begin(), r.end());
    s.insert({std::min(t, r), types[k]});
  }
  return s;
}

TEST(TopologyTransfer, ReproducesTheSourceForItsOwnSequence) {
  const fs::path dir = scratch("own");
  const PolymerBuiltArtifact built = own_sequence(dir);
  auto source = vorn_structure::io::amber::read_prmtop_topology(kData + "pmma_training.prmtop").value();
  // These box and solvent fields are set on the source only so that the checks at the end can show
  // the transfer does not carry them into the result.
  source.box_dimensions = {90.0f, 40.0f, 40.0f, 40.0f};  // the training source's box stays behind
  source.solvent_pointers = {5, 1, 2};
  source.atoms_per_molecule = {50};
  auto t = transfer_polymer_topology(built, source);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  const AmberTopology& p = t.value();
  EXPECT_EQ(p.atom_names, source.atom_names);
  EXPECT_EQ(p.amber_atom_types, source.amber_atom_types);
  EXPECT_EQ(p.charges, source.charges);
  EXPECT_EQ(p.atom_type_indices, source.atom_type_indices);
  EXPECT_EQ(p.residue_pointers, source.residue_pointers);
  EXPECT_EQ(p.residue_labels, source.residue_labels);
  std::vector<std::array<uint64_t, 2>> pb, sb;
  for (auto [a, b] : p.bonds) pb.push_back({a, b});
  for (auto [a, b] : source.bonds) sb.push_back({a, b});
  // Bonds are pairs in the topology, so they are copied into two-element arrays to reuse term_set.
  EXPECT_EQ(term_set(pb, p.bond_type_indices), term_set(sb, source.bond_type_indices));
  EXPECT_EQ(term_set(p.angles, p.angle_type_indices), term_set(source.angles, source.angle_type_indices));
  EXPECT_EQ(term_set(p.dihedrals, p.dihedral_type_indices), term_set(source.dihedrals, source.dihedral_type_indices));
  // Impropers are compared as exact atom tuples, not through term_set, because reversing an
  // improper moves its centre. The literal assumes three impropers on each side.
  EXPECT_EQ((std::multiset<std::pair<std::array<uint64_t, 4>, uint64_t>>(
                {{p.impropers[0], p.improper_type_indices[0]}, {p.impropers[1], p.improper_type_indices[1]},
                 {p.impropers[2], p.improper_type_indices[2]}})),
            (std::multiset<std::pair<std::array<uint64_t, 4>, uint64_t>>(
                {{source.impropers[0], source.improper_type_indices[0]},
                 {source.impropers[1], source.improper_type_indices[1]},
                 {source.impropers[2], source.improper_type_indices[2]}})));
  // The same 1-4 pairs are left out as in the source.
  size_t skipped = 0, source_skipped = 0;
  // Only the count of skipped 1-4 pairs is compared, since dihedral order may differ from the
  // source.
  for (bool b : p.dihedral_skip_14) skipped += b;
  for (bool b : source.dihedral_skip_14) source_skipped += b;
  EXPECT_EQ(skipped, source_skipped);
  EXPECT_TRUE(p.box_dimensions.empty());
  EXPECT_TRUE(p.solvent_pointers.empty());
  EXPECT_TRUE(p.atoms_per_molecule.empty());
}

TEST(TopologyTransfer, MatchesAtomsByNameAndFailsCleanly) {
  const fs::path dir = scratch("errors");
  PolymerBuiltArtifact built = own_sequence(dir);
  const std::string src = kData + "pmma_training.prmtop";
  auto source = vorn_structure::io::amber::read_prmtop_topology(src).value();

  // A training structure listing a residue's atoms in another order than the
  // topology: atoms are matched by name, so every built atom still gets its
  // own type and charge.
  PolymerBuiltArtifact swapped = built;
  // Swaps two atoms in the built structure. The loop below renumbers bond ends 4 and 6 to match
  // and keeps each bond with its lower index first.
  std::swap(swapped.structure.atoms[4], swapped.structure.atoms[6]);  // RPT C1 <-> H12
  for (auto& [a, b] : swapped.structure.bonds) {
    for (uint64_t* x : {&a, &b}) *x = *x == 4 ? 6 : *x == 6 ? 4 : *x;
    if (a > b) std::swap(a, b);
  }
  auto t = transfer_polymer_topology(swapped, source);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The output follows the built atom order while properties are looked up by name. Built slot 4
  // now holds source atom 6, so it gets that atom's name and charge, and slot 6 gets source atom
  // 4's type.
  EXPECT_EQ(t.value().atom_names[4], source.atom_names[6]);
  EXPECT_EQ(t.value().charges[4], source.charges[6]);
  EXPECT_EQ(t.value().amber_atom_types[6], source.amber_atom_types[4]);

  const std::string out = (dir / "out.prmtop").string();
  struct Case { std::string name; PolymerBuiltArtifact built; std::string source, message; };
  PolymerBuiltArtifact extra = built;
  // Renaming one atom to a name the source residue lacks leaves it unmatched, so the transfer
  // yields 49 atoms for 50 built ones.
  extra.structure.atoms[10].name = "C9";
  PolymerBuiltArtifact meta = built;
  // Dropping the last applied residue name makes the residue metadata disagree with the structure.
  meta.applied_residue_resnames.pop_back();
  for (const Case& c : std::vector<Case>{
           {"extra atom", extra, src, "invalid config: source topology transfer produced 49 atoms but built polymer has 50 atoms"},
           {"metadata", meta, src, "invalid config: built polymer residue metadata is inconsistent"},
           {"missing source", built, kData + "absent.prmtop", "io error: "},
       }) {
    auto r = write_polymer_prmtop_from_source(c.built, c.source, out);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind at position 0 returning 0 means the error text starts with the expected prefix, which
    // lets the io case ignore the path and system detail that follow.
    EXPECT_EQ(r.error().to_string().rfind(c.message, 0), 0u) << c.name << ": " << r.error().to_string();
    // A failed write must not leave an output file behind.
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  ASSERT_TRUE(write_polymer_prmtop_from_source(built, src, out).ok());
  auto back = vorn_structure::io::amber::read_prmtop_topology(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value().charges.size(), 50u);
  EXPECT_EQ(back.value().impropers.size(), 3u);
  EXPECT_TRUE(back.value().box_dimensions.empty());
  // The successful write goes through a staging file whose name contains ".partial-", and none may
  // remain afterwards.
  for (const auto& entry : fs::directory_iterator(dir))  // no staging file is left behind
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

// Single-atom residues HDA, RPT, RPT, TLA.
std::string tiny_training(const fs::path& dir) {
  const std::string path = (dir / "tiny.pdb").string();
  // The temporary stream is flushed and closed at the end of the statement, before the path is
  // returned and read.
  std::ofstream(path) << "ATOM      1  C1  HDA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                         "ATOM      2  C1  RPT A   2       3.000   0.000   0.000  1.00  0.00           C\n"
                         "ATOM      3  C1  RPT A   3       6.000   0.000   0.000  1.00  0.00           C\n"
                         "ATOM      4  C1  TLA A   4       9.000   0.000   0.000  1.00  0.00           C\n";
  return path;
}

TEST(NetCharge, TemplateMapAndDerivations) {
  const fs::path dir = scratch("charges");
  const std::string training = tiny_training(dir);
  const auto residues = load_training_templates(training).value();
  // The RPT entry is 0.1, the mean of its two copies' 0.0 and 0.2, while HDA and TLA take their
  // single atoms' charges.
  const auto map = template_charge_map(residues, {-0.1f, 0.0f, 0.2f, 0.1f});
  EXPECT_EQ(map, (std::map<std::string, float>{{"HDA", -0.1f}, {"RPT", 0.1f}, {"TLA", 0.1f}}));
  using S = std::vector<std::string>;
  const S seq = {"HDA", "RPT", "RPT", "RPT", "TLA"};

  const auto manifest = [](const std::string& text) { return vorn_pack::charge::parse_charge_manifest(text).value(); };
  struct Case { std::string manifest; S sequence; std::optional<std::string> rule; float net; };
  const std::vector<Case> cases = {
      {R"({"atom_charges":[{"index":1,"charge_e":-0.1},{"index":2,"charge_e":0.0},{"index":3,"charge_e":0.2},{"index":4,"charge_e":0.1}]})",
       seq, "charge_manifest.atom_charges.sequence_template_map", 0.3f},
      {R"({"head_charge_e":-0.1,"repeat_charge_e":0.1,"tail_charge_e":0.1})", {"HDA", "RPT", "TLA"},
       "charge_manifest.repeat_scalars.sequence_roles", 0.1f},
      {R"({"head_charge_e":-0.1,"repeat_charge_e":0.1,"tail_charge_e":0.1})", {"RPT"},
       "charge_manifest.repeat_scalars.sequence_roles", 0.1f},
      {R"({"head_charge_e":-0.1,"repeat_charge_e":0.1,"tail_charge_e":0.1})", S(10, "ZZZ"),
       "charge_manifest.repeat_scalars", 0.8f},
      {R"({"atom_charges":[{"index":1,"charge_e":-0.1},{"index":2,"charge_e":0.5},{"index":3,"charge_e":0.2},{"index":4,"charge_e":0.1},{"index":0,"charge_e":9}]})",
       S(6, "ZZZ"), "charge_manifest.atom_charges.scaled_from_training_oligomer", 0.8f},
      {R"({"net_charge_e":-2})", {"HDA", "ZZZ", "RPT", "TLA"}, "charge_manifest.net_charge_e", -2.0f},
      {R"({"net_charge_e":-2})", {"HDA", "ZZZ", "RPT", "RPT", "TLA"}, std::nullopt, 0.0f},
      {R"({})", {}, std::nullopt, 0.0f},
      {R"({"head_charge_e":-0.1,"repeat_charge_e":0.1,"tail_charge_e":0.1})", {}, "charge_manifest.repeat_scalars.sequence_roles", 0.0f},
  };
  for (const Case& c : cases) {
    auto r = compute_sequence_polymer_net_charge_from_source(manifest(c.manifest), training, c.sequence, 4);
    ASSERT_TRUE(r.ok()) << c.manifest;
    EXPECT_EQ(r.value().derivation, c.rule) << c.manifest;
    // A derivation is reported exactly when a net charge is.
    EXPECT_EQ(r.value().net_charge_e.has_value(), c.rule.has_value());
    if (c.rule) EXPECT_NEAR(*r.value().net_charge_e, c.net, 1e-6f) << c.manifest;
  }

  // From the PMMA topology: the oligomer's own sequence sums to its total
  // charge; a sequence with an unknown name falls back to the total only at
  // the training length.
  const std::string pdb = kData + "pmma_training.pdb", top = kData + "pmma_training.prmtop";
  const auto charges = vorn_structure::io::amber::read_prmtop_atom_charges(top).value();
  float total = 0.0f;
  for (float q : charges) total += q;
  const S own = {"HDA", "RPT", "RPT", "RPT", "TLA"};
  auto own_net = compute_sequence_polymer_net_charge_from_prmtop(pdb, own, top, 5).value();
  EXPECT_EQ(own_net.derivation, "prmtop.atom_charges.sequence_template_map");
  EXPECT_NEAR(*own_net.net_charge_e, total, 1e-5f);
  // An unknown residue name falls back to the topology's total charge only at the training length
  // of 5. At length 3 the result is empty, and an empty sequence sums to zero by the template map.
  EXPECT_EQ(compute_sequence_polymer_net_charge_from_prmtop(pdb, {"HDA", "X", "RPT", "RPT", "TLA"}, top, 5).value().derivation,
            "prmtop.total_charge");
  EXPECT_EQ(compute_sequence_polymer_net_charge_from_prmtop(pdb, {"HDA", "X", "TLA"}, top, 5).value(), DerivedNetCharge{});
  EXPECT_EQ(compute_sequence_polymer_net_charge_from_prmtop(pdb, {}, top, 5).value(),
            (DerivedNetCharge{"prmtop.atom_charges.sequence_template_map", 0.0f}));
  // A missing topology surfaces as an Io error rather than an empty result.
  EXPECT_EQ(compute_sequence_polymer_net_charge_from_prmtop(pdb, own, kData + "absent.prmtop", 5).error().kind(),
            vorn_pack::PackErrorKind::Io);
}

TEST(ChargeManifestRecord, WrittenFormAndSchema) {
  WrittenChargeManifest m;
  m.atom_count = 95;
  m.source = NetChargeSource::SourceTopology;
  m.solute_path = "out/poly.pdb";
  m.source_topology_ref = "training.prmtop";
  m.target_topology_ref = "out/poly.prmtop";
  // Keys are written in sorted order with two-space indentation, and unset references print as
  // null. A topology source without a net value still names "prmtop.total_charge" as its
  // derivation.
  EXPECT_EQ(written_charge_manifest_text(m),
            "{\n  \"atom_count\": 95,\n  \"charge_derivation\": \"prmtop.total_charge\",\n  \"forcefield_ref\": null,\n"
            "  \"net_charge_e\": null,\n  \"schema_version\": \"vorn-build.charge-manifest.v1\",\n"
            "  \"solute_path\": \"out/poly.pdb\",\n  \"source_topology_ref\": \"training.prmtop\",\n"
            "  \"target_topology_ref\": \"out/poly.prmtop\"\n}\n");
  m.net = {"charge_manifest.repeat_scalars", 0.1f};
  const vorn_json::Value v = written_charge_manifest_value(m);
  EXPECT_EQ(v.find("charge_derivation")->as_string(), "charge_manifest.repeat_scalars");
  // The float 0.1f is written as the exact double it widens to, hence the long decimal.
  EXPECT_EQ(vorn_json::to_compact(*v.find("net_charge_e")), "0.10000000149011612");
  m.source = NetChargeSource::None;
  m.net = {};
  // With no source and no net value the derivation reads "unavailable".
  EXPECT_EQ(written_charge_manifest_value(m).find("charge_derivation")->as_string(), "unavailable");
  // The written manifest reads back through the one manifest record.
  const auto back = vorn_pack::charge::parse_charge_manifest(written_charge_manifest_text(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().atom_count, 95u);

  const vorn_json::Value schema = vorn_json::schema_document<ChargeManifest>();
  EXPECT_EQ(schema.find("title")->as_string(), "ChargeManifest");
  // The schema has no top-level required list, so every manifest field is optional and has a
  // default. Only ChargeAtom entries require fields, listed in sorted order.
  EXPECT_EQ(schema.find("required"), nullptr);
  const auto& props = *schema.find("properties");
  EXPECT_EQ(vorn_json::to_compact(*props.find("partial_charges")), R"({"default":null})");
  EXPECT_EQ(props.find("schema_version")->find("default")->as_string(), "vorn-build.charge-manifest.v1");
  EXPECT_EQ(vorn_json::to_compact(*schema.find("definitions")->find("ChargeAtom")->find("required")),
            R"(["charge_e","index"])");
}

}  // namespace
