// The shared geometry helpers: boxes, cell matrices, dihedrals, rotations,
// the weighted superposition and checked sizes.
#include <cmath>

#include <gtest/gtest.h>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace {

using namespace zodi_engine::plans::geometry::utils;
using zodi_core::CellBox;
using zodi_core::FrameChunk;

// A chunk of boxes only: one frame per box and no atoms.
FrameChunk chunk_with_boxes(std::vector<CellBox> boxes) {
  FrameChunk c;
  c.n_frames = boxes.size();
  c.n_atoms = 0;
  c.box = std::move(boxes);
  return c;
}

// Cofactor expansion along the first row; a proper rotation gives +1.
double det(const Mat3d& r) {
  return r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
         r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
}

TEST(PlansGeometry, BoxesAndCells) {
  // With the flag false, None boxes pass and one entry per frame comes back.
  auto off = chunk_boxes(chunk_with_boxes({CellBox::None(), CellBox::None()}), false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->size(), 2u);
  auto tri = CellBox::Triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10});
  // With the flag true, one triclinic box fails the whole chunk even though the first frame is
  // orthorhombic.
  auto bad = chunk_boxes(chunk_with_boxes({CellBox::Orthorhombic(1, 2, 3), tri}), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "mismatch: orthorhombic box required for PBC");

  // first holds the cell rows and second the inverse: 1/40 = 0.025 on the z diagonal.
  auto mats = chunk_cell_mats(chunk_with_boxes({CellBox::Orthorhombic(10, 20, 40)}));
  ASSERT_TRUE(mats.ok());
  EXPECT_EQ(mats->first[1], (Row4{0, 20, 0, 0}));
  EXPECT_FLOAT_EQ(mats->second[2][2], 0.025f);
  // A chunk without box vectors fails.
  auto none = chunk_cell_mats(chunk_with_boxes({CellBox::None()}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "mismatch: box vectors required");
}

TEST(PlansGeometry, Dihedrals) {
  // With b at the origin, c on z and a on x, the dihedral is the angle of d's xy projection
  // measured from x.
  const Vec3d a{1, 0, 0}, b{0, 0, 0}, c{0, 0, 1};
  struct Case {
    Vec3d d;
    bool degrees, positive;
    float want;
  } cases[] = {{{0.5, 0.8660254, 1}, true, false, 60.0f},
               {{0.5, -0.8660254, 1}, true, false, -60.0f},
               {{0.5, -0.8660254, 1}, true, true, 300.0f},
               {{0.5, -0.8660254, 1}, false, true, 5.2360f},
               {{1, 0, 1}, true, false, 0.0f}};
  // E.g. d = (0.5, -0.866, 1) gives -60 degrees, 300 when made positive, and 5.2360 is 300 degrees
  // in radians.
  for (const Case& k : cases) {
    auto v = dihedral_value(a, b, c, k.d, false, nullptr, 0, k.degrees, k.positive);
    ASSERT_TRUE(v.ok());
    EXPECT_NEAR(*v, k.want, 1e-3);
  }
  // Coincident b and c give 0 rather than an error.
  auto same = dihedral_value(a, b, b, c, false, nullptr, 0, true, false);
  EXPECT_EQ(*same, 0.0f);
}

TEST(PlansGeometry, RotationsAreProper) {
  // A zero covariance yields the identity.
  const Mat3d id = rotation_from_cov({0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(id[i][j], i == j ? 1.0 : 0.0, 1e-12);
  // A point set and its mirror image: still a rotation.
  std::vector<Pos4> x{{1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}};
  std::vector<Pos4> y = x;
  // x is mirrored, yet det must still be +1, so no reflection comes back.
  for (auto& p : y) p[0] = -p[0];
  auto s = kabsch_rotation_weighted(x, y, std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_NEAR(det(s->r), 1.0, 1e-9);
}

TEST(PlansGeometry, KabschRecoversMotion) {
  const double c = std::cos(0.7), sn = std::sin(0.7);
  // A rotation of 0.7 rad about z; each y = R x + (1, 2, 3).
  const Mat3d r0{{{c, -sn, 0}, {sn, c, 0}, {0, 0, 1}}};
  std::vector<Pos4> x{{1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}, {-2, 1, 0, 1}};
  std::vector<Pos4> y;
  for (const auto& p : x) {
    Pos4 q{0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) q[i] = static_cast<float>(r0[i][0] * p[0] + r0[i][1] * p[1] + r0[i][2] * p[2] + 1.0 + i);
    y.push_back(q);
  }
  y.push_back({100, 100, 100, 1});  // beyond the shorter list: ignored
  auto s = kabsch_rotation_weighted(x, y, std::nullopt);
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(s->r[i][j], r0[i][j], 1e-6);

  // All-zero weights give a zero centre cx.
  std::vector<float> zeros(5, 0.0f);
  auto z = kabsch_rotation_weighted(x, y, std::span<const float>(zeros));
  EXPECT_EQ(z->cx, (Vec3d{0, 0, 0}));
  std::vector<float> short_w(2, 1.0f);
  // Fewer weights than points fail.
  EXPECT_FALSE(kabsch_rotation_weighted(x, y, std::span<const float>(short_w)).ok());
  // With a single point, cx is that point.
  auto one = kabsch_rotation_weighted(std::span<const Pos4>(x).first(1), std::span<const Pos4>(y).first(1), std::nullopt);
  EXPECT_EQ(one->cx, (Vec3d{1, 0, 0}));
}

TEST(PlansGeometry, CheckedSizes) {
  EXPECT_EQ(*checked_mul(3, 4), 12u);
  // SIZE_MAX / 2 × 3 overflows size_t; the error text starts with "parse error: ".
  auto big = checked_mul(SIZE_MAX / 2, 3);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string().rfind("parse error: ", 0), 0u);
  // Index 9 is out of range for 4 atoms.
  auto bad = check_indices(std::vector<uint32_t>{0, 9}, 4);
  EXPECT_EQ(bad.error().to_string(), "mismatch: selection index 9 out of bounds for trajectory with 4 atoms");
}

}  // namespace
