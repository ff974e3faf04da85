// The nearest periodic image of a difference: in cubic, rhombic
// dodecahedral (square and hexagonal), truncated octahedral and skewed
// cells, against trying every lattice vector within five cell vectors;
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

namespace {

using zodi_core::CellBox;
using zodi_core::neighbors::FrameImage;
using zodi_core::pbc_utils::Mat3d;

FrameImage image_of(const CellBox& box) { return FrameImage::of(box).value(); }

Mat3d matrix_of(const CellBox& box) {
  const auto m = box.as_matrix();
  Mat3d out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = m[i];
  return out;
}

// The least |d + m H| over every m with components in [-5, 5].
double every_image(const double (&d)[3], const Mat3d& h) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = -5; i <= 5; ++i)
    for (int j = -5; j <= 5; ++j)
      for (int k = -5; k <= 5; ++k) {
        double l2 = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
          const double x = d[c] + i * h[c] + j * h[3 + c] + k * h[6 + c];
          l2 += x * x;
        }
        best = std::min(best, l2);
      }
  return std::sqrt(best);
}

double length(const double (&d)[3]) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

TEST(FrameImage, NearestOfAllImagesInEveryCell) {
  const float s2 = std::sqrt(2.0f), s3 = std::sqrt(3.0f), s6 = std::sqrt(6.0f);
  const struct {
    std::string name;
    CellBox cell;
  } cells[] = {
      {"cube", CellBox::Orthorhombic(24, 24, 24)},
      {"elongated", CellBox::Orthorhombic(40, 12, 19)},
      {"dodecahedron, square xy", CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 15 * s2})},
      {"dodecahedron, hexagonal xy", CellBox::Triclinic({30, 0, 0, 15, 15 * s3, 0, 15, 5 * s3, 10 * s6})},
      {"truncated octahedron", CellBox::Triclinic({30, 0, 0, 10, 20 * s2, 0, -10, 10 * s2, 10 * s6})},
      {"skewed", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26})},
      {"skewed, short", CellBox::Triclinic({9, 0, 0, 3, 8, 0, -2, 2, 7})},
  };
  auto rng = vorn_support::rng::ChaCha12::from_seed(21);
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const FrameImage image = image_of(c.cell);
    const Mat3d h = matrix_of(c.cell);
    const auto inv = zodi_core::pbc_utils::cell_and_inv_from_box(c.cell).value().second;
    std::size_t wrong = 0, rounded_far = 0;
    for (int n = 0; n < 1500 && wrong < 5; ++n) {
      // Differences over five cells along each vector.
      double f[3], d[3];
      for (double& v : f) v = 5.0 * rng.standard_f64() - 2.5;
      for (std::size_t k = 0; k < 3; ++k) d[k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
      const double want = every_image(d, h);
      double r[3] = {d[0], d[1], d[2]}, s[3];
      const double rounded = std::sqrt(image.rounded2(r, s));
      rounded_far += rounded > want * (1 + 1e-9);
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
    }
    // Rounding alone is right in the orthorhombic cells, often wrong in the others.
    if (c.cell.is_orthorhombic()) {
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
  // A cell nearly flat along b: far more images than are tried could be
  // nearer; the answer is still an image no longer than the rounded one.
  const FrameImage flat = image_of(CellBox::Triclinic({10, 0, 0, 9.99f, 0.05f, 0, 0.5f, 0, 10}));
  auto rng = vorn_support::rng::ChaCha12::from_seed(3);
  for (int n = 0; n < 200; ++n) {
    double d[3], r[3], s[3];
    for (std::size_t k = 0; k < 3; ++k) d[k] = r[k] = 40.0 * rng.standard_f64() - 20.0;
    const double g = flat.apply(d);
    EXPECT_TRUE(std::isfinite(g));
    EXPECT_LE(g, flat.rounded2(r, s));
  }
  // Without a cell differences stay.
  double d[3] = {100.0, -3.0, 0.5};
  EXPECT_EQ(FrameImage().apply(d), 100.0 * 100.0 + 9.0 + 0.25);
  EXPECT_TRUE(FrameImage().is_none());
}

}  // namespace
