// Rules of the solvation plans that the Python tests do not reach directly:
// the pair energy model (cutoff, exceptions, imaging), orientation bins, the
// frame choice of the solvation-grid plans, the interface search of the
// tetrahedral order plan, the trapezoid profile integral, the minimum-image
// rule and the grid-size refusals.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-engine/src/plans/analysis/gist/common.hpp"
#include "zodi-engine/src/plans/analysis/gist/direct_core.hpp"
#include "zodi-engine/src/plans/analysis/hydorder/hydorder.hpp"
#include "zodi-engine/src/plans/analysis/potential/potential.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"
#include "zodi-engine/src/plans/analysis/water_count/grid.hpp"

namespace {

namespace an = zodi_engine::plans::analysis;
using zodi_core::CellBox;
using zodi_core::FrameChunk;

FrameChunk two_atoms(float dx) {
  FrameChunk c;
  c.coords = {{0.0f, 0.0f, 0.0f, 1.0f}, {dx, 0.0f, 0.0f, 1.0f}};
  c.n_atoms = 2;
  c.n_frames = 1;
  return c;
}

an::gist::PairModel model(double q0, double q1, double sigma, double eps, double cutoff) {
  an::gist::PairModel m;
  m.charges = {q0, q1};
  m.sigmas = {sigma, sigma};
  m.epsilons = {eps, eps};
  m.cutoff = cutoff;
  return m;
}

double energy(const an::gist::PairModel& m, float dx, const an::gist::FrameImage& g = {}) {
  const std::vector<uint32_t> a{0}, b{1};
  return *m.group_energy(two_atoms(dx), 0, a, b, g);
}

TEST(SolvationRules, PairEnergyModel) {
  // Opposite unit charges 1 nm apart; the Lennard-Jones zero and minimum.
  EXPECT_DOUBLE_EQ(energy(model(1, -1, 0, 0, 2), 1.0f), -138.935456);
  EXPECT_NEAR(energy(model(0, 0, 1, 1, 3), 1.0f), 0.0, 1e-12);
  EXPECT_NEAR(energy(model(0, 0, 1, 1, 3), static_cast<float>(std::pow(2.0, 1.0 / 6.0))), -1.0, 1e-6);
  // The cutoff itself counts; beyond it nothing; coincident atoms nothing.
  EXPECT_NE(energy(model(1, 1, 0, 0, 1.5), 1.5f), 0.0);
  EXPECT_EQ(energy(model(1, 1, 0, 0, 1.5), std::nextafter(1.5f, 2.0f)), 0.0);
  EXPECT_EQ(energy(model(1, 1, 1, 1, 1.5), 0.0f), 0.0);
  // An exception for (1, 0) applies to (0, 1); the later record wins.
  auto m = model(1, -1, 0, 0, 2);
  const std::vector<an::gist::ExceptionRecord> ex{{1, 0, 5.0, 0.0, 0.0}, {0, 1, 0.0, 0.0, 0.0}};
  m.exceptions = an::gist::ExceptionTable(ex);
  EXPECT_EQ(energy(m, 1.0f), 0.0);
  // Orthorhombic imaging: 2.0 in a cell of 3 is 1.0; a group with itself
  // counts each pair twice.
  auto geometry = an::gist::pbc_geometry(true, std::vector<CellBox>{CellBox::Orthorhombic(3, 3, 3)}, 0, 1.0);
  ASSERT_TRUE(geometry.ok());
  EXPECT_DOUBLE_EQ(energy(model(1, -1, 0, 0, 5), 2.0f, *geometry), -138.935456);
  const std::vector<uint32_t> both{0, 1};
  EXPECT_DOUBLE_EQ(*model(1, -1, 0, 0, 5).group_energy(two_atoms(1.0f), 0, both, both, {}), -2 * 138.935456);
  // Periodic without a cell; an index beyond the frame.
  EXPECT_EQ(an::gist::pbc_geometry(true, std::vector<CellBox>{CellBox::None()}, 0, 1.0).error().to_string(),
            "mismatch: gist direct with periodic=true requires box vectors");
  const std::vector<uint32_t> far{7};
  EXPECT_EQ(model(1, 1, 0, 0, 5).group_energy(two_atoms(1.0f), 0, far, both, {}).error().to_string(),
            "mismatch: gist atom index out of bounds for frame");
}

TEST(SolvationRules, OrientationBinsAndFrameChoice) {
  using an::gist::orientation_bin;
  EXPECT_EQ(orientation_bin({1, 0, 0}, {2, 0, 0}, 12), 11u);
  EXPECT_EQ(orientation_bin({1, 0, 0}, {-2, 0, 0}, 12), 0u);
  EXPECT_EQ(orientation_bin({1, 0, 0}, {0, 3, 0}, 12), 6u);
  EXPECT_FALSE(orientation_bin({0, 0, 0}, {0, 3, 0}, 12).has_value());

  an::gist::FrameChoice choice;
  choice.set_indices(std::vector<uint64_t>{5, 2, 5});
  std::vector<uint64_t> kept;
  for (uint64_t g = 0; g < 8; ++g)
    if (choice.keep(g)) {
      kept.push_back(g);
      ++choice.frames_processed;
    }
  EXPECT_EQ(kept, (std::vector<uint64_t>{2, 5}));
  an::gist::FrameChoice capped;
  capped.max_frames = 3;
  capped.set_indices(std::vector<uint64_t>{1, 4, 6, 8});
  kept.clear();
  for (uint64_t g = 0; g < 10; ++g)
    if (capped.keep(g)) {
      kept.push_back(g);
      ++capped.frames_processed;
    }
  EXPECT_EQ(kept, (std::vector<uint64_t>{1, 4, 6}));
}

TEST(SolvationRules, InterfaceSearchAndProfileIntegral) {
  using an::hydorder::threshold_bin;
  const std::vector<double> col{0.5, 0.1, 0.3, 0.3, 0.9, 0.2};
  // Lower half, not descending: the largest value <= 0.3, the last of equals.
  EXPECT_EQ(threshold_bin(col, 0, 4, false, 0.3), 3u);
  // No value <= threshold: the bin of the smallest value.
  EXPECT_EQ(threshold_bin(col, 0, 3, false, 0.05), 1u);
  // Descending in the upper half: the smallest value >= 0.25.
  EXPECT_EQ(threshold_bin(col, 3, 6, true, 0.25), 3u);
  EXPECT_EQ(threshold_bin(col, 3, 3, true, 0.25), 2u);
  EXPECT_EQ(threshold_bin(col, 0, 0, true, 0.25), 0u);

  const std::vector<double> v{1, 2, 3, 4, 5};
  EXPECT_EQ(an::potential::integrate_profile(v, 0, 0, 1.0), (std::vector<double>{0, 1.5, 4, 7.5, 12}));
  EXPECT_EQ(an::potential::integrate_profile(v, 2, 1, 0.5), (std::vector<double>{0, 0, 0, 1.75, 0}));
}

TEST(SolvationRules, MinimumImageAndGridLimits) {
  using an::sorient::FrameImage;
  auto ortho = FrameImage::of(CellBox::Orthorhombic(4, 0, 4), 1.0);
  ASSERT_TRUE(ortho.ok());
  // Half a box goes to the other side (half away from zero); a zero axis stays.
  EXPECT_EQ(ortho->apply({2.0, 7.0, -2.0}), (an::sorient::Vec3d{-2.0, 7.0, 2.0}));
  EXPECT_EQ(FrameImage::of(CellBox::Triclinic({1, 0, 0, 2, 0, 0, 0, 0, 1}), 1.0).error().to_string(),
            "mismatch: box matrix not invertible");
  // The image taken by comparison equals d - round(d / l) l bit for bit:
  // around half and one and a half lengths, far out, at zero and NaN.
  for (const float len : {3.1f, 7.0f, 24.62f}) {
    const double s = 0.1, l = static_cast<double>(len) * s;
    auto im = FrameImage::of(CellBox::Orthorhombic(len, len, len), s);
    ASSERT_TRUE(im.ok());
    for (const double q : {0.0, 0.25, 0.5, 1.0, 1.5, 2.5, 1e6})
      for (const double step : {-2.0, -1.0, 0.0, 1.0, 2.0})
        for (const double sign : {1.0, -1.0}) {
          double d = sign * q * l;
          for (int k = 0; k < std::abs(static_cast<int>(step)); ++k) d = std::nextafter(d, step * 1e300);
          const auto got = im->apply({d, d, std::nan("")});
          const double want = d - std::round(d / l) * l;
          EXPECT_EQ(std::memcmp(&got[0], &want, sizeof(double)), 0) << len << " " << d;
          EXPECT_TRUE(std::isnan(got[2]));
        }
  }

  EXPECT_EQ(an::voxel_grid::grid_dims({10, 0.5, 10}, {1, 1, 0.7}), (an::voxel_grid::Dims{11, 2, 15}));
  EXPECT_TRUE(an::voxel_grid::check_grid({1290, 1290, 1290}, "x").ok());
  EXPECT_FALSE(an::voxel_grid::check_grid({1291, 1291, 1291}, "x").ok());
  EXPECT_EQ(an::voxel_grid::check_grid(an::voxel_grid::grid_dims({10, 10, 10}, {0, 1, 1}), "water_count")
                .error()
                .to_string()
                .rfind("parse error: water_count grid of 18446744073709551615 x 11 x 11 voxels is too large", 0),
            0u);
  EXPECT_FALSE(an::gist::check_gist_grid({1000, 1000, 1000}, 12).ok());
  EXPECT_EQ(an::surf::sphere_points(0).size(), 8u);
  EXPECT_EQ(an::surf::sphere_points(9).size(), 9u);
}

}  // namespace
