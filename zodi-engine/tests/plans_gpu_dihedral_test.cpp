// The GPU paths of the ring pucker, dihedral turning, atom map, chirality
// and strip plans on the host emulator, against the CPU path on the same
// frames (single-precision agreement).
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/pucker.hpp"
#include "zodi-engine/src/plans/geometry/structure.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace pk = zodi_engine::plans::geometry::pucker;
namespace st = zodi_engine::plans::geometry::structure;

// Twenty-four atoms over seven frames, read in chunks of three, so the last chunk is partial.
constexpr std::size_t kAtoms = 24, kFrames = 7;

struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Atoms scattered over a 30 A cube, drifting per frame; masses 1..4.
Data make_data() {
  UnitDraw draw{4242u};
  auto next = [&] { return draw.next(); };
  std::vector<Pos> base(kAtoms);
  for (auto& p : base) p = {30.0f * next(), 30.0f * next(), 30.0f * next(), 1.0f};
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (const auto& p : base)
      fr.push_back({p[0] + 0.5f * static_cast<float>(f) + next(), p[1] + next(), p[2] + next(), 1.0f});
    frames.push_back(std::move(fr));
  }
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f + static_cast<float>(i % 4));
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

std::vector<float> run(Plan& plan, bool gpu) {
  const Data d = make_data();
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.0f, CellBox::Orthorhombic(20.0f + static_cast<float>(f), 25.0f, 0.0f)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(3);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  // Plans that produce a series return its values; all others are read as a matrix's flat data.
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

// Both plans come from the same factory. Only the one run with a device may have its gpu member
// set, and a tol of 0 demands exact equality.
template <class Make>
void expect_same(Make make, float tol) {
  auto cpu_plan = make();
  auto gpu_plan = make();
  const auto a = run(cpu_plan, false);
  const auto b = run(gpu_plan, true);
  EXPECT_TRUE(gpu_plan.gpu.has_value());
  EXPECT_FALSE(cpu_plan.gpu.has_value());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t k = 0; k < a.size(); ++k)
    EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::abs(a[k]))) << "at " << k;
}

// kA to kD are the four dihedral groups; kMove holds kD's atoms 12, 13 and 20 plus 14, 15 and 23.
const std::vector<uint32_t> kA{1, 4, 5}, kB{2, 3, 11}, kC{6, 7}, kD{12, 13, 20}, kMove{12, 13, 14, 15, 20, 23};

TEST(PlansGpuDihedral, PuckerMaxRadius) {
  // Without phase on the device; with phase (and the amplitude) on the host
  // even on a GPU device.
  for (bool phase : {false, true})
    for (bool amplitude : {false, true})
      expect_same([&] {
        pk::PuckerPlan p;
        p.selection = sel({3, 5, 8, 9, 10, 17});
        p.amplitude = amplitude;
        p.return_phase = phase;
        return p;
      }, 1e-5f);
}

TEST(PlansGpuDihedral, SetAndRotate) {
  for (bool w : {false, true})
    for (bool pbc : {false, true})
      for (bool deg : {false, true})
        expect_same([&] {
          pk::SetDihedralPlan p;
          p.sel_a = sel(kA);
          p.sel_b = sel(kB);
          p.sel_c = sel(kC);
          p.sel_d = sel(kD);
          p.rotate_selection = sel(kMove);
          // The target is given in degrees when deg is set and in radians otherwise.
          p.target = deg ? -75.0 : 1.2;
          p.mass_weighted = w;
          p.pbc = pbc;
          p.degrees = deg;
          return p;
        }, 2e-5f);
  for (bool w : {false, true})
    expect_same([&] {
      pk::RotateDihedralPlan p;
      p.sel_b = sel(kB);
      p.sel_c = sel(kC);
      p.rotate_selection = sel(kMove);
      p.angle = 123.0;
      p.mass_weighted = w;
      return p;
    }, 2e-5f);
  // A zero axis leaves every atom in place on the device too.
  expect_same([&] {
    pk::RotateDihedralPlan p;
    p.sel_b = sel(kB);
    // Giving sel_c the same atoms as sel_b yields a zero-length axis.
    p.sel_c = sel(kB);
    p.rotate_selection = sel(kMove);
    p.angle = 40.0;
    return p;
  }, 0.0f);
}

TEST(PlansGpuDihedral, AtomMapChiralityStrip) {
  for (bool pbc : {false, true}) {
    expect_same([&] {
      st::AtomMapPlan p;
      p.sel_a = sel({0, 1, 2, 3, 4, 5, 6});
      // The two selections differ in size (7 and 8) and share atom 4.
      p.sel_b = sel({4, 9, 10, 11, 18, 19, 21, 22});
      p.pbc = pbc;
      return p;
    }, 0.0f);
    expect_same([&] {
      st::AtomMapPlan p;
      // sel_b is left at its default here.
      p.sel_a = sel({0, 1});
      p.pbc = pbc;
      return p;
    }, 0.0f);
  }
  for (bool w : {false, true})
    expect_same([&] {
      st::CheckChiralityPlan p;
      p.groups = {{sel(kA), sel(kB), sel(kC), sel(kD)}, {sel({0}), sel({1}), sel({2}), sel({3})},
                  {sel({}), sel(kB), sel(kC), sel(kD)}};
      p.mass_weighted = w;
      return p;
    }, 1e-4f);
  expect_same([] {
    st::StripPlan p;
    // The strip selection is unordered and lists atom 7 twice.
    p.selection = sel({23, 0, 7, 7});
    return p;
  }, 0.0f);
}

}  // namespace
