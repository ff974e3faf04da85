// The solvent-accessible area found through the neighbour grid equals, bit
// for bit, the rule applied to every pair: each point of each selected atom
// tested against every other selected atom. A table of frames: liquid
// density with mixed radii (zero and negative among them) and unselected
// atoms in between, the same far from the origin, groups spread over a
// million Angstrom (more than the grid's cells can cover), a tight cluster
// with one atom far away, atoms without a finite position, and a probe wide
// enough that every sphere meets dozens of others. Each is run by brute
// force and on grids of every cell width.
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"
#include "zodi-engine/tests/engine_test_support.hpp"

namespace {

namespace surf = zodi_engine::plans::analysis::surf;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::frame::Vec4f;
using zodi_core::neighbors::Strategy;
using zodi_engine::executor::Device;
using zodi_engine::executor::PlanOutput;

struct Atoms {
  std::vector<Vec4f> pos;
  std::vector<uint32_t> selected;
  std::vector<float> radii;  // one per selected atom
};

// Every point of every selected atom against every other selected atom.
float every_pair_area(const Atoms& a, float probe, std::size_t n_points) {
  const auto points = surf::sphere_points(n_points);
  const std::size_t n = a.selected.size();
  std::vector<std::array<double, 3>> c(n);
  std::vector<double> r(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Vec4f& p = a.pos[a.selected[k]];
    c[k] = {p[0], p[1], p[2]};
    r[k] = std::max(static_cast<double>(a.radii[k]) + std::max(static_cast<double>(probe), 0.0), 0.0);
    // An atom not finite is absent: no surface of its own, and it hides none.
    if (!std::isfinite(c[k][0]) || !std::isfinite(c[k][1]) || !std::isfinite(c[k][2])) r[k] = 0.0;
  }
  double area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(r[i] > 0.0)) continue;
    std::size_t accessible = 0;
    for (const auto& d : points) {
      const double px = c[i][0] + r[i] * d[0], py = c[i][1] + r[i] * d[1], pz = c[i][2] + r[i] * d[2];
      bool buried = false;
      for (std::size_t j = 0; j < n && !buried; ++j) {
        const double ex = px - c[j][0], ey = py - c[j][1], ez = pz - c[j][2];
        buried = j != i && ex * ex + ey * ey + ez * ez < r[j] * r[j];
      }
      accessible += buried ? 0 : 1;
    }
    area += static_cast<double>(accessible) / static_cast<double>(points.size()) * 12.566370614359172 * r[i] * r[i];
  }
  return static_cast<float>(area);
}

// The plan's area; `way` 0 is brute force, 1 to 3 a grid of cells a reach,
// a half or a third of one wide.
float plan_area(const Atoms& a, float probe, std::size_t n_points, int way, bool& used_grid) {
  surf::SurfPlan plan(Selection{"test", std::make_shared<const std::vector<uint32_t>>(a.selected)},
                      surf::SurfAlgorithm::Sasa, probe);
  plan.with_n_sphere_points(n_points).with_radii(a.radii);
  plan.search.strategy = way == 0 ? Strategy::BruteForce : Strategy::Grid;
  plan.search.subdivision = way;
  const auto system = engine_test::make_system(a.pos.size());
  EXPECT_TRUE(plan.init(system, Device::cpu()).ok());
  FrameChunk chunk;
  chunk.coords = a.pos;
  chunk.n_atoms = a.pos.size();
  chunk.n_frames = 1;
  EXPECT_TRUE(plan.process_chunk(chunk, system, Device::cpu()).ok());
  used_grid = plan.search.uses_grid();
  auto out = plan.finalize();
  const auto* series = out.ok() ? out->get_if<PlanOutput::Series>() : nullptr;
  return series && series->values.size() == 1 ? series->values[0] : std::numeric_limits<float>::quiet_NaN();
}

constexpr std::array<float, 8> kRadii = {1.2f, 1.52f, 1.55f, 1.7f, 1.8f, 0.0f, -1.4f, -3.0f};

// n atoms at liquid density (0.1 per cubic Angstrom) around `origin`; every
// eighth atom is left out of the selection.
Atoms liquid(std::size_t n, uint64_t seed, std::array<float, 3> origin = {}) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  const float side = std::cbrt(static_cast<float>(n) / 0.1f);
  Atoms a;
  for (std::size_t i = 0; i < n; ++i) {
    a.pos.push_back({origin[0] + side * rng.standard_f32(), origin[1] + side * rng.standard_f32(),
                     origin[2] + side * rng.standard_f32(), 1.0f});
    if (i % 8 == 3) continue;
    a.selected.push_back(static_cast<uint32_t>(i));
    a.radii.push_back(kRadii[rng.next_u32() % kRadii.size()]);
  }
  return a;
}

// Groups of atoms within a few Angstrom, the groups `spread` apart.
Atoms groups(std::size_t n_groups, std::size_t per_group, float spread, uint64_t seed) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  Atoms a;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const float cx = spread * rng.standard_f32(), cy = spread * rng.standard_f32(), cz = spread * rng.standard_f32();
    for (std::size_t k = 0; k < per_group; ++k) {
      a.selected.push_back(static_cast<uint32_t>(a.pos.size()));
      a.pos.push_back({cx + 3.0f * rng.standard_f32(), cy + 3.0f * rng.standard_f32(), cz + 3.0f * rng.standard_f32(),
                       1.0f});
      a.radii.push_back(kRadii[rng.next_u32() % 5]);
    }
  }
  return a;
}

struct Case {
  std::string name;
  Atoms atoms;
  float probe;
  std::size_t n_points;
  bool grid;  // whether a forced grid can be built
};

std::vector<Case> cases() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<Case> out;
  out.push_back({"liquid", liquid(1200, 1), 1.4f, 40, true});
  out.push_back({"liquid far from the origin", liquid(1200, 2, {2.5e4f, -6.0e4f, 1.0e5f}), 1.4f, 40, true});
  out.push_back({"groups spread over a million Angstrom", groups(200, 6, 1.0e6f, 3), 1.4f, 40, true});
  Atoms cluster = groups(1, 300, 0.0f, 4);
  cluster.selected.push_back(static_cast<uint32_t>(cluster.pos.size()));
  cluster.pos.push_back({1.0e6f, -1.0e6f, 3.0e5f, 1.0f});
  cluster.radii.push_back(1.7f);
  out.push_back({"tight cluster and one far atom", cluster, 0.0f, 64, true});
  Atoms odd = liquid(600, 5);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf};
  for (std::size_t k = 0; k < 12; ++k) odd.pos[odd.selected[7 * k]][k % 3] = bad[k % 3];
  out.push_back({"positions not finite", odd, 1.4f, 40, true});
  out.push_back({"wide probe", liquid(400, 6), 6.0f, 24, true});
  return out;
}

TEST(SurfaceArea, GridGivesTheAreaOfEveryPair) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const float expected = every_pair_area(c.atoms, c.probe, c.n_points);
    ASSERT_TRUE(std::isfinite(expected));
    ASSERT_GT(expected, 0.0f);
    for (int way = 0; way < 4; ++way) {
      bool used_grid = false;
      EXPECT_EQ(plan_area(c.atoms, c.probe, c.n_points, way, used_grid), expected) << "way " << way;
      EXPECT_EQ(used_grid, way > 0 && c.grid) << "way " << way;
    }
  }
}

}  // namespace
