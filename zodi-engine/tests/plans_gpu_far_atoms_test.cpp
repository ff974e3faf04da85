// The plans that file atoms in the device's open grid (no cell: hydrogen
// bonds, g(r), the surface area) on the host emulator, against the CPU on
// the same frames, when some atoms lie far out of the bulk: waters sent out
// 10^4 A one by one or as a droplet, a fifth of them far out one by one or
// together, a droplet just beyond the bulk, one atom 10^6 A out, and atoms
// that are not numbers. The grid spans the bulk of the atoms, and those far
// out are set apart in grids of their own or filed in its border cells, so
// every pair the CPU finds is still met.
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::hbond::HbondPlan;
using Pos = std::array<float, 4>;
namespace rdf = zodi_engine::plans::rdf;
namespace surf = zodi_engine::plans::analysis::surf;

using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;

// Positions are multiples of 1/64 A, so that differences and their squares
// within the cutoffs come out exactly in single and double precision.
float q64(double v) { return static_cast<float>(std::round(v * 64.0) / 64.0); }

// 12 x 12 x 14 waters on a jittered lattice (0.037 a cubic Angstrom), the
// low corner 200 A from the origin along each axis, each turned at random.
constexpr std::size_t kNx = 12, kNy = 12, kNz = 14, kWaters = kNx * kNy * kNz, kAtoms = 3 * kWaters;

std::vector<Pos> water_frame() {
  std::vector<Pos> fr(kAtoms);
  zodi_gpu::testing::UnitDraw draw{2718u};
  for (std::size_t w = 0; w < kWaters; ++w) {
    const double o[3] = {200.0 + 3.0 * (static_cast<double>(w % kNx) + 0.5 + 0.3 * draw.next()),
                         200.0 + 3.0 * (static_cast<double>((w / kNx) % kNy) + 0.5 + 0.3 * draw.next()),
                         200.0 + 3.0 * (static_cast<double>(w / (kNx * kNy)) + 0.5 + 0.3 * draw.next())};
    gpu_plan_test::turned_water(o, draw, q64, &fr[3 * w]);
  }
  return fr;
}

void move_water(std::vector<Pos>& fr, std::size_t w, const double (&by)[3]) {
  for (std::size_t a = 3 * w; a < 3 * w + 3; ++a)
    for (int k = 0; k < 3; ++k) fr[a][k] = q64(static_cast<double>(fr[a][k]) + by[k]);
}

// The odd frames, each beside the frame as it is.
struct FrameCase {
  std::string what;
  std::vector<Pos> frame;
  // Surface area the device may differ by beside its rounding: sphere
  // points 10^4 A out are placed to 1e-3 A in single precision, and with
  // hundreds of atoms there a few points on the edge of a neighbour turn.
  double area_slack = 0.0;
};

std::vector<FrameCase> frame_cases() {
  const std::vector<Pos> base = water_frame();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<FrameCase> out{{"unmoved", base}};
  // 1 % of the waters (every hundredth), each 10^4 A out in its own direction.
  {
    std::vector<Pos> fr = base;
    zodi_gpu::testing::UnitDraw draw{99u};
    for (std::size_t w = 0; w < kWaters; w += 100) {
      double d[3] = {draw.next(), draw.next(), draw.next()};
      const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6;
      for (double& x : d) x *= 1e4 / l;
      move_water(fr, w, d);
    }
    out.push_back({"1 % of the waters 10^4 A out", std::move(fr)});
  }
  // A droplet: 1 % of the waters, neighbours, moved together (they still
  // bond among themselves, far out).
  {
    std::vector<Pos> fr = base;
    for (std::size_t w = 0; w < kWaters / 100; ++w) move_water(fr, w, {-7e3, 6e3, 4e3});
    out.push_back({"a droplet 10^4 A out", std::move(fr)});
  }
  // A fifth of the waters (every fifth), each 10^4 A out in its own direction.
  {
    std::vector<Pos> fr = base;
    zodi_gpu::testing::UnitDraw draw{17u};
    for (std::size_t w = 0; w < kWaters; w += 5) {
      double d[3] = {draw.next(), draw.next(), draw.next()};
      const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6;
      for (double& x : d) x *= 1e4 / l;
      move_water(fr, w, d);
    }
    out.push_back({"a fifth of the waters 10^4 A out", std::move(fr), 20.0});
  }
  // Together: the first fifth (neighbours, layers of the lattice), and every
  // fifth water (a thin cloud), each keeping their places.
  {
    std::vector<Pos> fr = base;
    for (std::size_t w = 0; w < kWaters / 5; ++w) move_water(fr, w, {-7e3, 6e3, 4e3});
    out.push_back({"a fifth of the waters together 10^4 A out", std::move(fr), 20.0});
  }
  {
    std::vector<Pos> fr = base;
    for (std::size_t w = 0; w < kWaters; w += 5) move_water(fr, w, {-7e3, 6e3, 4e3});
    out.push_back({"a cloud of every fifth water 10^4 A out", std::move(fr), 20.0});
  }
  // Droplets of the first row of waters just beyond the bulk and a little
  // further, where they may still be met from it.
  for (const double by : {-14.0, -25.0, -60.0}) {
    std::vector<Pos> fr = base;
    for (std::size_t w = 0; w < kNx; ++w) move_water(fr, w, {0.0, by, 0.0});
    out.push_back({"a row of waters " + std::to_string(static_cast<int>(-by)) + " A out", std::move(fr)});
  }
  {
    std::vector<Pos> fr = base;
    for (int k = 0; k < 3; ++k) fr[3 * 700][k] += 1e6f;
    out.push_back({"one oxygen 10^6 A out", std::move(fr)});
  }
  {
    std::vector<Pos> fr = base;
    fr[3 * 50][0] = nan;
    fr[3 * 51 + 1][1] = nan;
    fr[3 * 900][2] = std::numeric_limits<float>::infinity();
    out.push_back({"some atoms not numbers", std::move(fr)});
  }
  {
    std::vector<Pos> fr = base;
    for (Pos& p : fr) p[0] = p[1] = p[2] = nan;
    out.push_back({"every atom not a number", std::move(fr)});
  }
  return out;
}

