/*
 * Tests the peptide builder. It covers preset-name parsing, building from one-letter and
 * three-letter sequences and from specs, D-residues, multi-chain numbering, and terminal OXT
 * placement. check_chain measures every bond length, angle and torsion of a built chain against
 * the geometry table and the requested phi, psi and omega. pos, angle_diff and names are helpers
 * that read atoms by name, compare angles modulo 360 and list atom order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vorn-pep/src/builder.hpp"
#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/geometry.hpp"

namespace vorn_pep {
namespace {

using namespace builder;
using coord::angle;
using coord::dihedral;
using coord::distance;

// A missing atom records a failure and yields a NaN vector. The following EXPECT_NEAR checks then
// fail instead of reading through a null pointer.
const Vec3& pos(const Residue& r, const char* name) {
  const Atom* a = r.find_atom(name);
  EXPECT_NE(a, nullptr) << name;
  // The vector is static so the returned reference stays valid after return.
  static const Vec3 none{NAN, NAN, NAN};
  return a ? a->coord : none;
}

// Gives the smallest gap between two angles in degrees. For 179 and -179, fmod(358, 360) is 358,
// and min(358, 2) gives 2, so both spellings of a near-trans angle compare as close.
double angle_diff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

std::vector<std::string> names(const Residue& r) {
  std::vector<std::string> out;
  for (const Atom& a : r.atoms) out.push_back(a.name);
  return out;
}

// The accepted spellings ignore case and treat '-' and '_' alike. A space inside, a single letter,
// empty text and "polyproline2" give no preset.
TEST(Presets, ParseSpellings) {
  struct Case {
    const char* text;
    std::optional<RamaPreset> want;
  };
  const Case cases[] = {
      {"Alpha-Helix", RamaPreset::AlphaHelix}, {"alpha_helix", RamaPreset::AlphaHelix},
      {"helix", RamaPreset::AlphaHelix},       {"PPII", RamaPreset::PolyProII},
      {"Poly-Pro-II", RamaPreset::PolyProII},  {"polyproline", RamaPreset::PolyProII},
      {"EXT", RamaPreset::Extended},           {"extended", RamaPreset::Extended},
      {"Beta_Sheet", RamaPreset::BetaSheet},   {"sheet", RamaPreset::BetaSheet},
      {"polyproline2", std::nullopt},          {"a", std::nullopt},
      {"", std::nullopt},                      {"alpha helix", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rama_preset_from_str(c.text), c.want) << c.text;
}

// Bond lengths, angles and torsions of a whole chain against the geometry
// table and the requested torsions.
void check_chain(const Structure& s, const std::vector<double>& phi, const std::vector<double>& psi_im1,
                 const std::vector<double>& omega) {
  // The helper handles one chain only. ASSERT returns from this void function on failure, so the
  // loops below never index an absent chain.
  ASSERT_EQ(s.chains.size(), 1u);
  const auto& res = s.chains[0].residues;
  for (std::size_t i = 0; i < res.size(); ++i) {
    const Residue& r = res[i];
    // Intra-residue values come from the residue's own table entry, looked up by kind.
    ResidueGeometry g = *geometry::geometry(r.name);
    // res_seq counts from 1 in chain order.
    EXPECT_EQ(r.res_seq, static_cast<int32_t>(i + 1));
    EXPECT_NEAR(distance(pos(r, "N"), pos(r, "CA")), g.n_ca_length, 1e-9);
    EXPECT_NEAR(distance(pos(r, "CA"), pos(r, "C")), g.ca_c_length, 1e-9);
    EXPECT_NEAR(distance(pos(r, "C"), pos(r, "O")), g.c_o_length, 1e-9);
    EXPECT_NEAR(angle(pos(r, "N"), pos(r, "CA"), pos(r, "C")), g.n_ca_c_angle, 1e-8);
    // A carbonyl followed by another residue takes that residue's angle.
    const double ca_c_o = i + 1 < res.size() ? geometry::geometry(res[i + 1].name)->ca_c_o_angle : g.ca_c_o_angle;
    EXPECT_NEAR(angle(pos(r, "CA"), pos(r, "C"), pos(r, "O")), ca_c_o, 1e-8);
    // Side-chain atoms sit where their internal coordinates say.
    for (const auto& sc : g.side_chain) {
      const Vec3& p = pos(r, sc.name.c_str());
      EXPECT_NEAR(distance(pos(r, sc.ref_c.c_str()), p), sc.bond_length, 1e-9) << sc.name;
      EXPECT_NEAR(angle(pos(r, sc.ref_b.c_str()), pos(r, sc.ref_c.c_str()), p), sc.bond_angle, 1e-8) << sc.name;
      // The dihedral is compared through angle_diff, so a table value of 180 matches a measured
      // -180.
      EXPECT_LT(angle_diff(dihedral(pos(r, sc.ref_a.c_str()), pos(r, sc.ref_b.c_str()), pos(r, sc.ref_c.c_str()), p),
                           sc.dihedral),
                1e-8)
          << sc.name;
    }
    // The first residue has no predecessor. Junction values start at i = 1, and the torsion arrays
    // are read at i - 1, so each array has size - 1 entries.
    if (i == 0) continue;
    const Residue& p = res[i - 1];
    // Junction lengths and angles use the current residue's table entry, not the previous one's.
    EXPECT_NEAR(distance(pos(p, "C"), pos(r, "N")), g.c_n_length, 1e-9);
    EXPECT_NEAR(angle(pos(p, "CA"), pos(p, "C"), pos(r, "N")), g.ca_c_n_angle, 1e-8);
    EXPECT_NEAR(angle(pos(p, "C"), pos(r, "N"), pos(r, "CA")), g.c_n_ca_angle, 1e-8);
    EXPECT_LT(angle_diff(dihedral(pos(p, "C"), pos(r, "N"), pos(r, "CA"), pos(r, "C")), phi[i - 1]), 1e-8);
    // psi_im1 is the previous residue's psi, closed by this residue's N.
    EXPECT_LT(angle_diff(dihedral(pos(p, "N"), pos(p, "CA"), pos(p, "C"), pos(r, "N")), psi_im1[i - 1]), 1e-8);
    EXPECT_LT(angle_diff(dihedral(pos(p, "CA"), pos(p, "C"), pos(r, "N"), pos(r, "CA")), omega[i - 1]), 1e-8);
    // The previous carbonyl lies in the peptide plane, opposite the new N.
    EXPECT_LT(angle_diff(dihedral(pos(r, "N"), pos(p, "CA"), pos(p, "C"), pos(p, "O")), 180.0), 1e-8);
  }
  // The last residue has no following N, so its O must be trans to its own N. A one-residue chain
  // is skipped here because it keeps the table's dihedral instead.
  if (res.size() > 1) {
    const Residue& last = res.back();
    EXPECT_LT(angle_diff(dihedral(pos(last, "N"), pos(last, "CA"), pos(last, "C"), pos(last, "O")), 180.0), 1e-8);
  }
}

// The sequence lists the 20 amino acids in ResName order, so residue i must have kind i. Each
// junction gets its own torsions, and the fifth, omega[4], is cis (0°).
TEST(OneLetterBuilder, ExplicitTorsionsEveryKind) {
  const std::string seq = "GASCVILTRKDENQMHPFYW";
  std::vector<double> phi, psi, omega;
  for (std::size_t i = 1; i < seq.size(); ++i) {
    // For example, i = 1 gives phi -63 and psi 122, and i = 19 gives phi -117 and psi 158.
    phi.push_back(-60.0 - 3.0 * static_cast<double>(i));
    psi.push_back(120.0 + 2.0 * static_cast<double>(i));
    omega.push_back(i == 5 ? 0.0 : 178.0);
  }
  auto s = make_structure(seq, phi, psi, omega);
  ASSERT_TRUE(s.ok()) << s.error();
  check_chain(*s, phi, psi, omega);
  const auto& res = s->chains[0].residues;
  EXPECT_EQ(res.size(), 20u);
  EXPECT_EQ(s->chains[0].id, U'A');
  EXPECT_TRUE(s->disulfides.empty());
  for (std::size_t i = 0; i < res.size(); ++i) {
    EXPECT_EQ(res[i].name, static_cast<ResName>(i));
    EXPECT_FALSE(res[i].variant || res[i].non_standard);
  }
  // Tryptophan shows the atom order: backbone N, CA, C, O, then the side chain. make_structure
  // adds no OXT.
  EXPECT_EQ(names(res[19]), (std::vector<std::string>{"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "NE1", "CE2",
                                                      "CE3", "CZ2", "CZ3", "CH2"}));
  // Omitted omega is 180.
  auto s2 = make_structure("AAA", {-60, -60}, {-45, -45}, std::nullopt);
  ASSERT_TRUE(s2.ok());
  check_chain(*s2, {-60, -60}, {-45, -45}, {180, 180});
}

// The first residue fixes the frame: CA at the origin, C on +x at the CA-C length, and N in the z
// = 0 plane at the N-CA-C angle. Here N's x is 1.46·cos(111.068°), about -0.525.
TEST(OneLetterBuilder, FirstResidueFrame) {
  auto s = make_extended_structure("A");
  ASSERT_TRUE(s.ok());
  const Residue& r = s->chains[0].residues[0];
  EXPECT_EQ(names(r), (std::vector<std::string>{"N", "CA", "C", "O", "CB"}));
  EXPECT_EQ(pos(r, "CA"), (Vec3{0, 0, 0}));
  EXPECT_EQ(pos(r, "C"), (Vec3{1.52, 0, 0}));
  EXPECT_NEAR(pos(r, "N")[0], 1.46 * std::cos(111.068 * M_PI / 180), 1e-12);
  EXPECT_EQ(pos(r, "N")[2], 0.0);
  // A one-residue peptide keeps the table's N-CA-C-O dihedral.
  EXPECT_NEAR(dihedral(pos(r, "N"), pos(r, "CA"), pos(r, "C"), pos(r, "O")), -60.5, 1e-9);
  EXPECT_EQ(r.atoms[0].element, "N");
  EXPECT_EQ(r.atoms[1].element, "C");
  EXPECT_EQ(r.atoms[3].element, "O");
}

// Each preset applies one phi/psi pair with omega 180 to all nine junctions of the ten-residue
// chain.
TEST(OneLetterBuilder, PresetsAndExtended) {
  for (auto [preset, phi, psi] : {std::tuple{RamaPreset::AlphaHelix, -57.0, -47.0},
                                  std::tuple{RamaPreset::BetaSheet, -120.0, 130.0},
                                  std::tuple{RamaPreset::PolyProII, -75.0, 145.0},
                                  std::tuple{RamaPreset::Extended, -120.0, 140.0}}) {
    auto s = make_preset_structure("ACDEFGHIKL", preset);
    ASSERT_TRUE(s.ok());
    check_chain(*s, std::vector<double>(9, phi), std::vector<double>(9, psi), std::vector<double>(9, 180.0));
  }
  // An ideal alpha helix: CA(i)-CA(i+3) about 5.0-5.4 Å, rise 1.5 Å/residue.
  auto h = make_preset_structure("AAAAAAAAAA", RamaPreset::AlphaHelix);
  ASSERT_TRUE(h.ok());
  const auto& res = h->chains[0].residues;
  // The CA atoms of the third and sixth residues lie one turn apart. The bounds of 4.8 to 5.6 Å
  // are wider than the quoted ideal range.
  double ca_i3 = distance(pos(res[2], "CA"), pos(res[5], "CA"));
  EXPECT_GT(ca_i3, 4.8);
  EXPECT_LT(ca_i3, 5.6);
  // Extended equals the extended builder.
  auto e1 = make_preset_structure("WAG", RamaPreset::Extended);
  auto e2 = make_extended_structure("WAG");
  ASSERT_TRUE(e1.ok() && e2.ok());
  // Exact equality of the last C shows both paths produce identical coordinates, not merely close
  // ones.
  EXPECT_EQ(pos(e1->chains[0].residues[2], "C"), pos(e2->chains[0].residues[2], "C"));
}

// The error texts are compared in full. The last case shows the message quotes both bytes of a
// two-byte UTF-8 character rather than a lone byte.
TEST(OneLetterBuilder, Errors) {
  struct Case {
    std::string seq;
    std::vector<double> phi, psi;
    std::optional<std::vector<double>> omega;
    std::string message;
  };
  const Case cases[] = {
      {"", {}, {}, std::nullopt, "empty sequence"},
      {"AG", {-60}, {}, std::nullopt, "phi/psi_im1 arrays must have length sequence_len - 1"},
      {"A", {-60}, {140}, std::nullopt, "phi/psi_im1 arrays must have length sequence_len - 1"},
      {"AG", {-60}, {140}, std::vector<double>{}, "omega array must have length sequence_len - 1"},
      {"A", {}, {}, std::vector<double>{180}, "omega array must have length sequence_len - 1"},
      {"AXG", {-60, -60}, {140, 140}, std::nullopt, "unknown amino acid 'X'"},
      {"A\xc3\xa9", {-60}, {140}, std::nullopt, "unknown amino acid '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    auto s = make_structure(c.seq, c.phi, c.psi, c.omega);
    ASSERT_FALSE(s.ok()) << c.seq;
    EXPECT_EQ(s.error(), c.message);
  }
  // For one residue, sequence_len - 1 is 0, so an empty omega vector is valid.
  EXPECT_TRUE(make_structure("A", {}, {}, std::vector<double>{}).ok());
  EXPECT_EQ(make_extended_structure("").error(), "empty sequence");
  EXPECT_EQ(make_preset_structure("A1", RamaPreset::AlphaHelix).error(), "unknown amino acid '1'");
}

// A lower-case letter gives the same kind with mirrored chirality. The N-C-CA-CB dihedral flips
// sign: 122.686 for L-alanine and -122.686 for D-alanine.
TEST(OneLetterBuilder, LowerCaseBuildsDResidue) {
  auto s = make_extended_structure("AGa");
  ASSERT_TRUE(s.ok());
  const auto& res = s->chains[0].residues;
  EXPECT_EQ(res[0].name, ResName::ALA);
  EXPECT_EQ(res[1].name, ResName::GLY);
  EXPECT_EQ(res[2].name, ResName::ALA);
  EXPECT_NEAR(dihedral(pos(res[2], "N"), pos(res[2], "C"), pos(res[2], "CA"), pos(res[2], "CB")), -122.686, 1e-9);
  EXPECT_NEAR(dihedral(pos(res[0], "N"), pos(res[0], "C"), pos(res[0], "CA"), pos(res[0], "CB")), 122.686, 1e-9);
  // D-glycine alone differs from glycine only by the mirrored carbonyl torsion (180 -> -180).
  auto g = make_extended_structure("G"), d = make_extended_structure("g");
  // Glycine has no CB, so the carbonyl O is the only atom that could differ.
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(pos(g->chains[0].residues[0], "O")[k], pos(d->chains[0].residues[0], "O")[k], 1e-12);
}

// Pieces are split on '-', with surrounding spaces and empty pieces ignored, and names match
// case-insensitively. "ala- gly --ALA" therefore yields three residues.
TEST(ThreeLetter, Parse) {
  auto specs = parse_three_letter_sequence("ala- gly --ALA");
  ASSERT_TRUE(specs.ok());
  ASSERT_EQ(specs->size(), 3u);
  EXPECT_EQ((*specs)[0].name, ResName::ALA);
  EXPECT_EQ((*specs)[1].name, ResName::GLY);
  EXPECT_FALSE((*specs)[2].d_amino);

  // Variant names set variant and their base kind. MSE and PCA set non_standard with MET and GLU
  // as the kind.
  auto marks = parse_three_letter_sequence("cyx-HIE-mse-PCA-Lyn");
  ASSERT_TRUE(marks.ok());
  EXPECT_EQ((*marks)[0].variant, ResidueVariant::CYX);
  EXPECT_EQ((*marks)[0].name, ResName::CYS);
  EXPECT_EQ((*marks)[2].non_standard, NonStandardKind::MSE);
  EXPECT_EQ((*marks)[2].name, ResName::MET);
  EXPECT_EQ((*marks)[3].non_standard, NonStandardKind::PCA);
  EXPECT_EQ((*marks)[3].name, ResName::GLU);
  EXPECT_EQ((*marks)[4].variant, ResidueVariant::LYN);

  // Error texts keep the spelling as typed ("foo", not "FOO"). Caps are refused, and a text of
  // only separators counts as empty.
  const std::pair<const char*, const char*> errors[] = {
      {"ALA-FOO", "unknown residue name 'FOO'"},
      {"ALA- foo -GLY", "unknown residue name 'foo'"},
      {"ace-ALA",
       "terminal cap residue 'ACE' is not allowed in three-letter sequence builders; build peptide first, then "
       "apply caps"},
      {"", "empty sequence"},
      {" - -", "empty sequence"},
  };
  for (auto [text, msg] : errors) {
    auto r = parse_three_letter_sequence(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), msg);
  }
}

TEST(SpecBuilders, MarksAndErrors) {
  // MSE is built as MET with SE in place of SD, at 1.95 Å from CG. written_name reports the marks
  // rather than the kinds.
  auto s = make_extended_structure_from_specs(*parse_three_letter_sequence("CYX-HIE-MSE"));
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& res = s->chains[0].residues;
  EXPECT_STREQ(res[0].written_name(), "CYX");
  EXPECT_STREQ(res[1].written_name(), "HIE");
  EXPECT_STREQ(res[2].written_name(), "MSE");
  EXPECT_EQ(res[2].name, ResName::MET);
  EXPECT_NE(res[2].find_atom("SE"), nullptr);
  EXPECT_EQ(res[2].find_atom("SD"), nullptr);
  EXPECT_NEAR(distance(pos(res[2], "CG"), pos(res[2], "SE")), 1.95, 1e-9);
  EXPECT_EQ(res[0].find_atom("SG")->element, "S");

  // Every spec builder refuses a cap with the same text.
  std::vector<ResidueSpec> capped = {ResidueSpec{false, {}, {}, ResName::ALA}, ResidueSpec{false, {}, {}, ResName::NME}};
  const std::string cap_msg =
      "terminal cap residue 'NME' cannot be built from backbone geometry; build uncapped peptide and then apply caps";
  EXPECT_EQ(make_extended_structure_from_specs(capped).error(), cap_msg);
  EXPECT_EQ(make_preset_structure_from_specs(capped, RamaPreset::AlphaHelix).error(), cap_msg);
  // The cap check comes before the length check.
  EXPECT_EQ(make_structure_from_specs(capped, {}, {}, std::nullopt).error(), cap_msg);
  EXPECT_EQ(make_structure_from_specs({}, {}, {}, std::nullopt).error(), "empty sequence");
  std::vector<ResidueSpec> two = {ResidueSpec{false, {}, {}, ResName::ALA}, ResidueSpec{true, {}, {}, ResName::SER}};
  EXPECT_EQ(make_structure_from_specs(two, {}, {}, std::nullopt).error(),
            "phi/psi_im1 arrays must have length sequence_len - 1");
  auto d = make_structure_from_specs(two, {-70}, {150}, std::nullopt);
  ASSERT_TRUE(d.ok());
  const Residue& ser = d->chains[0].residues[1];
  // The D-serine at position two has the negative improper, while its chi1 stays at the table's
  // 63.3.
  EXPECT_NEAR(dihedral(pos(ser, "N"), pos(ser, "C"), pos(ser, "CA"), pos(ser, "CB")), -122.6618, 1e-9);
  EXPECT_NEAR(dihedral(pos(ser, "N"), pos(ser, "CA"), pos(ser, "CB"), pos(ser, "OG")), 63.3, 1e-9);
}

// res_seq continues across chains, so chain B starts at 3. Each chain's first residue is placed in
// the same frame, so N, CA and C coincide even though chain B uses a helix preset.
TEST(MultiChain, NumberingFrameAndErrors) {
  auto specs = *parse_three_letter_sequence("ALA-GLY");
  auto s = make_multi_chain_structure({ChainSpec{specs, U'A', std::nullopt},
                                       ChainSpec{specs, U'B', RamaPreset::AlphaHelix}});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->chains.size(), 2u);
  EXPECT_EQ(s->chains[1].id, U'B');
  EXPECT_EQ(s->chains[0].residues[0].res_seq, 1);
  EXPECT_EQ(s->chains[0].residues[1].res_seq, 2);
  EXPECT_EQ(s->chains[1].residues[0].res_seq, 3);
  EXPECT_EQ(s->chains[1].residues[1].res_seq, 4);
  for (const char* n : {"N", "CA", "C"})
    EXPECT_EQ(pos(s->chains[0].residues[0], n), pos(s->chains[1].residues[0], n));

  // Chain identifiers and empty sequences are checked per chain, and the error names the offending
  // chain.
  EXPECT_EQ(make_multi_chain_structure({}).error(), "no chains specified");
  EXPECT_EQ(make_multi_chain_structure({ChainSpec{specs, U'A', {}}, ChainSpec{specs, U'A', {}}}).error(),
            "duplicate chain ID 'A'");
  EXPECT_EQ(make_multi_chain_structure({ChainSpec{specs, U'A', {}}, ChainSpec{{}, U'C', {}}}).error(),
            "chain 'C' has empty sequence");
}

// Calling add_terminal_oxt twice leaves a single OXT, appended last on the final residue. It sits
// 1.23 Å from C at O's CA-C angle, with its N-CA-C dihedral 180° away from O's.
TEST(TerminalOxygen, AddedOnceOppositeO) {
  auto s = make_preset_structure("AGS", RamaPreset::BetaSheet);
  ASSERT_TRUE(s.ok());
  add_terminal_oxt(*s);
  add_terminal_oxt(*s);
  const Residue& last = s->chains[0].residues.back();
  int count = 0;
  for (const Atom& a : last.atoms) count += a.name == "OXT";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last.atoms.back().name, "OXT");
  EXPECT_EQ(last.atoms.back().element, "O");
  const Vec3 &n = pos(last, "N"), &ca = pos(last, "CA"), &c = pos(last, "C"), &o = pos(last, "O"),
             &oxt = pos(last, "OXT");
  EXPECT_NEAR(distance(c, oxt), 1.23, 1e-9);
  EXPECT_NEAR(angle(ca, c, oxt), angle(ca, c, o), 1e-8);
  // angle_diff absorbs the wrap when O's dihedral minus 180 falls below -180.
  EXPECT_LT(angle_diff(dihedral(n, ca, c, oxt), dihedral(n, ca, c, o) - 180.0), 1e-8);
  for (const Residue& r : s->chains[0].residues)
    if (&r != &last) {
      EXPECT_EQ(r.find_atom("OXT"), nullptr);
    }

  // A chain ending in a cap, an empty chain and a residue without O get nothing.
  Structure t;
  Chain a;
  a.id = U'A';
  a.residues = s->chains[0].residues;
  // pop_back works here only because OXT was shown above to be the last atom.
  a.residues.back().atoms.pop_back();  // drop OXT
  Residue nme;
  nme.name = ResName::NME;
  nme.add_atom(Atom("N", "N", {0, 0, 0}));
  a.residues.push_back(nme);
  Chain b;
  b.id = U'B';
  Chain c2;
  c2.id = U'C';
  Residue no_o;
  no_o.name = ResName::ALA;
  no_o.add_atom(Atom("N", "N", {0, 0, 0}));
  no_o.add_atom(Atom("CA", "C", {1, 0, 0}));
  no_o.add_atom(Atom("C", "C", {1, 1, 0}));
  c2.residues.push_back(no_o);
  t.chains = {a, b, c2};
  add_terminal_oxt(t);
  // The NME cap keeps its single atom, and the O-less alanine keeps its three.
  EXPECT_EQ(t.chains[0].residues.back().atoms.size(), 1u);
  EXPECT_EQ(t.chains[2].residues[0].atoms.size(), 3u);
}

}  // namespace
}  // namespace vorn_pep
