// The nearest periodic image on the imaging paths, in the skewed cells of
// simulations (villin's rhombic dodecahedron, a truncated octahedron), a
// strongly sheared cell, a long reduced cell (its longest vector 12 times
// its least height), a cube and an orthorhombic cell, and the cube and the
// truncated octahedron written through sheared vectors: a chain of atoms
// reaching past half the shortest lattice vector from its first atom, each
// atom moved by its own whole lattice vectors, against brute force over
// every lattice image that can be nearer; the device's kernels on the
// emulator against the same.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-core/tests/every_image.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/gist/direct_plan.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
namespace an = zodi_engine::plans::analysis;
using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;
using zodi_core::CellBox;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::neighbors::FrameImage;
using Pos = std::array<float, 4>;
using Vec = std::array<double, 3>;

struct Cell {
  std::string name;
  std::array<float, 9> rows;
  double step = 1.5;  // the chain's bond length, A
};

const std::vector<Cell>& cells() {
  static const std::vector<Cell> all = {
      {"villin's rhombic dodecahedron", {52.0542f, 0, 0, 0, 52.0542f, 0, 26.0271f, 26.0271f, 36.8079f}},
      {"truncated octahedron", {30, 0, 0, 10, 28.284271f, 0, -10, 14.142136f, 24.494897f}},
      {"sheared", {30, 0, 0, 24, 18, 0, 10, -9, 22}},
      {"cube", {30, 0, 0, 0, 30, 0, 0, 0, 30}},
      {"orthorhombic", {27, 0, 0, 0, 33, 0, 0, 0, 38}},
      // Its shortest vector 120 A: longer steps, for a chain reaching past half of it.
      {"long reduced", {180, 0, 0, 56.7f, 703.2f, 0, 87.6f, -59.1f, 56.4f}, 3.0},
      // Lattices written through vectors they do not need: the cube's
      // through a + b and a + b + c, and through b + 3a and c - 2a + 5b;
      // the truncated octahedron's through a + b and a + b + c.
      {"cube through a + b, a + b + c", {30, 0, 0, 30, 30, 0, 30, 30, 30}},
      {"cube through b + 3a, c - 2a + 5b", {30, 0, 0, 90, 30, 0, -60, 150, 30}},
      {"truncated octahedron through a + b, a + b + c", {30, 0, 0, 40, 28.284271f, 0, 30, 42.426407f, 24.494897f}},
  };
  return all;
}

constexpr std::size_t kChain = 48, kFrames = 5;

// One cell's scene: the chain as it lies whole in each frame (a persistent
// walk of the cell's steps, turning a little from frame to frame, kept clear
// of its own images), and the same
// frames with every atom moved by its own lattice vectors (up to two cell
// vectors each way along each).
struct Scene {
  CellBox box;
  std::array<double, 9> h{};
  std::vector<std::vector<Vec>> whole;
  std::vector<std::vector<Pos>> moved;

  Vec lattice(int i, int j, int k) const {
    return {i * h[0] + j * h[3] + k * h[6], i * h[1] + j * h[4] + k * h[7], i * h[2] + j * h[5] + k * h[8]};
  }
  // The least |d + m H| over every lattice vector that can give a nearer
  // image (a fixed few cell vectors each way miss it in the long cell).
  double nearest(const Vec& d) const { return zodi_core::testing::every_image(d.data(), h.data()); }
  double nearest(const Pos& a, const Pos& b) const {
    return nearest(Vec{double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]});
  }
  double shortest_lattice() const {
    double best = std::numeric_limits<double>::infinity();
    for (int i = -3; i <= 3; ++i)
      for (int j = -3; j <= 3; ++j)
        for (int k = -3; k <= 3; ++k)
          if (i != 0 || j != 0 || k != 0) {
            const Vec l = lattice(i, j, k);
            best = std::min(best, std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]));
          }
    return best;
  }
};

// Whether the chain keeps clear of its own images in every frame: no atom
// within two steps of an image of another (atoms of a molecule lie closer
// along its bonds than to any image of each other).
bool clear_of_its_images(const Scene& s, double step) {
  for (const auto& w : s.whole)
    for (std::size_t i = 0; i < w.size(); ++i)
      for (std::size_t j = i + 1; j < w.size(); ++j) {
        const Vec d{w[j][0] - w[i][0], w[j][1] - w[i][1], w[j][2] - w[i][2]};
        const double plain = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (s.nearest(d) < std::min(plain, 2.0 * step) - 1e-9) return false;
      }
  return true;
}