// The plan over these frames, in one chunk.
ZResult<PlanOutput> run_all(Plan& plan, const std::vector<const std::vector<Pos>*>& frames, const Device* device) {
  std::vector<SelectedFrame> sf;
  for (const auto* frame : frames) sf.push_back(SelectedFrame{*frame, std::nullopt, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t o = in.intern_upper("OW"), h = in.intern_upper("HW"), sol = in.intern_upper("SOL");
  for (std::size_t i = 0; i < kAtoms; ++i)
    t.push(i % 3 == 0 ? o : h, sol, static_cast<int32_t>(i / 3), i % 3 == 0 ? o : h, sol, 1.0f);
  Executor ex(System::with_atoms(std::move(t), std::move(in), std::nullopt));
  if (device != nullptr) ex.set_device(*device);
  return ex.run_plan(plan, reader);
}

ZResult<PlanOutput> run(Plan& plan, const std::vector<Pos>& frame, const Device* device) {
  return run_all(plan, {&frame}, device);
}

std::vector<uint32_t> stride(uint32_t from, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < kAtoms; i += step) v.push_back(i);
  return v;
}

// Equal, a value that is not a number equal to another that is not.
bool same(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

TEST(PlansGpuFarAtoms, OpenGridPlansMatchTheCpu) {
  const Device gpu = emulator_device();
  const std::vector<uint32_t> oxygens = stride(0, 3), donors = [&] {
    std::vector<uint32_t> d;
    for (const uint32_t o : oxygens) d.insert(d.end(), {o, o});
    return d;
  }();
  std::vector<uint32_t> hydrogens;
  for (const uint32_t o : oxygens) hydrogens.insert(hydrogens.end(), {o + 1, o + 2});
  // An angle cutoff near 150 degrees that no pair of the frame as it is
  // lies within 2e-4 degrees of (the CPU counts alike just below and above).
  const std::vector<Pos> base = water_frame();
  double angle = 0.0;
  for (const double candidate : {150.0, 150.3, 149.7, 150.6, 149.4}) {
    HbondPlan lo = HbondPlan(sel(donors), sel(oxygens), 3.5).with_hydrogens(sel(hydrogens), candidate - 2e-4);
    HbondPlan hi = HbondPlan(sel(donors), sel(oxygens), 3.5).with_hydrogens(sel(hydrogens), candidate + 2e-4);
    auto l = run(lo, base, nullptr);
    auto h = run(hi, base, nullptr);
    ASSERT_TRUE(l.ok() && h.ok());
    if (l->get_if<PlanOutput::TimeSeries>()->data == h->get_if<PlanOutput::TimeSeries>()->data) {
      angle = candidate;
      break;
    }
  }
  ASSERT_GT(angle, 0.0);

  for (const FrameCase& k : frame_cases()) {
    SCOPED_TRACE(k.what);
    const bool none = k.what == "every atom not a number";
    for (const bool with_angle : {false, true}) {
      SCOPED_TRACE(with_angle ? "hydrogen bonds by distance and angle" : "hydrogen bonds by distance");
      auto make = [&] {
        HbondPlan p(sel(donors), sel(oxygens), 3.5);
        if (with_angle) return std::move(p).with_hydrogens(sel(hydrogens), angle);
        return p;
      };
      HbondPlan on_cpu = make(), on_gpu = make();
      auto c = run(on_cpu, k.frame, nullptr);
      auto g = run(on_gpu, k.frame, &gpu);
      ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
      const auto& cv = c->get_if<PlanOutput::TimeSeries>()->data;
      EXPECT_EQ(g->get_if<PlanOutput::TimeSeries>()->data, cv);
      ASSERT_EQ(cv.size(), 1u);
      if (none) {
        EXPECT_EQ(cv[0], 0.0f);
      } else {
        EXPECT_GT(cv[0], with_angle ? 100.0f : 2.0f * kWaters);
      }
      // The droplet keeps most of its bonds far out.
      if (!with_angle && k.what == "a droplet 10^4 A out") {
        // More than without the droplet: its waters bond among themselves.
        std::vector<Pos> without = k.frame;
        for (std::size_t a = 0; a < 3 * (kWaters / 100); ++a) without[a][0] = std::numeric_limits<float>::quiet_NaN();
        HbondPlan less = make();
        auto l = run(less, without, nullptr);
        ASSERT_TRUE(l.ok());
        EXPECT_GT(cv[0], l->get_if<PlanOutput::TimeSeries>()->data.at(0) + 10.0f);
      }
    }
    {
      SCOPED_TRACE("g(r) without a cell");
      rdf::RdfPlan on_cpu(sel(oxygens), sel(oxygens), 100, 10.0f, false);
      rdf::RdfPlan on_gpu(sel(oxygens), sel(oxygens), 100, 10.0f, false);
      auto c = run(on_cpu, k.frame, nullptr);
      auto g = run(on_gpu, k.frame, &gpu);
      ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
      EXPECT_TRUE(on_gpu.gpu.has_value());
      const auto& co = *c->get_if<RdfOutput>();
      const auto& go = *g->get_if<RdfOutput>();
      EXPECT_EQ(go.counts, co.counts);
      EXPECT_TRUE(same(go.g, co.g));
      const uint64_t pairs = std::accumulate(co.counts.begin(), co.counts.end(), uint64_t{0});
      if (none) {
        EXPECT_EQ(pairs, 0u);
      } else {
        EXPECT_GT(pairs, 10u * kWaters);
      }
    }
    {
      SCOPED_TRACE("surface area");
      surf::SurfPlan on_cpu(sel(stride(0, 1)), surf::SurfAlgorithm::Sasa, 1.4f);
      surf::SurfPlan on_gpu(sel(stride(0, 1)), surf::SurfAlgorithm::Sasa, 1.4f);
      on_cpu.with_n_sphere_points(24);
      on_gpu.with_n_sphere_points(24);
      auto c = run(on_cpu, k.frame, nullptr);
      auto g = run(on_gpu, k.frame, &gpu);
      ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
      const auto& cv = c->get_if<PlanOutput::Series>()->values;
      const auto& gv = g->get_if<PlanOutput::Series>()->values;
      ASSERT_EQ(cv.size(), 1u);
      ASSERT_EQ(gv.size(), 1u);
      // The device sums single-precision shares in no fixed order.
      if (std::isnan(cv[0])) {
        EXPECT_TRUE(std::isnan(gv[0]));
      } else {
        EXPECT_NEAR(gv[0], cv[0], 2e-5 * cv[0] + k.area_slack);
      }
    }
  }
  // Every odd frame in one chunk: each frame has its own grid.
  const std::vector<FrameCase> all = frame_cases();
  std::vector<const std::vector<Pos>*> frames;
  for (const FrameCase& k : all) frames.push_back(&k.frame);
  HbondPlan on_cpu(sel(donors), sel(oxygens), 3.5), on_gpu(sel(donors), sel(oxygens), 3.5);
  auto c = run_all(on_cpu, frames, nullptr);
  auto g = run_all(on_gpu, frames, &gpu);
  ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
  EXPECT_EQ(c->get_if<PlanOutput::TimeSeries>()->data.size(), all.size());
  EXPECT_EQ(g->get_if<PlanOutput::TimeSeries>()->data, c->get_if<PlanOutput::TimeSeries>()->data);
}

}  // namespace
