// HbondPlan's GPU path on the host emulator against its CPU path.
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::hbond::HbondPlan;
using Pos = std::array<float, 4>;

constexpr std::size_t kAtoms = 40, kFrames = 6;

using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;

// The plan's counts over these frames (atoms of one kind), each with `cell`,
// `chunk` frames a chunk, on the given device (none: the CPU).
std::vector<float> run_frames(HbondPlan& plan, const std::vector<std::vector<Pos>>& frames, CellBox cell,
                              const Device* device, std::size_t chunk = 0) {
  std::vector<SelectedFrame> sf;
  for (const auto& fr : frames) sf.push_back(SelectedFrame{fr, std::nullopt, cell});
  const std::size_t atoms = frames.empty() ? 0 : frames[0].size();
  SelectedFramesReader reader(std::move(sf), atoms);
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t x = in.intern_upper("X");
  for (std::size_t i = 0; i < atoms; ++i) t.push(x, x, 1, x, x, 1.0f);
  Executor ex(System::with_atoms(std::move(t), std::move(in), std::nullopt));
  if (chunk != 0) ex.with_chunk_frames(chunk);
  if (device != nullptr) ex.set_device(*device);
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  return out->get_if<PlanOutput::TimeSeries>()->data;
}

// Positions on a 0.5 A grid: squared distances, imaged ones included, are
// multiples of 1/16 A^2, and the cutoff of 3.4 A (11.56 A^2) lies between
// two of them, so no pair sits within rounding of it and the CPU (double)
// and device (single) counts must agree.
std::vector<float> run(HbondPlan& plan, bool gpu, CellBox box = CellBox::None()) {
  uint32_t s = 777u;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return 0.5f * static_cast<float>((s >> 8) % 17u);
  };
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t i = 0; i < kAtoms; ++i) fr.push_back({next(), next(), next(), 1.0f});
    frames.push_back(std::move(fr));
  }
  const Device device = emulator_device();
  return run_frames(plan, frames, box, gpu ? &device : nullptr, 4);
}

TEST(HbondGpu, MatchesCpuInBothModes) {
  std::vector<uint32_t> donors, hyd, acc;
  for (uint32_t i = 0; i < 12; ++i) {
    donors.push_back(i);
    hyd.push_back(i + 12);
  }
  for (uint32_t i = 6; i < kAtoms; ++i) acc.push_back(i);
  HbondPlan dist(sel(donors), sel(acc), 3.4);
  const auto cpu = run(dist, false);
  EXPECT_EQ(run(dist, true), cpu);
  ASSERT_EQ(cpu.size(), kFrames);
  float total = 0;
  for (float c : cpu) total += c;
  EXPECT_GT(total, 0.0f);
  // 117 degrees: no angle between grid points has a cosine within
  // rounding of its cosine.
  HbondPlan ang = HbondPlan(sel(donors), sel(acc), 3.4).with_hydrogens(sel(hyd), 117.0);
  const auto cpu_a = run(ang, false);
  EXPECT_EQ(run(ang, true), cpu_a);
  // Through the faces of a 9.25 A cell (the grid spans 0 to 8 A; no grid
  // difference is half an edge, where two images tie), orthorhombic and
  // triclinic.
  for (const CellBox box :
       {CellBox::Orthorhombic(9.25f, 9.25f, 9.25f), CellBox::Triclinic({9.25f, 0, 0, 0, 9.25f, 0, 3, 0, 9.25f})}) {
    SCOPED_TRACE(box.is_triclinic() ? "triclinic" : "orthorhombic");
    const auto cpu_p = run(dist, false, box);
    EXPECT_EQ(run(dist, true, box), cpu_p);
    float more = 0;
    for (std::size_t f = 0; f < kFrames; ++f) more += cpu_p[f] - cpu[f];
    EXPECT_GT(more, 0.0f);
    const auto cpu_pa = run(ang, false, box);
    EXPECT_EQ(run(ang, true, box), cpu_pa);
  }
  HbondPlan empty(sel({}), sel(acc), 3.4);
  EXPECT_EQ(run(empty, true), std::vector<float>(kFrames, 0.0f));
}

// 16,800 waters (50,400 atoms) at liquid density, 0.032 waters per cubic
// Angstrom: a jittered 20 x 20 x 42 lattice in a cell of 64 x 64 x 128 A,
// rectangular or sheared (rows (64, 0, 0), (32, 64, 0), (16, 32, 128)),
// each water turned at random. Positions are multiples of 1/64 A and the
// cells' entries and inverses powers of two, so imaged separations and
// their squares within the 3.5 A cutoff come out exactly in single and
// double precision alike: the device's counts through its cells must be
// the CPU's, pair for pair.
struct WaterBox {
  std::size_t n_waters = 0;
  std::vector<std::vector<Pos>> frames;
};

WaterBox water_box(const std::array<float, 9>& m, std::size_t n_frames) {
  constexpr std::size_t nx = 20, ny = 20, nz = 42;
  WaterBox box;
  box.n_waters = nx * ny * nz;
  zodi_gpu::testing::UnitDraw draw{31337u};
  auto q = [](float v) { return std::round(v * 64.0f) / 64.0f; };
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::vector<Pos> fr(3 * box.n_waters);
    for (std::size_t w = 0; w < box.n_waters; ++w) {
      const float a = (static_cast<float>(w % nx) + 0.5f + 0.3f * draw.next()) / nx;
      const float b = (static_cast<float>((w / nx) % ny) + 0.5f + 0.3f * draw.next()) / ny;
      const float c = (static_cast<float>(w / (nx * ny)) + 0.5f + 0.3f * draw.next()) / nz;
      const float o[3] = {a * m[0] + b * m[3] + c * m[6], a * m[1] + b * m[4] + c * m[7], a * m[2] + b * m[5] + c * m[8]};
      gpu_plan_test::turned_water(o, draw, q, &fr[3 * w]);
    }
    box.frames.push_back(std::move(fr));
  }
  return box;
}