Scene make_scene(const Cell& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_int_distribution<int> shift(-2, 2);
  for (;;) {
    Scene s;
    s.box = CellBox::from_matrix(c.rows, 1e-6f);  // a cell with right angles as the readers give it
    for (std::size_t k = 0; k < 9; ++k) s.h[k] = c.rows[k];
    std::vector<Vec> walk(kChain);
    Vec dir{1, 0.3, 0.2};
    walk[0] = {5, 4, 3};
    for (std::size_t a = 1; a < kChain; ++a) {
      for (auto& v : dir) v += 0.35 * g(rng);
      const double n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      for (std::size_t k = 0; k < 3; ++k) walk[a][k] = walk[a - 1][k] + c.step * dir[k] / n;
    }
    for (std::size_t f = 0; f < kFrames; ++f) {
      // Turned by 0.1 rad a frame about z through the chain's middle.
      const double t = 0.1 * static_cast<double>(f), ct = std::cos(t), st = std::sin(t);
      const Vec mid = walk[kChain / 2];
      std::vector<Vec> w(kChain);
      std::vector<Pos> m(kChain);
      for (std::size_t a = 0; a < kChain; ++a) {
        const double x = walk[a][0] - mid[0], y = walk[a][1] - mid[1];
        w[a] = {mid[0] + ct * x - st * y, mid[1] + st * x + ct * y, walk[a][2]};
        const Vec l = s.lattice(shift(rng), shift(rng), shift(rng));
        m[a] = {static_cast<float>(w[a][0] + l[0]), static_cast<float>(w[a][1] + l[1]),
                static_cast<float>(w[a][2] + l[2]), 1.0f};
      }
      s.whole.push_back(std::move(w));
      s.moved.push_back(std::move(m));
    }
    // A walk that runs into its own image is drawn again.
    if (clear_of_its_images(s, c.step)) return s;
  }
}

double length(const double* d) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

System chain_system(const std::vector<Pos>& reference) {
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t c = in.intern_upper("C"), r = in.intern("RES"), a = in.intern("A");
  for (std::size_t i = 0; i < reference.size(); ++i) t.push(c, r, 1, a, c, 12.0f);
  return System::with_atoms(std::move(t), std::move(in), reference);
}

ZResult<PlanOutput> run(Plan& plan, const Scene& s, const Device* device) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < s.moved.size(); ++f) sf.push_back(SelectedFrame{s.moved[f], 1.0f * f, s.box});
  SelectedFramesReader reader(std::move(sf), kChain);
  Executor ex(chain_system(s.moved[0]));
  ex.with_chunk_frames(2);
  if (device != nullptr) ex.set_device(*device);
  return ex.run_plan(plan, reader);
}

