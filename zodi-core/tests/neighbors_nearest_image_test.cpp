// The nearest periodic image of a difference: in cubic, rhombic
// dodecahedral (square and hexagonal), truncated octahedral and skewed
// cells, and cubes and a truncated octahedron written through sheared
// vectors, against trying every lattice vector within five cell vectors;
// the two atoms of a rhombic dodecahedron whose rounded image is far from
// the nearest (MDAnalysis calc_bonds with the box gives 14.2328 A);
// differences that are not finite and a nearly flat cell.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-core/tests/every_image.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::neighbors::FrameImage;
using zodi_core::pbc_utils::Mat3d;
using zodi_core::testing::every_image;
using zodi_core::testing::faces_of;
using zodi_core::testing::Faces;

FrameImage image_of(const CellBox& box) { return FrameImage::of(box).value(); }

Mat3d matrix_of(const CellBox& box) {
  const auto m = box.as_matrix();
  Mat3d out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = m[i];
  return out;
}

double length(const double (&d)[3]) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

// How many images of `nearest` (the nearest image of a difference, in the
// cell of rows h) lie within `radius`: an image moved by m_k along cell
// vector k is at least (|m_k| - |nearest| / h_k) h_k from the origin along
// that height.
std::size_t images_within_radius(const double* nearest, const Mat3d& h, double radius) {
  const Faces faces = faces_of(h.data());
  const double want = std::sqrt(nearest[0] * nearest[0] + nearest[1] * nearest[1] + nearest[2] * nearest[2]);
  std::array<int, 3> reach{};
  for (std::size_t k = 0; k < 3; ++k)
    reach[k] = static_cast<int>(std::ceil(1.0 + 1.001 * (radius + want) / faces.height(k)));
  std::size_t count = 0;
  for (int i = -reach[0]; i <= reach[0]; ++i)
    for (int j = -reach[1]; j <= reach[1]; ++j)
      for (int k = -reach[2]; k <= reach[2]; ++k) {
        double l2 = 0.0;
        for (std::size_t x = 0; x < 3; ++x) {
          const double y = nearest[x] + i * h[x] + j * h[3 + x] + k * h[6 + x];
          l2 += y * y;
        }
        count += l2 <= radius * radius;
      }
  return count;
}

