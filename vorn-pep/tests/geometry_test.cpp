/*
 * Tests the routine that places a point from internal coordinates, and the per-residue geometry
 * table. The placement tests give three reference points plus a bond length, bond angle and
 * dihedral, then measure the placed point back with distance, angle and dihedral. The table tests
 * read geometry() for each ResName ordinal 0..19, check that each side-chain atom names only
 * earlier atoms as references, expect the caps ACE and NME to fail, and compare the MSE, PCA and
 * mirrored forms with the plain table rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/geometry.hpp"
#include "vorn-pep/src/non_standard.hpp"

namespace vorn_pep {
namespace {

using coord::angle;
using coord::calculate_coordinates;
using coord::dihedral;
using coord::distance;

// Difference of two angles modulo 360, in [0, 180].
double angle_diff(double a, double b) {
  // fmod of the absolute difference lands in [0, 360), and min with 360 - d folds it into [0,
  // 180]; for example a = -180, b = 180 gives fmod(360, 360) = 0, so the two ends of the sweep
  // count as equal.
  double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

TEST(Coordinates, PlacesPointFromInternalCoordinates) {
  Vec3 a{0, 0, 0}, b{1.46, 0, 0}, c{2.0, 1.4, 0};
  // The expected coordinates are fixed reference numbers; the three round-trip checks after them
  // confirm that the point sits 1.33 from c, at 116.6 degrees from b-c, and at a 140 degree
  // dihedral.
  Vec3 d = calculate_coordinates(a, b, c, 1.33, 116.6, 140);
  EXPECT_NEAR(d[0], 3.064275, 1e-6);
  EXPECT_NEAR(d[1], 1.627778, 1e-6);
  EXPECT_NEAR(d[2], 0.764419, 1e-6);
  EXPECT_NEAR(distance(c, d), 1.33, 1e-12);
  EXPECT_NEAR(angle(b, c, d), 116.6, 1e-10);
  EXPECT_NEAR(dihedral(a, b, c, d), 140, 1e-10);
}

TEST(Coordinates, DihedralConventionAndPeriodicity) {
  // A generic frame and a plane-z=0 frame, a sweep of dihedrals.
  const Vec3 frames[][3] = {{{0.3, -1.2, 0.7}, {1.1, 0.4, -0.2}, {2.0, 0.9, 0.5}},
                            {{1.46 * std::cos(2.0), 1.46 * std::sin(2.0), 0}, {0, 0, 0}, {1.52, 0, 0}}};
  for (const auto& f : frames) {
    // The sweep runs from -180 to 180 in steps of 15, which is 25 values; 15 is exact in binary,
    // so the last value is exactly 180 and is included. The dihedral is compared modulo 360 so
    // that 180 and -180 count as a match.
    for (double dih = -180.0; dih <= 180.0; dih += 15.0) {
      Vec3 d = calculate_coordinates(f[0], f[1], f[2], 1.5, 109.5, dih);
      EXPECT_NEAR(distance(f[2], d), 1.5, 1e-12);
      EXPECT_NEAR(angle(f[1], f[2], d), 109.5, 1e-9);
      EXPECT_LT(angle_diff(dihedral(f[0], f[1], f[2], d), dih), 1e-9) << dih;
    }
    Vec3 m60 = calculate_coordinates(f[0], f[1], f[2], 1.5, 109.5, -60);
    Vec3 p300 = calculate_coordinates(f[0], f[1], f[2], 1.5, 109.5, 300);
    // -60 and 300 differ by a full turn, so the two placed points must agree to 1e-12 in every
    // coordinate.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m60[k], p300[k], 1e-12);
  }
  // cis (0) lies on the side of the first point.
  Vec3 cis = calculate_coordinates({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, 1, 90, 0);
  EXPECT_NEAR(cis[0], 1, 1e-12);
  EXPECT_NEAR(cis[1], 1, 1e-12);
  EXPECT_NEAR(cis[2], 0, 1e-12);
}

TEST(Coordinates, DegenerateInputGivesNonFinite) {
  auto finite = [](const Vec3& d) { return std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]); };
  // The first frame is three collinear points on the x axis, so no plane is defined; the second
  // has b equal to c, a zero-length axis. Both must give at least one non-finite coordinate rather
  // than a plausible-looking point.
  EXPECT_FALSE(finite(calculate_coordinates({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 1.0, 109.5, 60)));
  EXPECT_FALSE(finite(calculate_coordinates({0, 1, 0}, {1, 0, 0}, {1, 0, 0}, 1.0, 109.5, 60)));
}

TEST(GeometryTable, BackboneValuesAndSideChains) {
  auto gly = geometry::geometry(ResName::GLY);
  ASSERT_TRUE(gly.ok());
  EXPECT_TRUE(gly->side_chain.empty());
  // EXPECT_EQ on doubles compares bit for bit, so the table must hold exactly these literals.
  EXPECT_EQ(gly->n_ca_c_angle, 110.8914);
  EXPECT_EQ(gly->n_ca_c_o_dihedral, 180.0);
  EXPECT_EQ(gly->c_n_length, 1.33);
  EXPECT_EQ(gly->ca_c_n_angle, 116.642992978143);
  EXPECT_EQ(gly->c_n_ca_angle, 121.382215820277);
  EXPECT_EQ(gly->phi, -120.0);
  EXPECT_EQ(gly->psi_im1, 140.0);
  EXPECT_EQ(gly->omega, 180.0);

  auto trp = geometry::geometry(ResName::TRP);
  ASSERT_TRUE(trp.ok());
  ASSERT_EQ(trp->side_chain.size(), 10u);
  EXPECT_EQ(trp->side_chain.back().name, "CH2");
  EXPECT_EQ(trp->n_ca_c_o_dihedral, 120.0);

  auto lys = *geometry::geometry(ResName::LYS);
  // side_chain[3] is the fourth side-chain atom in table order, so these checks also pin the order
  // of each residue's entries.
  EXPECT_EQ(lys.side_chain[3].bond_length, 1.46);
  EXPECT_EQ(lys.side_chain[4].bond_angle, 124.79);
  auto asp = *geometry::geometry(ResName::ASP);
  EXPECT_EQ(asp.side_chain[3].bond_angle, 118.218);

  // Side-chain atom counts (heavy atoms beyond the backbone) and that every
  // reference is a backbone atom or an earlier side-chain atom.
  const std::size_t counts[20] = {0, 1, 2, 2, 3, 4, 4, 3, 7, 5, 4, 5, 4, 5, 4, 6, 3, 7, 8, 10};
  for (std::size_t i = 0; i < 20; ++i) {
    auto g = geometry::geometry(static_cast<ResName>(i));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->name, static_cast<ResName>(i));
    EXPECT_EQ(g->side_chain.size(), counts[i]) << residue::res_name_text(g->name);
    // The set starts with the backbone atoms N, CA and C. Each atom's three references must
    // already be in it before its own name is added, so walking the table in order is always a
    // valid build order.
    std::set<std::string> known = {"N", "CA", "C"};
    for (const auto& s : g->side_chain) {
      EXPECT_TRUE(known.count(s.ref_a) && known.count(s.ref_b) && known.count(s.ref_c)) << s.name;
      known.insert(s.name);
    }
  }
}

TEST(GeometryTable, CapsHaveNoGeometry) {
  for (ResName cap : {ResName::ACE, ResName::NME}) {
    auto g = geometry::geometry(cap);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "geometry() is not applicable to terminal caps ACE/NME");
  }
}

TEST(GeometryTable, NonStandardAndMirrored) {
  ResidueGeometry mse = non_standard::mse_geometry();
  // MSE keeps MET as its kind, with the selenium atom SE at index 2 in the slot SD would take, a
  // 1.95 bond, and CE now referencing SE.
  EXPECT_EQ(mse.name, ResName::MET);
  ASSERT_EQ(mse.side_chain.size(), 4u);
  EXPECT_EQ(mse.side_chain[2].name, "SE");
  EXPECT_EQ(mse.side_chain[2].element, "SE");
  EXPECT_EQ(mse.side_chain[2].bond_length, 1.95);
  EXPECT_EQ(mse.side_chain[2].ref_c, "CG");
  EXPECT_EQ(mse.side_chain[2].bond_angle, 112.69);
  EXPECT_EQ(mse.side_chain[3].name, "CE");
  EXPECT_EQ(mse.side_chain[3].ref_c, "SE");
  EXPECT_EQ(mse.side_chain[3].bond_length, 1.79);
  EXPECT_EQ(mse.side_chain[3].dihedral, 70.1);
  for (const auto& s : mse.side_chain) EXPECT_NE(s.name, "SD");

  ResidueGeometry pca = non_standard::pca_geometry();
  EXPECT_EQ(pca.name, ResName::GLU);
  std::vector<std::string> names;
  for (const auto& s : pca.side_chain) names.push_back(s.name);
  // PCA keeps GLU as its kind but stops at four side-chain atoms, with no OE2.
  EXPECT_EQ(names, (std::vector<std::string>{"CB", "CG", "CD", "OE1"}));

  ResidueGeometry ala = *geometry::geometry(ResName::ALA);
  ResidueGeometry d = geometry::mirrored(ala);
  // In the mirrored ALA the CB dihedral becomes -122.686 and the carbonyl dihedral reads 60.5,
  // while phi and the bond angles are unchanged.
  EXPECT_EQ(d.side_chain[0].dihedral, -122.686);
  EXPECT_EQ(d.n_ca_c_o_dihedral, 60.5);
  EXPECT_EQ(d.phi, ala.phi);
  EXPECT_EQ(d.side_chain[0].bond_angle, ala.side_chain[0].bond_angle);
  ResidueGeometry arg = geometry::mirrored(*geometry::geometry(ResName::ARG));
  // signbit tells -0.0 apart from 0.0, so this shows that a zero dihedral is negated as well, not
  // skipped.
  EXPECT_TRUE(std::signbit(arg.side_chain[5].dihedral));  // NH1: 0 becomes -0
}

}  // namespace
}  // namespace vorn_pep