std::vector<float> run_box(HbondPlan& plan, const WaterBox& box, CellBox cell, const Device* device) {
  return run_frames(plan, box.frames, cell, device);
}

// The water box's cells: rectangular, sheared, and the same box read
// without a cell.
struct CellCase {
  const char* what;
  std::array<float, 9> m;
  CellBox cell;
};
std::vector<CellCase> cell_cases() {
  const std::array<float, 9> rect{64, 0, 0, 0, 64, 0, 0, 0, 128}, sheared{64, 0, 0, 32, 64, 0, 16, 32, 128};
  return {{"rectangular cell", rect, CellBox::Orthorhombic(64, 64, 128)},
          {"sheared cell", sheared, CellBox::Triclinic(sheared)},
          {"no cell", rect, CellBox::None()}};
}

TEST(HbondGpu, MatchesCpuInAWaterBoxAtLiquidDensity) {
  // Each oxygen donates through both hydrogens and accepts.
  std::vector<uint32_t> donors, hyd, acc;
  for (uint32_t w = 0; w < 16800; ++w) {
    donors.insert(donors.end(), {3 * w, 3 * w});
    hyd.insert(hyd.end(), {3 * w + 1, 3 * w + 2});
    acc.push_back(3 * w);
  }
  const Device gpu = emulator_device();
  for (const CellCase& k : cell_cases()) {
    SCOPED_TRACE(k.what);
    const WaterBox box = water_box(k.m, 2);
    HbondPlan dist(sel(donors), sel(acc), 3.5);
    const auto cpu = run_box(dist, box, k.cell, nullptr);
    ASSERT_EQ(cpu.size(), 2u);
    EXPECT_GT(cpu[0], 2.0f * 16800);  // about four oxygens within 3.5 A of each
    EXPECT_EQ(run_box(dist, box, k.cell, &gpu), cpu);
    // The angle test: at an angle cutoff near 150 degrees with no pair's
    // angle within 2e-4 degrees of it (the CPU counts alike just below and
    // just above), well beyond the rounding of the device's cosine.
    double angle = 0.0;
    for (const double candidate : {150.0, 150.3, 149.7, 150.6, 149.4}) {
      HbondPlan lo = HbondPlan(sel(donors), sel(acc), 3.5).with_hydrogens(sel(hyd), candidate - 2e-4);
      HbondPlan hi = HbondPlan(sel(donors), sel(acc), 3.5).with_hydrogens(sel(hyd), candidate + 2e-4);
      if (run_box(lo, box, k.cell, nullptr) == run_box(hi, box, k.cell, nullptr)) {
        angle = candidate;
        break;
      }
    }
    ASSERT_GT(angle, 0.0);
    HbondPlan ang = HbondPlan(sel(donors), sel(acc), 3.5).with_hydrogens(sel(hyd), angle);
    const auto cpu_a = run_box(ang, box, k.cell, nullptr);
    EXPECT_GT(cpu_a[0], 1000.0f);
    EXPECT_EQ(run_box(ang, box, k.cell, &gpu), cpu_a);
  }
}


// The case: two oxygens with a coordinate that is not a number (or
// infinite) take part in no bond, so both the device and the CPU count
// those frames as the CPU counts the frames without the two waters, in
// every kind of cell.
TEST(HbondGpu, AtomsWithoutFiniteCoordinatesBondWithNothing) {
  const std::size_t bad[2] = {4321, 9000};
  auto lists = [](std::size_t n_waters) {
    std::vector<uint32_t> donors, acc;
    for (uint32_t w = 0; w < n_waters; ++w) {
      donors.push_back(3 * w);
      acc.push_back(3 * w);
    }
    return std::pair{donors, acc};
  };
  const Device gpu = emulator_device();
  for (const CellCase& k : cell_cases()) {
    SCOPED_TRACE(k.what);
    WaterBox spoiled = water_box(k.m, 2);
    WaterBox without = spoiled;
    without.n_waters -= 2;
    for (auto& fr : without.frames)
      for (const std::size_t w : {bad[1], bad[0]}) fr.erase(fr.begin() + 3 * w, fr.begin() + 3 * w + 3);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    spoiled.frames[0][3 * bad[0]][0] = nan;
    spoiled.frames[0][3 * bad[1]][0] = nan;
    spoiled.frames[1][3 * bad[0]][1] = inf;
    spoiled.frames[1][3 * bad[1]][2] = nan;
    const auto [d_all, a_all] = lists(spoiled.n_waters);
    const auto [d_less, a_less] = lists(without.n_waters);
    HbondPlan all(sel(d_all), sel(a_all), 3.5), less(sel(d_less), sel(a_less), 3.5);
    const auto cpu = run_box(less, without, k.cell, nullptr);
    ASSERT_EQ(cpu.size(), 2u);
    EXPECT_GT(cpu[0], 2.0f * 16800);
    EXPECT_EQ(run_box(all, spoiled, k.cell, &gpu), cpu);
    EXPECT_EQ(run_box(all, spoiled, k.cell, nullptr), cpu);
  }
}

}  // namespace