TEST(FrameImage, NearestOfAllImagesInEveryCell) {
  const float s2 = std::sqrt(2.0f), s3 = std::sqrt(3.0f), s6 = std::sqrt(6.0f);
  // Whether the cell is rounded in a reduced basis of its lattice (one
  // written through vectors it does not need), and whether rounding alone
  // gives the nearest image there (a lattice with right angles).
  const struct {
    std::string name;
    CellBox cell;
    bool reduced, rounds_nearest;
  } cells[] = {
      {"cube", CellBox::Orthorhombic(24, 24, 24), false, true},
      {"elongated", CellBox::Orthorhombic(40, 12, 19), false, true},
      {"dodecahedron, square xy", CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 15 * s2}), false, false},
      {"dodecahedron, hexagonal xy", CellBox::Triclinic({30, 0, 0, 15, 15 * s3, 0, 15, 5 * s3, 10 * s6}), false,
       false},
      {"truncated octahedron", CellBox::Triclinic({30, 0, 0, 10, 20 * s2, 0, -10, 10 * s2, 10 * s6}), false, false},
      {"skewed", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), false, false},
      {"skewed, short", CellBox::Triclinic({9, 0, 0, 3, 8, 0, -2, 2, 7}), false, false},
      // The cube's lattice through a, a + b, a + b + c and through a,
      // b + 3a, c - 2a + 5b; the truncated octahedron's through a, a + b,
      // a + b + c.
      {"cube through a + b, a + b + c", CellBox::Triclinic({24, 0, 0, 24, 24, 0, 24, 24, 24}), true, true},
      {"cube through b + 3a, c - 2a + 5b", CellBox::Triclinic({24, 0, 0, 72, 24, 0, -48, 120, 24}), true, true},
      {"truncated octahedron through a + b, a + b + c",
       CellBox::Triclinic({30, 0, 0, 40, 20 * s2, 0, 30, 30 * s2, 10 * s6}), true, false},
  };
  auto rng = vorn_support::rng::ChaCha12::from_seed(21);
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const FrameImage image = image_of(c.cell);
    const Mat3d h = matrix_of(c.cell);
    const auto inv = zodi_core::pbc_utils::cell_and_inv_from_box(c.cell).value().second;
    EXPECT_EQ(image.rounds_reduced(), c.reduced);
    EXPECT_EQ(image.skewed(), !c.rounds_nearest);
    std::size_t wrong = 0, rounded_far = 0;
    for (int n = 0; n < 1500 && wrong < 5; ++n) {
      // Differences over five cells along each vector.
      double f[3], d[3];
      for (double& v : f) v = 5.0 * rng.standard_f64() - 2.5;
      for (std::size_t k = 0; k < 3; ++k) d[k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
      const double want = every_image(d, h.data());
      double r[3] = {d[0], d[1], d[2]}, s[3];
      const double rounded2 = image.rounded2(r, s);
      const double rounded = std::sqrt(rounded2);
      rounded_far += rounded > want * (1 + 1e-9);
      // The rounded image, then a nearer one.
      EXPECT_NEAR(std::sqrt(image.nearer2(r, s, rounded2, rounded2)), want, 1e-9 * want);
      EXPECT_NEAR(length(r), want, 1e-9 * want);
      // Within a limit: the nearest image where it is shorter, and an
      // image no shorter than the limit otherwise.
      const double limit = 0.3 * h[0] + (n % 7);
      double w[3] = {d[0], d[1], d[2]};
      const double lw = std::sqrt(image.nearest_within2(w, limit * limit));
      if (want < limit * (1 - 1e-9)) {
        EXPECT_NEAR(lw, want, 1e-9 * want);
      } else if (want > limit * (1 + 1e-9)) {
        EXPECT_GE(lw, limit * (1 - 1e-12));
      }
      double got[3] = {d[0], d[1], d[2]};
      const double g = std::sqrt(image.apply(got));
      // The squared length it returns is that of the image it leaves, and
      // that image is the difference moved by whole cell vectors.
      EXPECT_DOUBLE_EQ(g, length(got));
      for (std::size_t j = 0; j < 3; ++j) {
        const double t = (got[0] - d[0]) * inv[j] + (got[1] - d[1]) * inv[3 + j] + (got[2] - d[2]) * inv[6 + j];
        EXPECT_NEAR(t, std::round(t), 1e-9);
      }
      if (std::fabs(g - want) > 1e-9 * want) {
        ++wrong;
        ADD_FAILURE() << "difference " << d[0] << " " << d[1] << " " << d[2] << ": " << g << ", nearest " << want;
      }
      // Every image within a radius a little past the nearest, in a cell
      // where rounding can miss it; none visited where it cannot.
      if (n % 10 == 0) {
        const double radius = 1.7 * want + 0.3 * h[0];
        std::size_t seen = 0;
        double least = std::numeric_limits<double>::infinity();
        const bool visited = image.images_within(d, radius, [&](const double* e) {
          const double l = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
          EXPECT_LE(l, radius);
          least = std::min(least, l);
          ++seen;
        });
        ASSERT_EQ(visited, !c.rounds_nearest);
        if (visited) {
          EXPECT_NEAR(least, want, 1e-9 * want);
          EXPECT_EQ(seen, images_within_radius(got, h, radius));
        } else {
          EXPECT_EQ(seen, 0u);
        }
      }
    }
    // Rounding alone is right in the cells with right angles, often wrong
    // in the others.
    if (c.rounds_nearest) {
      EXPECT_EQ(rounded_far, 0u);
    } else {
      EXPECT_GT(rounded_far, 50u);
    }
  }
}

