/*
 * Tests parsing mutation specs such as "A23W", replacing one residue's kind with
 * mutate_residue_checked, and detecting disulfides. Mutation positions are 1-based counts over the
 * non-cap residues of all chains in order. A refused mutation leaves the structure as it was.
 * Small helpers build a one-atom cap and a cysteine that has only CA and SG, which is enough for
 * the position and distance logic under test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vorn-pep/src/builder.hpp"
#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/disulfide.hpp"
#include "vorn-pep/src/mutation.hpp"

namespace vorn_pep {
namespace {

using mutation::mutate_residue_checked;
using mutation::parse_mutation_spec;

std::vector<std::string> names(const Residue& r) {
  std::vector<std::string> out;
  // Names are kept in stored order, so comparisons check atom order as well as membership.
  for (const Atom& a : r.atoms) out.push_back(a.name);
  return out;
}

TEST(MutationSpec, Parse) {
  // The parser trims surrounding whitespace and accepts a leading '+' and leading zeros in the
  // position; the residue letters must be uppercase one-letter codes.
  for (const char* text : {"A23W", "  A23W\t", "A+23W", "A0023W"}) {
    auto m = parse_mutation_spec(text);
    ASSERT_TRUE(m.ok()) << text;
    EXPECT_EQ(m->position, 23u);
    EXPECT_EQ(m->from, ResName::ALA);
    EXPECT_EQ(m->to, ResName::TRP);
  }
  // The position is a 64-bit unsigned value: its maximum parses, and one more is rejected in the
  // error table. Position 0 also parses, since the range check belongs to the mutation step.
  auto big = parse_mutation_spec("G18446744073709551615Y");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->position, UINT64_MAX);
  EXPECT_EQ(parse_mutation_spec("A0W")->position, 0u);

  // Error messages quote the text between the first and last character, so "A-3W" reports '-3'. é
  // is quoted whole, so the first and last characters are code points, not bytes. After trimming,
  // "AW" has only two characters, below the minimum of three.
  const std::pair<const char*, const char*> errors[] = {
      {"a23W", "unknown source amino acid 'a'"},
      {"A23w", "unknown target amino acid 'w'"},
      {"X1A", "unknown source amino acid 'X'"},
      {"\xc3\xa9" "1A", "unknown source amino acid '\xc3\xa9'"},
      {"A1\xc3\xa9", "unknown target amino acid '\xc3\xa9'"},
      {" AW ", "mutation spec too short: 'AW'"},
      {"", "mutation spec too short: ''"},
      {"A-3W", "invalid position in mutation spec: '-3'"},
      {"AW3W", "invalid position in mutation spec: 'W3'"},
      {"A+W", "invalid position in mutation spec: '+'"},
      {"A 3W", "invalid position in mutation spec: ' 3'"},
      {"A18446744073709551616W", "invalid position in mutation spec: '18446744073709551616'"},
  };
  for (auto [text, msg] : errors) {
    auto m = parse_mutation_spec(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error(), msg);
  }
}

// A cap here is a single C atom at the origin; it only needs to take a slot in the chain.
Residue cap(ResName kind, int32_t seq) {
  Residue r;
  r.name = kind;
  r.res_seq = seq;
  r.add_atom(Atom("C", "C", {0, 0, 0}));
  return r;
}

TEST(Mutation, KeepsBackboneRebuildsSideChain) {
  // Four residues in helix geometry with OXT on the last. The HA atom and HIE variant added to TRP
  // check that the mutation drops extra atoms and clears the variant.
  auto s = builder::make_preset_structure("AWSG", builder::RamaPreset::AlphaHelix);
  ASSERT_TRUE(s.ok());
  builder::add_terminal_oxt(*s);
  Structure before = *s;
  Residue& w = s->chains[0].residues[1];
  w.add_atom(Atom("HA", "H", {9, 9, 9}));
  w.variant = ResidueVariant::HIE;

  ASSERT_TRUE(mutate_residue_checked(*s, ResName::TRP, 2, ResName::CYS).ok());
  const Residue& c = s->chains[0].residues[1];
  EXPECT_EQ(c.name, ResName::CYS);
  EXPECT_FALSE(c.variant);
  EXPECT_EQ(c.res_seq, 2);
  EXPECT_EQ(names(c), (std::vector<std::string>{"N", "CA", "C", "O", "CB", "SG"}));
  // The first four atoms, N, CA, C and O, keep their exact coordinates; only the side chain is
  // rebuilt.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(c.atoms[k].coord, before.chains[0].residues[1].atoms[k].coord);
  EXPECT_NEAR(coord::distance(c.atoms[4].coord, c.atoms[5].coord), 1.808, 1e-9);
  // SG sits 1.808 from CB at an N-CA-CB-SG dihedral of -62.2, the CYS table values.
  EXPECT_NEAR(coord::dihedral(c.atoms[0].coord, c.atoms[1].coord, c.atoms[4].coord, c.atoms[5].coord), -62.2, 1e-9);

  // Last residue keeps OXT after O; to GLY keeps only the backbone.
  ASSERT_TRUE(mutate_residue_checked(*s, ResName::GLY, 4, ResName::ALA).ok());
  // An existing OXT stays right after O, and the new CB is appended after it.
  EXPECT_EQ(names(s->chains[0].residues[3]), (std::vector<std::string>{"N", "CA", "C", "O", "OXT", "CB"}));
  // std::nullopt as the source kind skips the check of what is currently at the position.
  ASSERT_TRUE(mutate_residue_checked(*s, std::nullopt, 3, ResName::GLY).ok());
  EXPECT_EQ(names(s->chains[0].residues[2]), (std::vector<std::string>{"N", "CA", "C", "O"}));

  // Same kind: the side chain is rebuilt from the table.
  Structure d = *builder::make_extended_structure("a");
  ASSERT_TRUE(mutate_residue_checked(d, ResName::ALA, 1, ResName::ALA).ok());
  const Residue& a = d.chains[0].residues[0];
  // The measured N-C-CA-CB dihedral (atoms 0, 2, 1, 4) equals the table's 122.686, so the side
  // chain is rebuilt even when the kind does not change.
  EXPECT_NEAR(coord::dihedral(a.atoms[0].coord, a.atoms[2].coord, a.atoms[1].coord, a.atoms[4].coord), 122.686,
              1e-9);
}

TEST(Mutation, PositionsSkipCapsAndErrorsLeaveStructure) {
  Structure s = *builder::make_extended_structure("AG");
  auto& res = s.chains[0].residues;
  // The caps go before and after the two residues, yet position 1 still reaches ALA at index 1 and
  // the valid range is 1..=2, because caps are not counted.
  res.insert(res.begin(), cap(ResName::ACE, 0));
  res.push_back(cap(ResName::NME, 3));
  ASSERT_TRUE(mutate_residue_checked(s, ResName::ALA, 1, ResName::VAL).ok());
  EXPECT_EQ(res[1].name, ResName::VAL);
  Structure kept = s;
  auto st = mutate_residue_checked(s, ResName::ALA, 3, ResName::TRP);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "position 3 out of range (1..=2)");
  // Position 0 and a position past the end give the same range message.
  EXPECT_EQ(mutate_residue_checked(s, ResName::ALA, 0, ResName::TRP).error(), "position 0 out of range (1..=2)");
  EXPECT_EQ(mutate_residue_checked(s, ResName::ALA, 2, ResName::TRP).error(),
            "mutation at position 2: expected ALA but found GLY");

  // Position counts through chains, not residue numbers.
  Chain b;
  b.id = U'B';
  b.residues = builder::make_extended_structure("S")->chains[0].residues;
  // res_seq 77 does not matter: chain B's residue is position 3 because counting carries on from
  // chain A.
  b.residues[0].res_seq = 77;
  ASSERT_TRUE(s.add_chain(b).ok());
  EXPECT_EQ(mutate_residue_checked(s, ResName::GLY, 3, ResName::TRP).error(),
            "mutation at position 3: expected GLY but found SER");

  // Missing backbone atom: refused, nothing changes.
  s.chains[1].residues[0].atoms.erase(s.chains[1].residues[0].atoms.begin());  // drop N
  Structure before = s;
  // The parent lookup fails before anything is written, so the names and kind checked next are
  // unchanged.
  EXPECT_EQ(mutate_residue_checked(s, ResName::SER, 3, ResName::ALA).error(),
            "missing parent atom 'N' during mutation");
  EXPECT_EQ(names(s.chains[1].residues[0]), names(before.chains[1].residues[0]));
  EXPECT_EQ(s.chains[1].residues[0].name, ResName::SER);
  // GLY needs no parent atoms beyond what is there.
  EXPECT_TRUE(mutate_residue_checked(s, ResName::SER, 3, ResName::GLY).ok());
}

Residue cys_at(int32_t seq, const Vec3& sg) {
  Residue r;
  r.name = ResName::CYS;
  r.res_seq = seq;
  // CA sits one unit along -x from SG.
  r.add_atom(Atom("CA", "C", {sg[0] - 1, sg[1], sg[2]}));
  r.add_atom(Atom("SG", "S", sg));
  return r;
}

TEST(Disulfide, GreedyFirstPartnerAndIdempotent) {
  Structure s;
  Chain a;
  a.id = U'A';
  a.residues.push_back(cys_at(1, {0, 0, 0}));
  a.residues.push_back(cys_at(2, {2.0, 0, 0}));  // 2.0 from first
  // The third at 1.9 from the first and 2.1 from the second.
  const double x = (1.9 * 1.9 - 2.1 * 2.1 + 4.0) / 4.0;
  a.residues.push_back(cys_at(3, {x, std::sqrt(1.9 * 1.9 - x * x), 0}));
  ASSERT_TRUE(s.add_chain(a).ok());
  // Pairing is greedy in residue order: cysteine 1 takes cysteine 2 at 2.0, not the closer
  // cysteine 3 at 1.9, which is left unpaired. The return value is the number of bonds found.
  EXPECT_EQ(disulfide::detect_disulfides(s), 1u);
  ASSERT_EQ(s.disulfides.size(), 1u);
  EXPECT_EQ(s.disulfides[0], (DisulfideBond{U'A', U'A', 1, 2}));
  EXPECT_EQ(s.chains[0].residues[0].variant, ResidueVariant::CYX);
  EXPECT_EQ(s.chains[0].residues[1].variant, ResidueVariant::CYX);
  EXPECT_FALSE(s.chains[0].residues[2].variant);
  Structure once = s;
  // A second run finds the same single bond and leaves residue 3 unmarked, so detection can be
  // repeated without drift.
  EXPECT_EQ(disulfide::detect_disulfides(s), 1u);
  EXPECT_EQ(s.disulfides, once.disulfides);
  EXPECT_EQ(s.chains[0].residues[2].variant, once.chains[0].residues[2].variant);
}

TEST(Disulfide, ThresholdAcrossChainsAndStaleMarks) {
  Structure s;
  Chain a, b;
  a.id = U'A';
  b.id = U'B';
  a.residues.push_back(cys_at(3, {0, 0, 0}));
  Residue gly;
  gly.name = ResName::GLY;
  gly.res_seq = 4;
  gly.add_atom(Atom("SG", "S", {0.5, 0, 0}));  // not a cysteine
  a.residues.push_back(gly);
  // At 2.4999 the pair A3-B7 is within the cutoff, and the GLY carrying an SG atom is ignored
  // because it is not a cysteine.
  b.residues.push_back(cys_at(7, {2.4999, 0, 0}));
  Residue stale = cys_at(8, {10, 0, 0});
  stale.variant = ResidueVariant::CYX;
  b.residues.push_back(stale);
  b.residues.push_back(cys_at(9, {12.5, 0, 0}));  // exactly 2.5 from the stale one
  // Every comparison with NaN is false, so a NaN coordinate never counts as within the cutoff.
  Residue nan_cys = cys_at(10, {NAN, 0, 0});
  b.residues.push_back(nan_cys);
  ASSERT_TRUE(s.add_chain(a).ok());
  ASSERT_TRUE(s.add_chain(b).ok());
  // This leftover entry must vanish, which shows the bond list is rebuilt rather than appended to.
  s.disulfides.push_back(DisulfideBond{U'X', U'Y', 1, 1});
  // Only A3-B7 pairs. Residues 8 and 9, at exactly 2.5, do not, so the cutoff is strictly below
  // 2.5.
  EXPECT_EQ(disulfide::detect_disulfides(s), 1u);
  EXPECT_EQ(s.disulfides, (std::vector<DisulfideBond>{{U'A', U'B', 3, 7}}));
  // The stale CYX mark on residue 8 is cleared because it found no partner in this run.
  EXPECT_FALSE(s.chains[1].residues[1].variant);
  EXPECT_FALSE(s.chains[1].residues[2].variant);
  EXPECT_FALSE(s.chains[0].residues[1].variant);
}

}  // namespace
}  // namespace vorn_pep