// The image itself: every difference of the moved chain, through each way
// the plans take it; and the chain made whole from its first atom.
TEST(NearestImageTable, TheImageAndWholeMaking) {
  for (const Cell& c : cells()) {
    SCOPED_TRACE(c.name);
    const Scene s = make_scene(c, 5);
    const auto& p = s.moved[0];
    const FrameImage image = FrameImage::of(s.box).value();
    const FrameImage scaled = FrameImage::of_unscaled_inverse(s.box, 0.1).value();
    const double half = 0.5 * s.shortest_lattice();
    double reach = 0.0;
    for (const auto& w : s.whole[0])
      reach = std::max(reach, std::hypot(w[0] - s.whole[0][0][0], w[1] - s.whole[0][0][1], w[2] - s.whole[0][0][2]));
    ASSERT_GT(reach, 1.1 * half);  // the chain reaches past half the shortest lattice vector
    std::size_t rounded_wrong = 0;
    const double limit = 0.8 * half;  // past the reach where rounding is surely right
    std::vector<uint32_t> within_want;
    std::vector<double> xs(kChain), ys(kChain), zs(kChain);
    for (std::size_t j = 0; j < kChain; ++j) xs[j] = p[j][0], ys[j] = p[j][1], zs[j] = p[j][2];
    for (std::size_t i = 0; i < kChain; ++i)
      for (std::size_t j = 0; j < kChain; ++j) {
        const double raw[3] = {double(p[j][0]) - p[i][0], double(p[j][1]) - p[i][1], double(p[j][2]) - p[i][2]};
        const double want = s.nearest(p[i], p[j]);
        double d[3] = {raw[0], raw[1], raw[2]};
        const double r2 = image.apply(d);
        ASSERT_NEAR(std::sqrt(r2), want, 1e-9 * (1 + want)) << i << " " << j;
        EXPECT_NEAR(length(d), want, 1e-9 * (1 + want));
        double r[3] = {raw[0], raw[1], raw[2]}, f[3];
        const double rounded = std::sqrt(image.rounded2(r, f));
        rounded_wrong += rounded > want + 1e-6;
        EXPECT_NEAR(std::sqrt(image.nearer2(r, f, rounded * rounded, rounded * rounded)), want, 1e-9 * (1 + want));
        double w[3] = {raw[0], raw[1], raw[2]};
        const double lw = std::sqrt(image.nearest_within2(w, limit * limit));
        if (want < limit) {
          EXPECT_NEAR(lw, want, 1e-9 * (1 + want));
        } else {
          EXPECT_GE(lw, limit * (1 - 1e-12));
        }
        double sd[3] = {0.1 * raw[0], 0.1 * raw[1], 0.1 * raw[2]};
        EXPECT_NEAR(std::sqrt(scaled.apply(sd)), 0.1 * want, 1e-9 * (1 + want));
        if (i == 0 && j != 0 && want <= limit) within_want.push_back(static_cast<uint32_t>(j));
        if (i == 0) {
          ASSERT_GT(std::fabs(want - limit), 1e-6);  // no tie at the limit
        }
      }
    if (image.skewed()) {
      EXPECT_GT(rounded_wrong, 10u);  // rounding alone is wrong here
    }
    std::vector<uint32_t> entries(kChain), within_got;
    for (uint32_t k = 0; k < kChain; ++k) entries[k] = k;
    image.for_each_within({xs[0], ys[0], zs[0]}, entries, xs.data(), ys.data(), zs.data(), limit * limit,
                          [&](uint32_t k, const Vec& d, double q) {
                            within_got.push_back(k);
                            EXPECT_NEAR(std::sqrt(q), s.nearest(p[0], p[k]), 1e-9 * (1 + std::sqrt(q)));
                            EXPECT_DOUBLE_EQ(q, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                          });
    EXPECT_EQ(within_got, within_want);

    // Whole-making: the chain as it lies, from its first atom.
    for (std::size_t f = 0; f < kFrames; ++f) {
      const auto& w = s.whole[f];
      const auto& m = s.moved[f];
      std::vector<Vec> placed(kChain);
      image.whole_group(
          kChain,
          [&](std::size_t k, double* d) {
            for (std::size_t x = 0; x < 3; ++x) d[x] = double(m[k][x]) - m[0][x];
          },
          [&](std::size_t k, const double* d) { placed[k] = {d[0], d[1], d[2]}; });
      // The whole chain is the moved first atom plus the chain's own shape.
      for (std::size_t k = 1; k < kChain; ++k)
        for (std::size_t x = 0; x < 3; ++x) {
          const double want = (w[k][x] - w[0][x]);
          ASSERT_NEAR(placed[k][x], want, 1e-4) << "frame " << f << " atom " << k;
        }
    }
  }
}

// Plans on the CPU and on the emulated device: the chain's end-to-end
// orientation (rotational correlation), hydrogen-bond counts and the
// solvation-grid direct energies with a cutoff past half the least plane
// spacing, against the same from brute force.
TEST(NearestImageTable, PlansOnCpuAndDevice) {
  const Device gpu = emulator_device();
  for (const Cell& c : cells()) {
    SCOPED_TRACE(c.name);
    const Scene s = make_scene(c, 11);

    // Rotational correlation of the first-to-last vector, as the chain lies;
    // and of the second-to-last vector with the first atom absent in every
    // frame or in every other one (the chain made whole over the atoms
    // present), on both paths.
    for (const int absent : {0, 1, 2}) {
      SCOPED_TRACE(absent == 0 ? "all present" : absent == 1 ? "first absent" : "first absent every other frame");
      const std::size_t from = absent == 0 ? 0 : 1;
      std::vector<Vec> u(kFrames);
      for (std::size_t f = 0; f < kFrames; ++f) {
        const auto &a = s.whole[f][from], &b = s.whole[f].back();
        const Vec v{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double n = length(v.data());
        u[f] = {v[0] / n, v[1] / n, v[2] / n};
      }
      Scene spoiled = s;
      for (std::size_t f = 0; f < kFrames; ++f)
        if (absent == 1 || (absent == 2 && f % 2 == 0)) spoiled.moved[f][0][1] = std::nanf("");
      for (const Device* device : {static_cast<const Device*>(nullptr), &gpu}) {
        SCOPED_TRACE(device ? "device" : "cpu");
        an::rotacf::RotAcfPlan plan(
            gpu_plan_test::atom_range(0, kChain, "chain"), an::grouping::GroupBy::resid(),
            an::rotacf::OrientationSpec(an::rotacf::VectorIndices{{from + 1, kChain}}), true);
        plan.lag_mode = an::common::LagMode::Fft;
        auto out = run(plan, spoiled, device);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const auto* ts = out->get_if<PlanOutput::TimeSeries>();
        ASSERT_EQ(ts->rows, kFrames);
        for (std::size_t lag = 0; lag < kFrames; ++lag) {
          double p1 = 0.0;
          for (std::size_t t = 0; t + lag < kFrames; ++t)
            p1 += u[t][0] * u[t + lag][0] + u[t][1] * u[t + lag][1] + u[t][2] * u[t + lag][2];
          EXPECT_NEAR(ts->data[lag * ts->cols], p1 / double(kFrames - lag), 2e-5) << "lag " << lag;
        }
      }
    }

    // Hydrogen bonds within 3.5 A between the chain's even and odd atoms.
    std::vector<uint32_t> even, odd;
    for (uint32_t k = 0; k < kChain; ++k) (k % 2 ? odd : even).push_back(k);
    std::vector<float> want_counts;
    for (const auto& m : s.moved) {
      float n = 0;
      for (const uint32_t a : even)
        for (const uint32_t b : odd) {
          const double d = s.nearest(m[a], m[b]);
          ASSERT_GT(std::fabs(d - 3.5), 1e-4);  // no pair within rounding of the cutoff
          n += d <= 3.5;
        }
      want_counts.push_back(n);
    }
    for (const Device* device : {static_cast<const Device*>(nullptr), &gpu}) {
      an::hbond::HbondPlan plan(sel(even), sel(odd), 3.5);
      auto out = run(plan, s, device);
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      EXPECT_EQ(out->get_if<PlanOutput::TimeSeries>()->data, want_counts) << (device ? "device" : "cpu");
    }

    // Direct energies: the chain's first 42 atoms as 14 three-atom waters,
    // its last six as the solute, a cutoff of 0.8 of the shortest lattice
    // vector (past half the least plane spacing).
    constexpr std::size_t kWaters = 14;
    const double cutoff = 0.8 * s.shortest_lattice();
    std::vector<uint32_t> o, h1, h2, offsets, water_atoms, solute;
    for (uint32_t w = 0; w < kWaters; ++w) {
      o.push_back(3 * w), h1.push_back(3 * w + 1), h2.push_back(3 * w + 2), offsets.push_back(3 * w);
      for (uint32_t k = 0; k < 3; ++k) water_atoms.push_back(3 * w + k);
    }
    offsets.push_back(3 * kWaters);
    for (uint32_t k = 3 * kWaters; k < kChain; ++k) solute.push_back(k);
    std::vector<double> q(kChain), sg(kChain, 1.2), ep(kChain, 0.2);
    for (std::size_t k = 0; k < kChain; ++k) q[k] = k % 3 == 0 ? -0.8 : 0.4;
    auto energy = [&](const std::vector<Pos>& m, uint32_t i, uint32_t j) {
      const double r = s.nearest(m[i], m[j]);
      EXPECT_GT(std::fabs(r - cutoff), 1e-3);  // no pair within rounding of the cutoff
      if (!(r > 0.0) || r > cutoff) return 0.0;
      const double x = std::pow(1.2 / r, 6);
      return an::gist::kCoulomb * q[i] * q[j] / r + 4.0 * 0.2 * (x * x - x);
    };
    double want_sw = 0.0, want_ww = 0.0;
    const auto& m0 = s.moved[0];
    for (uint32_t w = 0; w < kWaters; ++w)
      for (uint32_t a = 3 * w; a < 3 * w + 3; ++a) {
        for (const uint32_t b : solute) want_sw += energy(m0, a, b);
        for (uint32_t b = 3 * (w + 1); b < 3 * kWaters; ++b) want_ww += energy(m0, a, b);
      }
    std::vector<double> got;
    for (const Device* device : {static_cast<const Device*>(nullptr), &gpu}) {
      // (Coarse voxels: the moved solute spans several cells.)
      auto made = an::gist::GistDirectPlan::make_auto(o, h1, h2, std::vector<bool>(kWaters, true), offsets, 10.0, 2.0,
                                                      cutoff, water_atoms, solute, q, sg, ep, {}, 4, true);
      ASSERT_TRUE(made.ok());
      auto plan = std::move(made).value();
      plan.record_pme_frame_totals = true;
      auto out = run(plan, s, device);
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      ASSERT_EQ(plan.pme_sw_frame.size(), kFrames);
      const double tol = device ? 1e-4 : 1e-9;
      EXPECT_NEAR(plan.pme_sw_frame[0], want_sw, tol * std::fabs(want_sw)) << (device ? "device" : "cpu");
      EXPECT_NEAR(plan.pme_ww_frame[0], want_ww, tol * std::fabs(want_ww)) << (device ? "device" : "cpu");
    }
  }
}

// A molecule within half the shortest lattice vector of its first atom,
// its chain in short steps, keeps each atom at the nearest image from the
// first atom to the bit, every atom moved by its own lattice vectors: the
// chained rule changes nothing where the first atom's rule was right.
TEST(NearestImageTable, CompactMoleculesKeepTheirImagesToTheBit) {
  for (const Cell& c : cells()) {
    SCOPED_TRACE(c.name);
    const Scene s = make_scene(c, 7);
    const FrameImage image = FrameImage::of(s.box).value();
    ASSERT_TRUE(image.whole_by_steps());
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    std::uniform_int_distribution<int> shift(-2, 2);
    std::size_t checked = 0;
    for (int trial = 0; trial < 200; ++trial) {
      // A walk of 1.2 A steps from near a cell's corner, kept within 0.45
      // of the shortest lattice vector of its first atom.
      const double reach = 0.45 * s.shortest_lattice();
      std::vector<Vec> w(1, Vec{0.9 * s.h[0] * (g(rng) > 0), 0.3 * g(rng), 0.3 * g(rng)});
      Vec dir{g(rng), g(rng), g(rng)};
      while (w.size() < 40) {
        for (auto& v : dir) v += 0.5 * g(rng);
        const double n = length(dir.data());
        Vec next{};
        for (std::size_t k = 0; k < 3; ++k) next[k] = w.back()[k] + 1.2 * dir[k] / n;
        const Vec from{next[0] - w[0][0], next[1] - w[0][1], next[2] - w[0][2]};
        if (length(from.data()) < reach) w.push_back(next);
        else for (auto& v : dir) v = -v;
      }
      std::vector<Pos> m(w.size());
      for (std::size_t a = 0; a < w.size(); ++a) {
        const Vec l = a == 0 ? Vec{} : s.lattice(shift(rng), shift(rng), shift(rng));
        m[a] = {float(w[a][0] + l[0]), float(w[a][1] + l[1]), float(w[a][2] + l[2]), 1.0f};
      }
      image.whole_group(
          m.size(),
          [&](std::size_t k, double* d) {
            for (std::size_t x = 0; x < 3; ++x) d[x] = double(m[k][x]) - m[0][x];
          },
          [&](std::size_t k, const double* d) {
            double e[3];
            for (std::size_t x = 0; x < 3; ++x) e[x] = double(m[k][x]) - m[0][x];
            image.apply(e);
            for (std::size_t x = 0; x < 3; ++x) ASSERT_EQ(d[x], e[x]) << "atom " << k;
            ++checked;
          });
    }
    EXPECT_EQ(checked, 200u * 39u);
  }
}

}  // namespace