TEST(FrameImage, TwoAtomsInARhombicDodecahedron) {
  // MDAnalysis: triclinic_vectors([30, 30, 30, 60, 60, 90]) and
  // calc_bonds([0, 0, 0], [22.09, 21.23, 10.56], box) = 14.23276961.
  const FrameImage image = image_of(CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.213203f}));
  const float q[3] = {22.09f, 21.23f, 10.56f};
  double d[3] = {q[0], q[1], q[2]}, s[3];
  double r[3] = {q[0], q[1], q[2]};
  EXPECT_NEAR(std::sqrt(image.rounded2(r, s)), 32.407, 1e-3);  // the rounded image
  EXPECT_NEAR(std::sqrt(image.apply(d)), 14.23276961, 1e-5);
  // Short of half the shortest lattice vector the rounded image is kept as it is.
  double near[3] = {7.0, -3.5, 2.25}, again[3] = {7.0, -3.5, 2.25};
  EXPECT_EQ(image.apply(near), image.rounded2(again, s));
  EXPECT_EQ(near[0], again[0]);
}

TEST(FrameImage, DifferencesThatAreNotFiniteAndAFlatCell) {
  const FrameImage image = image_of(CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.213203f}));
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    double d[3] = {1.0, bad, 2.0};
    EXPECT_TRUE(std::isnan(image.apply(d)));
  }
  // A cell nearly flat along b, its lattice holding the vector b - a of
  // 0.051 A: the nearest image all the same.
  const CellBox flat_box = CellBox::Triclinic({10, 0, 0, 9.99f, 0.05f, 0, 0.5f, 0, 10});
  const FrameImage flat = image_of(flat_box);
  auto rng = vorn_support::rng::ChaCha12::from_seed(3);
  for (int n = 0; n < 200; ++n) {
    double d[3], r[3], s[3];
    for (std::size_t k = 0; k < 3; ++k) d[k] = r[k] = 40.0 * rng.standard_f64() - 20.0;
    const double g = flat.apply(d);
    EXPECT_NEAR(std::sqrt(g), every_image(r, matrix_of(flat_box).data()), 1e-9);
    EXPECT_LE(g, flat.rounded2(r, s));
  }
  // Without a cell differences stay.
  double d[3] = {100.0, -3.0, 0.5};
  EXPECT_EQ(FrameImage().apply(d), 100.0 * 100.0 + 9.0 + 0.25);
  EXPECT_TRUE(FrameImage().is_none());
}

// Reduced cells far from cubic, where the nearest image can lie many cell
// vectors from the rounded one: the long cell a = (180, 0, 0), b = (56.7,
// 703.2, 0), c = (87.6, -59.1, 56.4) with its difference of 241.455 A
// (248.548 A three cell vectors out), and cells of random shape in the
// reduced form simulation packages write (|b_x|, |c_x| <= a_x / 2, |c_y| <=
// b_y / 2) with diagonals in ratios from 0.1 to 10, and some of them
// written through sheared vectors, against every image that can be nearer;
// and every image within a radius, as images_within visits them, against
// the same.
TEST(FrameImage, NearestInLongAndRandomReducedCells) {
  const CellBox long_box = CellBox::Triclinic({180, 0, 0, 56.7f, 703.2f, 0, 87.6f, -59.1f, 56.4f});
  const Mat3d lh = matrix_of(long_box);
  const FrameImage long_image = image_of(long_box);
  for (const auto& [i, j, k] : {std::array<int, 3>{0, 0, 0}, {3, -2, 5}, {-7, 1, -11}}) {
    double d[3] = {-118.135, -394.177, 32.029};
    for (std::size_t x = 0; x < 3; ++x) d[x] += i * lh[x] + j * lh[3 + x] + k * lh[6 + x];
    double w[3] = {d[0], d[1], d[2]}, r[3] = {d[0], d[1], d[2]}, s[3] = {};
    EXPECT_NEAR(std::sqrt(long_image.apply(d)), 241.455, 1e-3) << i << " " << j << " " << k;
    EXPECT_NEAR(std::sqrt(long_image.nearest_within2(w, 250.0 * 250.0)), 241.455, 1e-3);
    const double rounded2 = long_image.rounded2(r, s);
    EXPECT_NEAR(std::sqrt(long_image.nearer2(r, s, rounded2, rounded2)), 241.455, 1e-3);
  }
  // Scaled, with the fractional coordinates through the unscaled inverse.
  double sd[3] = {-11.8135, -39.4177, 3.2029};
  EXPECT_NEAR(std::sqrt(FrameImage::of_unscaled_inverse(long_box, 0.1).value().apply(sd)), 24.1455, 1e-4);

  auto rng = vorn_support::rng::ChaCha12::from_seed(58);
  const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * rng.standard_f64(); };
  std::vector<CellBox> boxes = {long_box};
  for (int n = 0; n < 150; ++n) {
    const double ax = 20.0, by = ax * std::exp(uniform(std::log(0.1), std::log(10.0)));
    const double cz = ax * std::exp(uniform(std::log(0.1), std::log(10.0)));
    boxes.push_back(CellBox::Triclinic({float(ax), 0, 0, float(uniform(-0.5, 0.5) * ax), float(by), 0,
                                        float(uniform(-0.5, 0.5) * ax), float(uniform(-0.5, 0.5) * by), float(cz)}));
  }
  // And fifty of them written through sheared vectors, b + i a and
  // c + j a + k b, which round in their reduced basis.
  std::size_t sheared = 0;
  for (int n = 0; n < 50; ++n) {
    const auto m = boxes[1 + static_cast<std::size_t>(n)].as_matrix();
    const int i = n % 3 + 1, j = -(n % 4), k = n % 5 - 2;
    std::array<float, 9> r{};
    for (std::size_t x = 0; x < 3; ++x) {
      r[x] = m[x];
      r[3 + x] = float(double(m[3 + x]) + i * double(m[x]));
      r[6 + x] = float(double(m[6 + x]) + j * double(m[x]) + k * double(m[3 + x]));
    }
    boxes.push_back(CellBox::Triclinic(r));
    sheared += image_of(boxes.back()).rounds_reduced();
  }
  EXPECT_EQ(sheared, 50u);
  std::size_t wrong = 0, rounded_far = 0, within_checked = 0;
  for (const CellBox& box : boxes) {
    const FrameImage image = image_of(box);
    const Mat3d h = matrix_of(box);
    const auto inv = zodi_core::pbc_utils::cell_and_inv_from_box(box).value().second;
    for (int n = 0; n < 60; ++n) {
      double f[3], d[3];
      for (double& v : f) v = uniform(-1.5, 1.5);
      for (std::size_t k = 0; k < 3; ++k) d[k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
      const double want = every_image(d, h.data());
      double got[3] = {d[0], d[1], d[2]}, r[3] = {d[0], d[1], d[2]}, s[3];
      const double g = std::sqrt(image.apply(got));
      rounded_far += std::sqrt(image.rounded2(r, s)) > want * (1 + 1e-9);
      // An image of d, and the nearest one.
      for (std::size_t j = 0; j < 3; ++j) {
        const double t = (got[0] - d[0]) * inv[j] + (got[1] - d[1]) * inv[3 + j] + (got[2] - d[2]) * inv[6 + j];
        ASSERT_NEAR(t, std::round(t), 1e-6);
      }
      if (std::fabs(g - want) > 1e-9 * want && ++wrong < 5)
        ADD_FAILURE() << "cell " << h[0] << " " << h[3] << " " << h[4] << " " << h[6] << " " << h[7] << " " << h[8]
                      << ", difference " << d[0] << " " << d[1] << " " << d[2] << ": " << g << ", nearest " << want;
      // Every image within a radius a little past the nearest: the nearest
      // among them, as many as a count over the lattice gives.
      if (n % 6 == 0) {
        const double radius = 1.7 * want + 0.3 * h[0];
        std::size_t seen = 0;
        double least = std::numeric_limits<double>::infinity();
        ASSERT_TRUE(image.images_within(d, radius, [&](const double* e) {
          const double l = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
          EXPECT_LE(l, radius);
          least = std::min(least, l);
          ++seen;
        }));
        EXPECT_NEAR(least, want, 1e-9 * want);
        EXPECT_EQ(seen, images_within_radius(got, h, radius));
        ++within_checked;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(rounded_far, 1000u);  // rounding alone is often far off
  EXPECT_GT(within_checked, 1000u);
}

}  // namespace
